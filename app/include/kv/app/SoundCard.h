#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kv/audio/DeviceChoice.h"
#include "kv/base/MidiEvent.h"

namespace kv::app {

/// What the app asks the sound card to open (decided by `kv::audio::choose` and the app's
/// audio side).
struct DeviceRequest {
    std::string driver;              ///< a driver's display name as `scan` lists it
    std::string input;               ///< input device; empty for a stream without input
    std::string output;              ///< output device; required
    double sampleRate = 0.0;         ///< Hz; 0 takes the device's own rate
    int bufferSize = 0;              ///< frames; below 16 asks for 16
    std::vector<int> inputChannels;  ///< 0-based channels of the input device to deliver
};

/// What the sound card opened.
struct OpenDevice {
    std::string driver;
    std::string input;                   ///< empty when none was requested
    std::string output;
    double sampleRate = 0.0;             ///< as the driver reports it after opening
    int bufferSize = 0;                  ///< frames per buffer the driver granted
    int inputLatency = 0;                ///< frames; always 0 here
    int outputLatency = 0;               ///< the whole stream's latency in frames, at least 0
    int inputCount = 0;                  ///< input channels handed to `process`
    std::vector<std::string> inputChannels;   ///< "Input 1", ... for every channel of the input device
    std::vector<std::string> outputChannels;  ///< "Output 1", ... for every channel of the output device
    std::vector<double> sampleRates;     ///< rates the output (and the input, when there is one) lists
    std::vector<int> bufferSizes;        ///< 16..2048 in powers of two; under JACK only the server's period

    bool operator==(OpenDevice const&) const = default;
};

/// What the sound card calls: the app's audio side implements it.
class AudioCallback {
public:
    virtual ~AudioCallback() = default;
    /// On the thread that opens the stream, after it is open and before it starts.
    virtual void prepare(OpenDevice const& device) = 0;
    /// Audio thread, once per driver callback: one pointer per delivered input channel (none
    /// without input) and always two outputs, left and right, each addressing `frames`
    /// samples. Writes every output sample. Must not allocate, lock or wait.
    virtual void process(std::span<float const* const> inputs, std::span<float* const> outputs,
                         std::size_t frames) = 0;
};

/// The app's sound card and MIDI inputs. The app's entry point creates the one card with
/// `systemSoundCard`, owns it and frees it after the app's audio side.
///
/// Threads: `scan`, `open`, `close`, `current`, `dropouts`, `quickBufferSearch`,
/// `midiInputs` and `listenToMidi` on the main thread; the callback's `process` and
/// `takeMidi` on the audio thread; `onLost` on a driver's (or the card's watchdog's) thread.
class SoundCard {
public:
    virtual ~SoundCard();

    /// Every driver with its devices; a driver without devices still has its record.
    virtual std::vector<audio::DriverDevices> scan() = 0;
    /// Closes any open stream, then opens and starts the requested one: nothing when it
    /// runs, else the reason (the card is then closed).
    virtual std::optional<std::string> open(DeviceRequest const& request, AudioCallback& callback) = 0;
    virtual void close() = 0;
    /// A copy of the open stream's description.
    virtual std::optional<OpenDevice> current() const = 0;
    /// Callbacks the driver flagged with an overflow or underflow since the stream opened;
    /// -1 when none is open (a lost stream keeps answering until `close`).
    virtual std::int64_t dropouts() const = 0;
    /// Whether the buffer calibration may use its quick search.
    virtual bool quickBufferSearch() const = 0;
    /// Names of the MIDI sources present; a name is listed as often as it occurs.
    virtual std::vector<std::string> midiInputs() = 0;
    /// The sources to keep open (at most 16; the rest are not opened).
    virtual void listenToMidi(std::vector<std::string> const& names) = 0;
    /// Audio thread: drains the MIDI sources' messages into `out`, slot by slot, each at
    /// frame 0; the number written. Never allocates or locks.
    virtual std::size_t takeMidi(std::span<MidiEvent> out) = 0;
    /// The latency the callback adds (the rig's), in frames: a driver that routes sound
    /// between programs (JACK) reports it on the stream's ports, now and for every later
    /// stream. Main thread.
    virtual void reportLatency(int frames) { (void)frames; }

    /// Called at most once per opened stream when a running stream is lost. Set once,
    /// before the first `open`; it must be safe off the main thread.
    std::function<void()> onLost;
};

/// Which MIDI API the card uses: on Linux the ALSA sequencer, falling back to JACK MIDI
/// when the sequencer is missing; tests force one.
enum class MidiApi { automatic, alsa, jack };

struct SoundCardOptions {
    MidiApi midiApi = MidiApi::automatic;
};

/// The card on RtAudio (JACK, PulseAudio and ALSA) and RtMidi, with no stream open.
std::unique_ptr<SoundCard> systemSoundCard(SoundCardOptions const& options = {});

/// Asks whether the app may use audio input and calls `done` with the answer. Linux has no
/// such permission: `done` gets true at once, on the calling thread. Main thread.
void requestMicrophone(std::function<void(bool)> done);

}  // namespace kv::app

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::app {

// The thin seam between the sound card and the audio library (RtAudio). The card's own
// logic (device maps, channel choice, the stream description, the callback's pointers,
// loss reports) runs over it, so tests drive that logic with a scripted driver and no
// audio server; rtAudioSystem() is the one real implementation.

/// One device as the library reports it.
struct DriverDevice {
    unsigned id = 0;                 ///< the library's device id
    std::string name;
    bool probed = true;              ///< false: the library could not ask the device (busy); skipped
    unsigned inputChannels = 0;
    unsigned outputChannels = 0;
    bool isDefaultInput = false;
    bool isDefaultOutput = false;
    std::vector<unsigned> sampleRates;
    unsigned preferredRate = 0;      ///< 0 when the device names none
};

/// What a stream is opened with. The input range is left out when inputChannels is 0.
struct StreamSetup {
    unsigned outputDevice = 0;
    unsigned outputChannels = 0;
    unsigned inputDevice = 0;
    unsigned inputChannels = 0;
    unsigned firstInput = 0;
    unsigned sampleRate = 0;
    std::string name;  ///< the stream's (under JACK, the client's) name
};

/// The library's stream callback: non-interleaved 32-bit float buffers, one block of
/// `frames` samples per opened channel; status is non-zero after an overflow or underflow.
/// Returns 0 to go on.
using StreamCallback = int (*)(void* output, void* input, unsigned frames, double streamTime, unsigned status,
                               void* user);

/// Errors the library reports while a stream is open. Loss: driver, system and thread
/// errors (the stream is gone); other: everything else.
enum class StreamError { warning, loss, other };

/// Receives the library's stream errors: synchronously on the main thread while a stream
/// starts, later on the driver's threads.
class StreamErrors {
public:
    virtual ~StreamErrors() = default;
    virtual void streamError(StreamError kind, std::string const& text) noexcept = 0;
};

/// One connection to one API of the library (one RtAudio object). Main thread, but for
/// the read-only questions isStreamOpen and isStreamRunning, which the card's watchdog
/// asks from its own thread while the main thread leaves the stream alone.
class AudioApi {
public:
    virtual ~AudioApi() = default;  // closes a stream that is still open
    /// The devices in id order, unprobed ones included (flagged). Never throws.
    virtual std::vector<DriverDevice> devices() = 0;
    /// Opens the stream; nothing on success (frames then holds the granted buffer size),
    /// else the library's error text. Errors go to `errors` from then on.
    virtual std::optional<std::string> openStream(StreamSetup const& setup, unsigned& frames, StreamCallback callback,
                                                  void* user, StreamErrors& errors) = 0;
    /// A failed start shows as a stream that does not run; its text arrives through the
    /// stream's error receiver.
    virtual void startStream() = 0;
    virtual void stopStream() = 0;
    virtual void closeStream() = 0;
    virtual bool isStreamOpen() = 0;
    virtual bool isStreamRunning() = 0;
    /// The open stream's rate (0 when the library reports none) and its latency in frames.
    virtual unsigned streamRate() = 0;
    virtual long streamLatency() = 0;
    /// The latency the callback adds (the rig's), in frames, for a driver that tells the
    /// rest of the system (JACK's port latencies). Main thread.
    virtual void setProcessingLatency(unsigned frames) { (void)frames; }
    /// Whether every loss of an open stream reaches its error receiver. When not, the
    /// library may close a lost stream by itself without a word (RtAudio does), and the
    /// card must look for that.
    virtual bool reportsEveryLoss() const { return false; }
};

/// The library: its APIs by display name, in the library's order, and connections to them.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    virtual std::vector<std::string> apis() = 0;
    /// A connection to the API with that index of `apis`, or null when the library fails.
    virtual std::unique_ptr<AudioApi> connect(std::size_t api) = 0;
};

/// RtAudio's APIs that have a display name: "ALSA", "JACK", "PulseAudio" on Linux; the
/// JACK one is `jackAudioApi`.
std::unique_ptr<AudioSystem> rtAudioSystem();

/// The JACK stream on libjack: the callback runs in the server's cycle on that cycle's
/// input, the ports report the processing latency, and a client whose server went away is
/// never closed.
std::unique_ptr<AudioApi> jackAudioApi();

}  // namespace kv::app

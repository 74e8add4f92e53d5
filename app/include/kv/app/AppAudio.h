#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/app/AppAudioLinks.h"
#include "kv/app/SoundCard.h"
#include "kv/audio/CalibrationDevice.h"
#include "kv/audio/Calibrator.h"
#include "kv/audio/DeviceChoice.h"
#include "kv/audio/InputProbe.h"
#include "kv/audio/Settings.h"
#include "kv/base/JsonFwd.h"
#include "kv/base/MidiEvent.h"

namespace kv::app {

/// The standalone app's sound-card side. It keeps the user's sound-card settings (the
/// app setting "audio"), decides with `audio::choose` what to open, opens it through the
/// card, and is the callback the card runs on its audio thread: there it feeds the input
/// probe, drains the MIDI inputs and runs the core in pieces no longer than the block it
/// prepared. It owns the probe and the calibrator and is the calibrator's device; it
/// polls the calibration on the main-thread tick, keeps a lowered input guard in the
/// calibration and re-checks the device about once a second. It serves the audio and
/// calibration requests of the page and writes a log line after an opening attempt that ends
/// otherwise than the one before.
///
/// The entry point creates one after the core and the card, calls `start` with the
/// microphone answer, assigns the callbacks, calls `tick` every 33 ms, and destroys it
/// before the card, the core and the store (which it only borrows).
///
/// Threads: everything on the main thread, except `process` (audio thread, no lock, no
/// allocation), `prepare` (inside `open`, before the stream starts) and the loss handler
/// installed in the card's `onLost` (driver thread: it only mutes the input and posts a
/// check, which a weak reference makes a no-op once this object is gone). The values
/// shared with the audio thread are `inputMuted`, `listening`, `largestCallback`, the
/// probe, and the prepared values, which are written only while no stream runs.
class AppAudio final : public AudioCallback, public audio::CalibrationDevice {
public:
    /// The state's "notice" while a lost stream is being reopened, and once it is back.
    static constexpr char const* lostNotice = "sound card lost, retrying…";
    static constexpr char const* backNotice = "sound card back";

    /// Called whenever the audio state changed (the entry point emits "audio.changed").
    std::function<void()> onChange;
    /// Called whenever the calibration state changed ("calibration.changed").
    std::function<void()> onCalibrationChange;
    /// Called by "calibration.finish" with the record to apply and the levelling phrase.
    std::function<void(audio::Calibration const&, std::vector<float>)> onCalibrated;

    /// Reads the settings ("audio", else the legacy "audioSetup"), installs the loss
    /// handler and creates the calibrator from the calibration file. Opens nothing.
    AppAudio(AudioCore& core, SoundCard& card, AudioSettingsStore& store, PostJob post, CalibrationFiles& files,
             AudioLog& log);
    /// Stops the calibration, closes the card, then removes the loss handler.
    ~AppAudio() override;
    AppAudio(AppAudio const&) = delete;
    AppAudio& operator=(AppAudio const&) = delete;

    // Main thread.

    /// granted: the answer to the microphone request (false opens without an input).
    void start(bool granted);
    /// Every 33 ms: polls a running calibration; about once a second (from the first tick
    /// after `start`) keeps a lowered input guard, checks the device and the MIDI sources.
    void tick();
    /// Chooses and (re)opens the device; nothing before `start` or while opening.
    void open();
    /// Reopens when what is open no longer matches the choice, or when the card reported
    /// the stream lost (logged once, and shown as the state's notice until a stream opens
    /// again); otherwise refreshes the silence reason.
    void check();
    /// Stores the settings under "audio" and writes the settings file.
    void save();
    /// Hands the card the MIDI sources to listen to.
    void syncMidi();

    /// The audio state (drivers, settings, midiInputs, device, silence, separateClocks,
    /// error, notice); reading it takes the largest callback size since the last read.
    json state();
    /// "audio.set": a reply object.
    json change(json const& argument);
    /// "calibration.get", "calibration.start", "calibration.stop", "calibration.finish":
    /// a reply object.
    json calibration(std::string_view name, json const& argument);
    json calibrationState() const;

    std::optional<audio::Settings> const& settings() const noexcept { return stored; }
    audio::Silence silence() const noexcept { return silenceReason; }
    std::string const& error() const noexcept { return openError; }
    bool inputMuted() const noexcept { return muted.load(); }
    std::size_t preparedBlock() const noexcept { return blockFrames; }
    std::size_t preparedInputs() const noexcept { return inputChannels; }
    audio::Calibrator const& calibrator() const noexcept { return *steps; }

    // The card's callback.

    /// Inside `open`, before the stream starts: prepares the core for the granted device.
    void prepare(OpenDevice const& device) override;
    /// Audio thread: no allocation, no lock.
    void process(std::span<float const* const> inputs, std::span<float* const> outputs,
                 std::size_t frames) override;

    // The calibrator's device (main thread; each reopen goes through `open`).

    std::vector<std::string> inputs() override;
    std::vector<std::string> listen(std::string const& input) override;
    void useInput(std::string const& input, int channel) override;
    void stopListening() override;
    std::vector<int> bufferSizes() override;
    void tryBufferSize(int size) override;
    void keepBufferSize(int size) override;
    void endBufferTrials() override;
    double sampleRate() override;
    bool quickBufferSearch() override;
    std::int64_t driverDropouts() override;

private:
    void readSettings();
    void announce();
    std::string wantedInput(audio::Choice const& choice) const;
    void keepGuard();
    void logOpened();
    /// Writes the line unless it repeats the last one written.
    void logOnce(diag::Level level, std::string text);
    json calibrationReply();
    void storeSettings(audio::Settings const& next);

    AudioCore& core;
    SoundCard& card;
    AudioSettingsStore& store;
    PostJob post;
    CalibrationFiles& files;
    AudioLog& logger;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::optional<audio::Settings> stored;
    audio::Silence silenceReason = audio::Silence::none;
    bool noInput = false;
    bool started = false;
    bool opening = false;
    std::string openError;
    std::vector<std::string> midiSources;
    std::optional<DeviceRequest> lastRequest;
    std::optional<std::pair<diag::Level, std::string>> lastLine;
    /// After a lost stream: retrying until an opening succeeds, then back for about three
    /// seconds (or until the next opening). The page shows it as the state's "notice".
    enum class Recovery { none, retrying, back };
    Recovery recovery = Recovery::none;
    /// The rig's latency the card last reported to the sound server, in frames.
    std::int32_t reportedLatency = 0;
    int backTicks = 0;
    std::atomic<bool> muted{true};
    std::atomic<bool> listening{false};
    /// Set by the loss handler, cleared by each opening: a lost stream whose devices are
    /// still listed looks like a match to the choice, yet plays nothing.
    std::atomic<bool> streamLost{false};
    std::atomic<std::int32_t> largestCallback{0};
    double preparedRate = 48000.0;
    std::size_t blockFrames = 128;
    std::size_t inputChannels = 1;
    std::vector<float> silentInput;
    std::array<MidiEvent, 256> midi{};
    InputProbe probe;
    std::optional<audio::Calibrator> steps;
    std::optional<std::string> listenInput;
    int trialBufferSize = 0;
    bool dropCurrentSize = false;
    int tickCount = 0;
    int calibrationChanges = 0;
};

}  // namespace kv::app

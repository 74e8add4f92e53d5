// Links: app
// The page's requests to the app's audio side ("audio.set" and the calibration requests):
// any argument gives a reply object with "ok", and nothing throws. A leading byte picks
// the request; the rest is the argument's JSON.

#include <array>
#include <cstdlib>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/app/AppAudio.h"
#include "kv/base/Json.h"

namespace {

// "audio.set" stands at both ends, so two of the seven remainders pick it: bytes 0 and 6 do, and
// so does 13, as 13 % 7 is 6.
constexpr std::array<std::string_view, 7> audioRequestNames{"audio.set",         "calibration.get",   "calibration.start",
                                                        "calibration.stop",  "calibration.finish", "calibration.other",
                                                        "audio.set"};

/// One driver whose opens always succeed; no audio ever runs.
class StillCard final : public kv::app::SoundCard {
public:
    std::vector<kv::audio::DriverDevices> scan() override {
        return {{"Card", {"In", "Other In"}, {"Out"}, "In", "Out"}};
    }
    // The requested names are echoed without being looked up in what scan lists, so a made-up
    // device opens too.
    std::optional<std::string> open(kv::app::DeviceRequest const& request, kv::app::AudioCallback& callback) override {
        kv::app::OpenDevice opened;
        opened.driver = request.driver;
        opened.input = request.input;
        opened.output = request.output;
        // NaN fails both comparisons, so it ends up at 48000 along with zero, negative rates and
        // anything from 1e6 up; 44100 is kept.
        opened.sampleRate = request.sampleRate > 0.0 && request.sampleRate < 1e6 ? request.sampleRate : 48000.0;
        // A request for 0 becomes 16 and one for 100000 becomes 8192; the result need not be among
        // the sizes listed below.
        opened.bufferSize = std::clamp(request.bufferSize, 16, 8192);
        opened.inputCount = request.input.empty() ? 0 : 1;
        opened.inputChannels = {"Input 1", "Input 2"};
        opened.outputChannels = {"Output 1", "Output 2"};
        opened.bufferSizes = {64, 128, 256};
        // Runs before the device is stored, so a call to current() from inside prepare still sees
        // the previous state.
        callback.prepare(opened);
        device = opened;
        return std::nullopt;
    }
    void close() override { device.reset(); }
    std::optional<kv::app::OpenDevice> current() const override { return device; }
    // Gives -1 while no device is open.
    std::int64_t dropouts() const override { return device ? 0 : -1; }
    bool quickBufferSearch() const override { return true; }
    std::vector<std::string> midiInputs() override { return {"Keys"}; }
    void listenToMidi(std::vector<std::string> const&) override {}
    std::size_t takeMidi(std::span<kv::MidiEvent>) override { return 0; }

private:
    // Filled by open and emptied by close; current and dropouts both answer from it.
    std::optional<kv::app::OpenDevice> device;
};

// Ignores the format it is given and leaves the output buffers untouched.
class NoCore final : public kv::app::AudioCore {
public:
    void prepare(double, std::size_t, std::size_t, std::size_t, std::size_t) override {}
    void process(std::span<float const* const>, std::span<float* const>, std::size_t, std::span<kv::MidiEvent const>,
                 kv::Transport const*) noexcept override {}
    float inputGuardDb() const override { return 0.0f; }
};

// Drops what set receives, so a later get still returns an empty string and no setting outlives a
// request.
class NoStore final : public kv::app::AudioSettingsStore {
public:
    std::string get(std::string_view) const override { return {}; }
    void set(std::string_view, std::string) override {}
    void save() override {}
    std::optional<std::map<std::string, std::string>> xmlAttributes(std::string_view, std::string_view) const override {
        return std::nullopt;
    }
};

// Reports no saved calibration and discards what is written, which keeps the runs off the disk.
class NoFiles final : public kv::app::CalibrationFiles {
public:
    std::optional<kv::audio::Calibration> read() override { return std::nullopt; }
    void write(kv::audio::Calibration const&) override {}
    void writePhrase(std::span<float const>) override {}
};

class NoLog final : public kv::app::AudioLog {
public:
    void log(kv::diag::Level, std::string_view, std::string_view) override {}
};

}  // namespace

KV_FUZZ_TARGET(app_audio_requests) {
    // Without a leading byte, data[0] could not be read and size - 1 would wrap around.
    if (size == 0) return 0;
    // The false turns parse exceptions off: malformed text yields a discarded value, which is
    // passed on as the argument.
    kv::json const argument = kv::json::parse(kv::fuzz::textOf(data + 1, size - 1), nullptr, false);
    // Built afresh for each input, so one input can't affect the next. Locals are destroyed in
    // reverse order, so these outlive audio.
    NoCore core;
    StillCard card;
    NoStore store;
    NoFiles files;
    NoLog log;
    // The empty lambda drops each task it is handed, so posted work never runs here.
    kv::app::AppAudio audio(core, card, store, [](std::function<void()>) {}, files, log);
    audio.start(true);
    std::string_view const name = audioRequestNames[data[0] % audioRequestNames.size()];
    kv::json const reply = name == "audio.set" ? audio.change(argument) : audio.calibration(name, argument);
    // Only the presence of "ok" is tested, so a refusal passes; the abort is what makes libFuzzer
    // report the input.
    if (!reply.is_object() || !reply.contains("ok")) std::abort();
    // Ticks once after the reply, so the state the request left behind is exercised as well.
    audio.tick();
    return 0;
}

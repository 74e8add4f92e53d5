#include "kv/app/DriverSoundCard.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "kv/app/MidiInputs.h"
#include "kv/base/ThreadName.h"

namespace kv::app {

namespace {

constexpr char const* streamName = "Korvel";
constexpr std::size_t mostInputs = 64;

/// The open failure when the JACK driver finds no server, naming the other driver to pick.
std::string jackNotRunning(std::vector<std::string> const& drivers) {
    bool const pulse = std::find(drivers.begin(), drivers.end(), "PulseAudio") != drivers.end();
    return std::string("JACK is not running: start it, or choose ") +
           (pulse ? "PulseAudio" : "another driver") + " in Sound card";
}
/// How often the watchdog looks: a stream lost is still noticed at once by the eye, and the
/// idle app wakes four times a second for it rather than fifty.
constexpr std::chrono::milliseconds watchPeriod{250};
/// While a stream plays, the other drivers are asked for their devices on every fifth scan
/// only: each asking builds a connection to that library's server (PulseAudio's costs the
/// main thread milliseconds), and a device there matters only once the user picks it or the
/// stream's own goes. The stream's own driver is asked on every scan.
constexpr int otherDriverEvery = 5;

/// JACK lists every client with audio ports as a device, our own stream's client too (as
/// "Korvel", or "Korvel-01" and so on when the name was taken).
bool isOwnClient(std::string const& name) {
    std::string_view const own = streamName;
    if (name == own) return true;
    if (!name.starts_with(own) || name.size() < own.size() + 2 || name[own.size()] != '-') return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(own.size()) + 1, name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

/// The devices by display name, in byte order; of two with one name the first listed wins.
std::map<std::string, DriverDevice> deviceMap(AudioApi& api, bool jack) {
    std::map<std::string, DriverDevice> map;
    for (DriverDevice& device : api.devices()) {
        if (!device.probed || (jack && isOwnClient(device.name))) continue;
        std::string name = device.name;
        map.try_emplace(std::move(name), std::move(device));
    }
    return map;
}

std::vector<std::string> numbered(std::string const& word, unsigned count) {
    std::vector<std::string> names;
    for (unsigned i = 1; i <= count; ++i) names.push_back(word + " " + std::to_string(i));
    return names;
}

/// The request's rate as a whole number of hertz; the settings are outside input, so a
/// huge or negative rate saturates instead of overflowing the conversion.
unsigned wholeRate(double hz) {
    if (!(hz >= 1.0)) return 0;
    return hz >= static_cast<double>(std::numeric_limits<unsigned>::max()) ? std::numeric_limits<unsigned>::max()
                                                                          : static_cast<unsigned>(hz);
}

class DriverSoundCard final : public SoundCard, private StreamErrors {
public:
    DriverSoundCard(std::unique_ptr<AudioSystem> audioSystem, std::unique_ptr<MidiSystem> midiSystem)
        : system(std::move(audioSystem)), midi(std::move(midiSystem)) {}

    ~DriverSoundCard() override { close(); }

    std::vector<audio::DriverDevices> scan() override {
        std::vector<audio::DriverDevices> drivers;
        if (!system) return drivers;
        std::vector<std::string> const names = system->apis();
        bool const playing = audio && device && running.load();
        bool const everyDriver = !playing || otherScans == 0;
        otherScans = playing ? (otherScans + 1) % otherDriverEvery : 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!everyDriver && device->driver != names[i]) {
                auto const kept = lastLists.find(names[i]);
                if (kept != lastLists.end()) {
                    drivers.push_back(kept->second);
                    continue;
                }
            }
            audio::DriverDevices record;
            record.driver = names[i];
            // A JACK stream's own connection lists the server's ports: a connection made
            // for each look (once a second) is one more client that the server adds to its
            // graph and removes again, telling every client both times.
            bool const jack = names[i] == "JACK";
            std::unique_ptr<AudioApi> fresh;
            AudioApi* api = audio.get();
            if (!jack || !audio || !device || device->driver != names[i]) {
                fresh = system->connect(i);
                api = fresh.get();
            }
            if (api != nullptr) {
                for (auto const& [name, device] : deviceMap(*api, jack)) {
                    if (device.inputChannels > 0) record.inputs.push_back(name);
                    if (device.outputChannels > 0) record.outputs.push_back(name);
                    if (device.isDefaultInput) record.defaultInput = name;
                    if (device.isDefaultOutput) record.defaultOutput = name;
                }
            }
            lastLists.insert_or_assign(names[i], record);
            drivers.push_back(std::move(record));
        }
        return drivers;
    }

    std::optional<std::string> open(DeviceRequest const& request, AudioCallback& newCallback) override {
        close();
        std::vector<std::string> const names = system ? system->apis() : std::vector<std::string>();
        auto const named = std::find(names.begin(), names.end(), request.driver);
        if (named == names.end()) return "there is no driver called '" + request.driver + "'";
        bool const jack = request.driver == "JACK";
        std::unique_ptr<AudioApi> api = system->connect(static_cast<std::size_t>(named - names.begin()));
        if (!api) return "could not open the sound card: the driver did not answer";
        auto const devices = deviceMap(*api, jack);
        // A running JACK server always lists its own "system" client, so no client at all
        // means no server: say that, not which output is missing.
        if (jack && devices.empty()) return jackNotRunning(names);

        auto const output = devices.find(request.output);
        if (output == devices.end() || output->second.outputChannels == 0)
            return "the output '" + request.output + "' is not there";
        DriverDevice const* input = nullptr;
        chosenCount = 0;
        if (!request.input.empty()) {
            auto const found = devices.find(request.input);
            if (found == devices.end() || found->second.inputChannels == 0)
                return "the input '" + request.input + "' is not there";
            input = &found->second;
            for (int channel : request.inputChannels) {
                if (channel < 0 || static_cast<unsigned>(channel) >= input->inputChannels) continue;
                if (chosenCount == mostInputs) break;
                if (std::find(chosen.begin(), chosen.begin() + chosenCount, channel) != chosen.begin() + chosenCount)
                    continue;
                chosen[chosenCount++] = channel;
            }
            std::sort(chosen.begin(), chosen.begin() + chosenCount);
        }
        firstInput = chosenCount > 0 ? chosen[0] : 0;
        inputSpan = chosenCount > 0 ? chosen[chosenCount - 1] - chosen[0] + 1 : 0;
        outputCount = std::min(output->second.outputChannels, 2u);

        StreamSetup setup;
        setup.outputDevice = output->second.id;
        setup.outputChannels = outputCount;
        setup.inputDevice = input != nullptr ? input->id : 0;
        setup.inputChannels = static_cast<unsigned>(inputSpan);
        setup.firstInput = static_cast<unsigned>(firstInput);
        setup.sampleRate = wholeRate(request.sampleRate);
        if (setup.sampleRate == 0) setup.sampleRate = output->second.preferredRate;
        if (setup.sampleRate == 0) setup.sampleRate = 48000;
        setup.name = streamName;
        unsigned frames = static_cast<unsigned>(std::max(request.bufferSize, 16));

        callback = &newCallback;
        if (auto failed = api->openStream(setup, frames, &DriverSoundCard::onAudio, this, *this))
            return "could not open the sound card: " + *failed;
        api->setProcessingLatency(processingLatency);

        OpenDevice opened;
        opened.driver = request.driver;
        opened.input = request.input;
        opened.output = request.output;
        unsigned const grantedRate = api->streamRate();
        opened.sampleRate = grantedRate > 0 ? grantedRate : setup.sampleRate;
        opened.bufferSize = static_cast<int>(frames);
        opened.outputLatency = static_cast<int>(std::clamp<long>(api->streamLatency(), 0, std::numeric_limits<int>::max()));
        opened.inputCount = static_cast<int>(chosenCount);
        opened.inputChannels = numbered("Input", input != nullptr ? input->inputChannels : 0);
        opened.outputChannels = numbered("Output", output->second.outputChannels);
        for (unsigned rate : output->second.sampleRates)
            if (input == nullptr || std::find(input->sampleRates.begin(), input->sampleRates.end(), rate) !=
                                        input->sampleRates.end())
                opened.sampleRates.push_back(rate);
        // A JACK server runs at one period, fixed when it starts.
        if (jack) opened.bufferSizes = {static_cast<int>(frames)};
        else opened.bufferSizes = {16, 32, 64, 128, 256, 512, 1024, 2048};

        scratch.assign(4 * std::size_t(frames) + 4096, 0.0f);
        dropoutCount.store(0);
        // The audio thread of this stream is a new consumer of the MIDI rings.
        midi.resetConsumer();
        callback->prepare(opened);

        startError.clear();
        starter = std::this_thread::get_id();
        api->startStream();
        starter = std::thread::id{};
        if (!api->isStreamRunning()) {
            if (api->isStreamOpen()) api->closeStream();
            return "could not start the sound card: " + startError;
        }
        audio = std::move(api);
        device = std::move(opened);
        otherScans = 0;
        running.store(true);
        if (!audio->reportsEveryLoss()) startWatchdog();
        return std::nullopt;
    }

    void close() override {
        stopWatchdog();
        running.store(false);
        if (audio) {
            if (audio->isStreamRunning()) audio->stopStream();
            if (audio->isStreamOpen()) audio->closeStream();
            audio.reset();
        }
        device.reset();
    }

    std::optional<OpenDevice> current() const override { return device; }
    std::int64_t dropouts() const override { return device ? dropoutCount.load() : -1; }
    bool quickBufferSearch() const override { return true; }
    std::vector<std::string> midiInputs() override { return midi.sources(); }
    void listenToMidi(std::vector<std::string> const& names) override { midi.listen(names); }
    std::size_t takeMidi(std::span<MidiEvent> out) override { return midi.take(out); }
    void reportLatency(int frames) override {
        processingLatency = static_cast<unsigned>(std::max(frames, 0));
        if (audio) audio->setProcessingLatency(processingLatency);
    }

private:
    // Audio thread: the library's callback. Touches only the dropout count and what
    // `open` fixed before the stream started.
    static int onAudio(void* output, void* input, unsigned frames, double, unsigned status, void* user) {
        auto& card = *static_cast<DriverSoundCard*>(user);
        if (status != 0) card.dropoutCount.fetch_add(1, std::memory_order_relaxed);
        auto* out = static_cast<float*>(output);
        if (card.callback == nullptr) return 0;
        if (2 * std::size_t(frames) > card.scratch.size()) {
            // Too large for the scratch: the callback cannot run, and leaving the output
            // as the driver gave it would replay its stale buffer as a buzz.
            if (out != nullptr) std::fill_n(out, std::size_t(card.outputCount) * frames, 0.0f);
            return 0;
        }
        std::array<float const*, mostInputs> inputs{};
        std::size_t inputCount = 0;
        if (input != nullptr) {
            auto const* in = static_cast<float const*>(input);
            for (std::size_t k = 0; k < card.chosenCount; ++k)
                inputs[inputCount++] = in + std::size_t(card.chosen[k] - card.firstInput) * frames;
        }
        float* scratch = card.scratch.data();
        std::array<float*, 2> const outputs{card.outputCount > 0 && out != nullptr ? out : scratch,
                                            (card.outputCount == 2 && out != nullptr ? out : scratch) + frames};
        card.callback->process(std::span(inputs.data(), inputCount), outputs, frames);
        return 0;
    }

    // Main thread while a stream starts (its text becomes the start failure), driver
    // threads later.
    void streamError(StreamError kind, std::string const& text) noexcept override {
        if (kind == StreamError::warning) return;
        if (starter == std::this_thread::get_id()) {
            try {
                startError = text;
            } catch (...) {
            }
        }
        if (kind == StreamError::loss) reportLoss();
    }

    /// Exactly one party sees running turn from true to false: the error handler, the
    /// watchdog or `close`.
    void reportLoss() noexcept {
        if (running.exchange(false) && onLost) onLost();
    }

    // The watchdog: a library may close a lost stream by itself without a report (RtAudio
    // does); the loss is reported once that close is done, so that the app's reaction
    // (close, reopen) never races with it. A stream that reports every loss itself (JACK's)
    // needs no watchdog, and the idle app is not woken four times a second for it.
    void startWatchdog() {
        {
            std::lock_guard lock(watchMutex);
            stopWatch = false;
        }
        watchdog = std::thread([this] {
            nameThisThread("kv-card-watch");
            std::unique_lock lock(watchMutex);
            while (!watchCondition.wait_for(lock, watchPeriod, [this] { return stopWatch; })) {
                if (audio->isStreamOpen()) continue;
                lock.unlock();
                reportLoss();
                return;
            }
        });
    }

    void stopWatchdog() {
        if (!watchdog.joinable()) return;
        {
            std::lock_guard lock(watchMutex);
            stopWatch = true;
        }
        watchCondition.notify_all();
        watchdog.join();
    }

    std::unique_ptr<AudioSystem> system;
    std::unique_ptr<AudioApi> audio;  ///< the open stream's connection; null when closed
    std::optional<OpenDevice> device;
    /// Each driver's devices as last asked, and where the scans stand in the other drivers' round.
    std::map<std::string, audio::DriverDevices, std::less<>> lastLists;
    int otherScans = 0;
    AudioCallback* callback = nullptr;
    std::array<int, mostInputs> chosen{};  ///< delivered input channels, ascending
    std::size_t chosenCount = 0;
    int firstInput = 0;
    int inputSpan = 0;
    unsigned outputCount = 2;
    std::vector<float> scratch;  ///< receives the output that has no device channel
    std::atomic<std::int64_t> dropoutCount{0};
    std::atomic<bool> running{false};
    unsigned processingLatency = 0;
    MidiInputs midi;

    std::atomic<std::thread::id> starter{};
    std::string startError;

    std::thread watchdog;
    std::mutex watchMutex;
    std::condition_variable watchCondition;
    bool stopWatch = false;
};

}  // namespace

std::unique_ptr<SoundCard> soundCardOn(std::unique_ptr<AudioSystem> audio, std::unique_ptr<MidiSystem> midi) {
    return std::make_unique<DriverSoundCard>(std::move(audio), std::move(midi));
}

}  // namespace kv::app

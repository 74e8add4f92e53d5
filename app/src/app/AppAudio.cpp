/*
 * Runs the audio core on a sound card and keeps the two matched while devices come and go. Saved
 * settings and a scan of the card give a choice, open() turns it into a request, and the card then
 * drives prepare() and process(). On the main thread, tick() calls check() about once a second,
 * which reopens when the running device no longer fits the choice. The driver side and the main
 * thread meet in atomics such as muted and streamLost. Until start() has run, open() and check()
 * do nothing.
 */
#include "kv/app/AppAudio.h"

#include <algorithm>
#include <cstdlib>

#include "kv/base/DenormalGuard.h"
#include "kv/base/Json.h"
#include "kv/rt/Clock.h"

namespace kv::app {

namespace {

constexpr int ticksPerCheck = 30;         // about once a second at 33 ms
constexpr int ticksShowingBack = 90;      // the "back" notice stays about 3 s
// Also the length of the pointer array in process(); prepare() clamps the channel count to it,
// which keeps that array's index in range.
constexpr std::size_t mostCoreInputs = 8;
constexpr int listenedChannels = 32;      // what the probe keeps peaks of
constexpr int highestChannel = 63;
constexpr int defaultBufferSize = 128;

// Both probe.push in process() and steps->poll in tick() take their time from here, so the two can
// be compared.
double nowSeconds() noexcept { return static_cast<double>(rt::nowNanoseconds()) * 1e-9; }

}  // namespace

AppAudio::AppAudio(AudioCore& core, SoundCard& card, AudioSettingsStore& store, PostJob post, CalibrationFiles& files,
                   AudioLog& log)
    : core(core), card(card), store(store), post(std::move(post)), files(files), logger(log) {
    readSettings();
    std::weak_ptr<bool> const living = alive;
    card.onLost = [this, living] {
        // Driver thread: only atomics and the post, which queues the check for the
        // main thread; the weak reference makes a check queued after us a no-op.
        muted.store(true);
        // Stays set until open() clears it, so the periodic check in tick() still finds the loss
        // if the posted one returned early.
        streamLost.store(true);
        this->post([this, living] {
            if (!living.expired()) check();
        });
    };
    steps.emplace(*this, probe, files.read());
}

// Any text under "audio" settles the matter: the older "audioSetup" entry is read only when there
// is none. Malformed text leaves `stored` empty, and open() then works from default settings.
void AppAudio::readSettings() {
    std::string const text = store.get("audio");
    if (!text.empty()) {
        // With exceptions off, bad text parses to a discarded value, which is not an object.
        json const value = json::parse(text, nullptr, false);
        if (value.is_object()) stored = audio::Settings::fromJson(value);
        return;
    }
    std::string const legacy = store.get("audioSetup");
    if (legacy.empty()) return;
    auto const attributes = store.xmlAttributes(legacy, "DEVICESETUP");
    if (!attributes) return;
    // A missing attribute reads as empty text, which atof and atoi turn into 0, the value open()
    // treats as not set.
    auto const attribute = [&](char const* name) {
        auto const found = attributes->find(name);
        return found != attributes->end() ? found->second : std::string();
    };
    audio::Settings legacySettings;
    legacySettings.driver = attribute("deviceType");
    legacySettings.input = attribute("audioInputDeviceName");
    legacySettings.output = attribute("audioOutputDeviceName");
    legacySettings.inputChannels = {0};
    legacySettings.sampleRate = std::atof(attribute("audioDeviceRate").c_str());
    legacySettings.bufferSize = std::atoi(attribute("audioDeviceBufferSize").c_str());
    // Through the reader, so that its ranges apply (a buffer above 8192 reads as 0).
    stored = audio::Settings::fromJson(legacySettings.toJson());
}

// The calibration steps stop while the card is still open; the card is closed next, and its
// handler is emptied last.
AppAudio::~AppAudio() {
    *alive = false;
    if (steps) steps->stop();
    // Closing first: the card's close waits for a loss report in flight on its driver's
    // thread, which may be inside the handler; emptying it before would destroy the
    // function that thread is running.
    card.close();
    card.onLost = nullptr;
}

// `started` must be set before open(), which otherwise returns at once. The closing announce tells
// listeners of the MIDI inputs, which were read after open() made its own.
void AppAudio::start(bool granted) {
    noInput = !granted;
    started = true;
    open();
    midiSources = card.midiInputs();
    syncMidi();
    announce();
}

void AppAudio::announce() {
    if (onChange) onChange();
}

// An input being listened to wins over the choice and even over a missing permission. An empty
// result makes open() ask for no input channels.
std::string AppAudio::wantedInput(audio::Choice const& choice) const {
    if (listenInput) return *listenInput;
    if (noInput) return {};
    return choice.input;
}

void AppAudio::open() {
    if (!started || opening) return;
    // Turns away a nested open() or check() until this one has finished.
    opening = true;
    if (recovery == Recovery::back) recovery = Recovery::none;
    // Cleared before the card is opened, so that a loss reported during the opening is not wiped
    // out.
    streamLost.store(false);
    audio::Choice const choice = audio::choose(stored, card.scan());
    std::string const wanted = wantedInput(choice);
    openError.clear();

    if (choice.driver.empty()) {
        card.close();
        lastRequest.reset();
        openError = "There is no sound card here.";
    } else {
        std::optional<OpenDevice> const current = card.current();
        // Compared with the wanted input, not the chosen one, because listening or a missing
        // permission can replace it.
        bool const same = current && current->driver == choice.driver && current->input == wanted &&
                          current->output == choice.output;
        audio::Settings const base = stored.value_or(audio::Settings{});
        DeviceRequest request;
        request.driver = choice.driver;
        request.input = wanted;
        request.output = choice.output;
        request.sampleRate = base.sampleRate > 0.0 ? base.sampleRate : same ? current->sampleRate : base.sampleRate;
        // The order is trial size, saved size, the running device's size, then 128. With no trial
        // and nothing saved, a device already running at 256 keeps 256, while a different device,
        // or dropCurrentSize, gives 128.
        request.bufferSize = trialBufferSize > 0           ? trialBufferSize
                             : base.bufferSize > 0         ? base.bufferSize
                             : same && !dropCurrentSize    ? current->bufferSize
                                                           : defaultBufferSize;
        if (listenInput) {
            for (int c = 0; c < listenedChannels; ++c) request.inputChannels.push_back(c);
        } else if (!wanted.empty()) {
            for (int const c : base.inputChannels)
                if (c <= highestChannel) request.inputChannels.push_back(c);
        }
        // Holds for one open only.
        dropCurrentSize = false;

        // Remembered as well as reported, so tick() speaks to the card again only when the core's
        // latency differs from this.
        reportedLatency = core.latencySamples();
        card.reportLatency(reportedLatency);
        if (auto failed = card.open(request, *this)) openError = std::move(*failed);
        if (openError.empty() && !wanted.empty()) {
            std::optional<OpenDevice> const opened = card.current();
            if (opened && opened->inputCount == 0) {
                // None of the asked channels exists on this input: its first will do.
                request.inputChannels = {0};
                if (auto failed = card.open(request, *this)) openError = std::move(*failed);
            }
        }
        lastRequest = std::move(request);
    }

    silenceReason = noInput ? audio::Silence::permissionDenied : choice.silence;
    muted.store(silenceReason != audio::Silence::none || !openError.empty());
    // Only a try that ends with an open device moves on to the "back" notice. After a failed one
    // the state stays at retrying, and check() calls open() again as long as the card has no
    // current device.
    if (recovery == Recovery::retrying && openError.empty() && card.current()) {
        recovery = Recovery::back;
        backTicks = 0;
    }
    // Reset before announcing, so a listener that calls back into open() or check() is not turned
    // away.
    opening = false;
    logOpened();
    announce();
}

void AppAudio::check() {
    if (!started || opening) return;
    audio::Choice const choice = audio::choose(stored, card.scan());
    std::optional<OpenDevice> const current = card.current();
    // The state test lets one loss log its warning once, however many checks pass before the
    // device returns.
    if (streamLost.load() && recovery != Recovery::retrying) {
        recovery = Recovery::retrying;
        logOnce(diag::Level::warning, lostNotice);
    }
    if (streamLost.load() || !current || current->driver != choice.driver || current->input != wantedInput(choice) ||
        current->output != choice.output) {
        open();
        return;
    }
    // The device still fits, so a changed reason for silence only flips the mute flag; the stream
    // is not reopened.
    audio::Silence const reason = noInput ? audio::Silence::permissionDenied : choice.silence;
    bool const mute = reason != audio::Silence::none || !openError.empty();
    if (reason != silenceReason || mute != muted.load()) {
        silenceReason = reason;
        muted.store(mute);
        announce();
    }
}

void AppAudio::prepare(OpenDevice const& device) {
    preparedRate = device.sampleRate > 0.0 ? device.sampleRate : 48000.0;
    // Twice the device's buffer, and at least 128 frames: a buffer of 256 gives 512, one of 32
    // gives 128. Longer callbacks are cut into pieces by process().
    blockFrames = 2 * static_cast<std::size_t>(std::max(device.bufferSize, 64));
    // Negative counts become 0 before the cast, which would make them huge. The lower bound of 1
    // gives the core a channel even without an input; process() feeds it silence.
    inputChannels = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(device.inputCount, 0)), 1, mostCoreInputs);
    // Must be as long as the longest piece, because process() hands it out in place of a missing
    // or muted channel.
    silentInput.assign(blockFrames, 0.0f);
    core.prepare(preparedRate, blockFrames, inputChannels, 0, 2);
}

void AppAudio::process(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames) {
    DenormalGuard const denormals;
    // The probe gets the raw input ahead of the muting below, so it still measures while the core
    // hears silence.
    probe.push(inputs, frames, nowSeconds(), preparedRate);
    auto const size = static_cast<std::int32_t>(std::min<std::size_t>(frames, INT32_MAX));
    if (size > largestCallback.load(std::memory_order_relaxed)) largestCallback.store(size, std::memory_order_relaxed);
    // Read once, so that all pieces of a callback are treated alike.
    bool const pass = !muted.load(std::memory_order_relaxed) && !listening.load(std::memory_order_relaxed);
    std::size_t const events = card.takeMidi(midi);
    if (frames == 0) return;

    // No piece exceeds the blockFrames the core was prepared for: 600 frames with blocks of 256
    // run as 256, 256 and 88.
    for (std::size_t offset = 0; offset < frames; offset += std::min(frames - offset, blockFrames)) {
        std::size_t const n = std::min(frames - offset, blockFrames);
        std::array<float const*, mostCoreInputs> pieceInputs{};
        for (std::size_t c = 0; c < inputChannels; ++c)
            pieceInputs[c] = pass && c < inputs.size() ? inputs[c] + offset : silentInput.data();
        if (outputs.size() < 2) continue;
        std::array<float*, 2> const pieceOutputs{outputs[0] + offset, outputs[1] + offset};
        // Events go with the first piece only; repeating them would play them again in each later
        // piece.
        std::span<MidiEvent const> const pieceMidi =
            offset == 0 ? std::span<MidiEvent const>(midi.data(), events) : std::span<MidiEvent const>();
        core.process(std::span(pieceInputs.data(), inputChannels), pieceOutputs, n, pieceMidi, nullptr);
    }
    // The core is given just the first two outputs, so the others are cleared here.
    for (std::size_t c = 2; c < outputs.size(); ++c) std::fill_n(outputs[c], frames, 0.0f);
}

void AppAudio::tick() {
    if (steps && steps->step() != audio::Step::none) {
        if (steps->poll(nowSeconds())) {
            int const changes = calibrationChanges;
            calibrationChanges = changes + 1;
            // The page hears every third change while a step runs, and always its end.
            if (changes >= 2 || steps->step() == audio::Step::none) {
                calibrationChanges = 0;
                if (onCalibrationChange) onCalibrationChange();
            }
        }
    }
    if (std::int32_t const latency = core.latencySamples(); latency != reportedLatency) {
        // A rig of another latency: the sound server hears of it within a tick.
        reportedLatency = latency;
        card.reportLatency(latency);
        announce();
    }
    if (recovery == Recovery::back && ++backTicks >= ticksShowingBack) {
        recovery = Recovery::none;
        announce();
    }
    // The count is taken before the increment, so the very first tick already passes this test if
    // the audio has started.
    int const count = tickCount++;
    if (count % ticksPerCheck != 0 || !started) return;
    keepGuard();
    check();
    std::vector<std::string> names = card.midiInputs();
    // The lists are compared whole, so a change of order counts as a change too.
    if (names != midiSources) {
        midiSources = std::move(names);
        syncMidi();
        announce();
    }
}

// Does nothing without a saved calibration that has a trim.
void AppAudio::keepGuard() {
    if (!steps) return;
    auto const& saved = steps->saved();
    if (!saved || !saved->trimDb) return;
    float const correction = core.inputGuardDb();
    // Only a drop of at least 0.5 dB is kept, which spares the disk from tiny changes: with a
    // saved guard of -3 dB, -3.4 is ignored and -3.5 is written.
    if (correction > saved->guardDb - 0.5f) return;
    // The engine turned the input down after repeated overshoot: that becomes the
    // calibrated guard, on disk, for this and the next start.
    steps->noteGuard(correction);
    files.write(*steps->saved());
    if (onCalibrationChange) onCalibrationChange();
}

// With no settings held, the store is left as it was, and defaults are not written into it.
void AppAudio::save() {
    if (!stored) return;
    store.set("audio", stored->toJson().dump());
    store.save();
}

// Needs midiSources to be current, so callers refresh it first. Without saved settings, the
// default ones decide which inputs are listened to.
void AppAudio::syncMidi() {
    audio::Settings const base = stored.value_or(audio::Settings{});
    std::vector<std::string> wanted;
    for (std::string const& name : midiSources)
        if (audio::listensTo(base, name)) wanted.push_back(name);
    card.listenToMidi(wanted);
}

}  // namespace kv::app

/*
 * Runs one engine on behalf of a plug-in host and keeps the host's view of it in step. The
 * constructor builds the engine from the user's folders, the shared logger and the shared
 * calibration; prepare fits it to the host's buses, and process passes it each audio block.
 * Between blocks, tick updates the engine and then collects what changed in values, names, state
 * and latency. The audio side and the tick meet in atomics such as audioRan, while the levelling
 * phrase has its own mutex.
 */
#include "kv/host/PluginCore.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/engine/CompiledGraph.h"
#include "kv/host/ContentFolder.h"
#include "kv/host/SharedCalibration.h"
#include "kv/host/SharedLogger.h"
#include "kv/loudness/Loudness.h"
#include "kv/platform/Folders.h"
#include "kv/practice/Sources.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/rt/Clock.h"
#include "kv/session/TrackEdits.h"

namespace kv::host {

namespace {

std::filesystem::path coreUserRoot() {
    return platform::userDataRoot() / "Korvel";
}

AssetLocations coreLocations() {
    std::filesystem::path const root = coreUserRoot();
    std::filesystem::path content = contentFolderFor(platform::currentModule());
    try {
        return AssetLocations::under(root, std::move(content));
    } catch (std::filesystem::filesystem_error const&) {
        // An unreadable Packs folder must not keep the core from being made: the user
        // library and the factory content still serve.
        AssetLocations fallback;
        fallback.userLibrary = root / "Library";
        // Looked up again because content may already have been moved from when the exception
        // came.
        fallback.factoryFolder = contentFolderFor(platform::currentModule());
        return fallback;
    }
}

/// The latency of the graphs the engine plays or is about to play: the newest graph of
/// each active track (what it plays when none is waiting). The engine's own figure
/// follows the graph being heard, which after a prepare is still the old one for a
/// block or two; reporting that would report the prepare's change a tick later.
std::int32_t latencyOf(Engine const& engine) noexcept {
    // The largest latency counts, not the sum: active tracks at 64 and 256 samples give 256. With
    // no active track the result is 0.
    std::uint64_t samples = 0;
    for (auto const& track : engine.trackSlots()) {
        if (!track->active.load(std::memory_order_acquire)) continue;
        CompiledGraph const* newest = track->runtime.newestGraph();
        samples = std::max(samples, newest != nullptr ? newest->latency : track->runtime.latencySamples());
    }
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(samples, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// The logger, locations and phrase must be initialized before the engine, since the lambda that
// makes its options reads them. mainThread() keeps the first thread that calls it, so a core has
// to be made on the main thread; otherwise saveState would take the wrong thread for it.
PluginCore::PluginCore(PluginKind kind, std::string name, std::string const& takesFolder)
    : kind(kind),
      name(std::move(name)),
      logger(sharedLogger::get()),
      locations(coreLocations()),
      phrase(std::make_shared<LevellingPhrase>()),
      engine(ModuleRegistry::withBuiltIns(), [this] {
          EngineOptions options;
          options.maxTracks = 8;
          options.validate = true;
          options.locations = locations;
          options.workers = 1;
          // Holds the shared phrase rather than the core, and measures a copy, so the phrase's
          // mutex is free again before the measurement begins.
          options.measureLevel = [phrase = phrase](json const& rig, ModuleRegistry const& registry,
                                                   AssetLocations const& where) {
              std::vector<float> const samples = copyOf(*phrase);
              return loudness::ofRig(rig, registry, where, samples);
          };
          options.packsFolder = coreUserRoot() / "Packs";
          options.packRescanSeconds = 2.0;
          options.nativeModules = true;
          // Beside Packs, not in it: a pack copied in by hand cannot approve itself.
          options.nativeApprovals = coreUserRoot() / "NativeApprovals.json";
          options.logger = logger;
          options.practice = std::make_shared<practice::Sources>();
          return options;
      }()) {
    (void)mainThread();

    if (std::optional<audio::Calibration> const calibration = sharedCalibration::read())
        applyCalibration(*calibration, sharedCalibration::readPhrase());

    // Comes before the host values and names are recorded below, so that the instrument's own are
    // the starting point and not changes for the first tick to report.
    if (kind == PluginKind::instrument) pickInstrument();

    // A session change just raises a flag. The encoding is left to refreshState, so several
    // changes between two ticks cost one encoding.
    subscription = engine.session().subscribe(
        [this](Change const&) { stateDirty.exchange(true, std::memory_order_acq_rel); });

    for (std::size_t i = 0; i < slotCount; ++i) {
        hostValues[i].store(engine.hostParameters().value(i), std::memory_order_relaxed);
        hostNames[i] = engine.hostName(i);
    }
    namesGeneration = namesStamp();

    ToneMatcherOptions matching;
    matching.locations = locations;
    matching.takesFolder = takesFolder;
    matching.levellingPhrase = [phrase = phrase] { return copyOf(*phrase); };
    toneMatcher.emplace(engine, std::move(matching));

    refreshState();
    logInfo("instance made: " + this->name);
}

PluginCore::~PluginCore() {
    // The matcher's worker may still be using the engine.
    toneMatcher.reset();
    // The callback writes stateDirty through this, so it is cut off before the members go.
    subscription.reset();
}

// The copy is complete before the lock is released, so a phrase that applyCalibration replaces
// meanwhile is seen either old or new, never half of each.
std::vector<float> PluginCore::copyOf(LevellingPhrase& phrase) {
    std::lock_guard lock(phrase.mutex);
    return phrase.samples;
}

void PluginCore::logInfo(std::string const& message) const {
    if (logger) logger->log(diag::Level::info, "host", message);
}

// Takes the smallest id among the manifests of category "instrument", so their order does not
// matter: "b.keys" and "a.synth" give "a.synth". Entries without a text id are passed over, and
// nothing is returned when none remains.
std::optional<std::string> PluginCore::firstInstrument(json const& manifests) {
    std::optional<std::string> chosen;
    if (!manifests.is_array()) return chosen;
    for (json const& manifest : manifests) {
        if (!jsonRead::isText(jsonRead::find(manifest, "category"), "instrument")) continue;
        json const* id = jsonRead::find(manifest, "id");
        if (id == nullptr || !id->is_string()) continue;
        std::string const& text = id->get_ref<std::string const&>();
        // std::string compares as unsigned bytes, so this is byte order.
        if (!chosen || text < *chosen) chosen = text;
    }
    return chosen;
}

void PluginCore::pickInstrument() {
    // The ids and categories only: asking for the whole manifests would make every
    // instance's registry keep them, a few megabytes, though few instances open an editor.
    json choices = json::array();
    for (ModuleFactory const& factory : engine.modules().factories())
        choices.push_back(json{{"id", std::string(factory.info.id)}, {"category", std::string(factory.info.category)}});
    std::optional<std::string> const id = firstInstrument(choices);
    if (!id) return;
    // The instrument is put into a copy, which then goes through engine.load like any other
    // document.
    json session = engine.session().root();
    session::useInstrument(session, *id);
    // A refusal leaves the engine's default session, which is still playable.
    (void)engine.load(std::move(session));
}

// With one or two channels on both buses the engine gets four inputs, two for each bus, and a mono
// channel is used twice. Main 1 and aux 2 give the channels 0, 0, 1, 2; main 2 and aux 1 give 0,
// 1, 2, 2. For any other combination the engine gets the main inputs alone.
InputLayout PluginCore::inputLayout(unsigned main, unsigned aux) noexcept {
    InputLayout layout;
    layout.totalInputs = main + aux;
    bool const busesFit = main >= 1 && main <= 2 && aux >= 1 && aux <= 2;
    if (busesFit) {
        layout.engineInputs = 4;
        layout.remap = true;
        layout.channel = {0, main - 1, main, main + aux - 1};
    } else {
        layout.engineInputs = main;
    }
    return layout;
}

void PluginCore::prepare(double sampleRate, std::size_t maxBlockFrames, std::size_t mainInputs,
                         std::size_t auxInputs, std::size_t outputs) {
    rate = sampleRate;
    maxFrames = std::max<std::size_t>(maxBlockFrames, 1);
    layout = inputLayout(static_cast<unsigned>(mainInputs), static_cast<unsigned>(auxInputs));
    // The engine is prepared for at most engineBlockFrames, even when the host announces longer
    // blocks; process still hands it the host's block whole.
    engine.prepare(rate, std::min(maxFrames, engineBlockFrames), layout.engineInputs, outputs);
    // Recorded here so that the next tick reports a latency change only if the figure moves after
    // this prepare.
    reportedLatency = latencyOf(engine);
    logInfo("the host prepared " + std::to_string(std::llround(rate)) + " Hz, blocks up to " +
            std::to_string(maxFrames) + "; reported latency " + std::to_string(reportedLatency) + " samples");
}

// Blocks the caller for up to assetWait while assets load, and does nothing before the first
// prepare. Running out of time is logged and is not a failure.
void PluginCore::awaitAssets(bool audioStopped) {
    if (!engine.isPrepared()) return;
    std::vector<std::string> const loading = engine.awaitAssets(assetWait);
    if (!loading.empty() && logger) {
        std::string list;
        for (std::string const& item : loading) list += (list.empty() ? "" : ", ") + item;
        logger->log(diag::Level::warning, "host",
                    "assets still loading after " + std::to_string(assetWait.count() / 1000) +
                        " s; the first notes play without them: " + list);
    }
    // The newest graph is put in place from this thread only when the caller says that the audio
    // is stopped.
    if (audioStopped) engine.playNewestNow();
}

void PluginCore::process(std::span<float const* const> inputs, std::span<float* const> outputs,
                         std::size_t frames, std::span<MidiEvent const> midi,
                         Transport const* transport) noexcept {
    audioRan.store(true, std::memory_order_relaxed);
    std::int64_t const start = rt::nowNanoseconds();

    ConstAudioBlock in{inputs.data(), std::min<std::uint64_t>(inputs.size(), layout.engineInputs), 0, frames};
    // If the host passes fewer channels than it announced, the map could point past the end of
    // inputs, so the plain block built above is used instead.
    if (layout.remap && inputs.size() >= layout.totalInputs) {
        for (std::size_t k = 0; k < remapped.size(); ++k) remapped[k] = inputs[layout.channel[k]];
        in = ConstAudioBlock{remapped.data(), remapped.size(), 0, frames};
    }
    AudioBlock const out{outputs.data(), outputs.size(), 0, frames};
    engine.process(in, out, midi, transport);
    engine.timeCallback(start, rt::nowNanoseconds(), static_cast<unsigned long>(frames));
}

TickChanges PluginCore::tick() {
    TickChanges changes;
    engine.update();
    changes.values = pullValues();
    changes.names = pullNames();
    changes.state = refreshState();

    // The audio thread just sets audioRan, and the time is taken here, so it can be late by up to
    // a tick. The value -1.0 means not yet marked, which keeps the first time.
    if (audioRan.load(std::memory_order_relaxed) &&
        startup.audioRunningMs.load(std::memory_order_relaxed) == -1.0)
        StartupTimes::mark(startup.audioRunningMs, startup.elapsedMs());

    std::int32_t const latency = latencyOf(engine);
    if (latency != reportedLatency) {
        reportedLatency = latency;
        logInfo("reported latency " + std::to_string(latency) + " samples");
        changes.latency = true;
    }
    return changes;
}

// Without a trim the input guard goes back to neutral settings, so an earlier calibration does not
// linger. With one, guardDb is held between -30 and 0: a stored -42 becomes -30.
void PluginCore::applyCalibration(audio::Calibration const& calibration, std::vector<float> newPhrase) {
    if (calibration.trimDb)
        engine.inputGuard().setSettings(*calibration.trimDb, calibration.peakDb.has_value(),
                                        std::clamp(calibration.guardDb, -30.0f, 0.0f));
    else
        engine.inputGuard().setSettings(0.0f, false, 0.0f);
    // An empty phrase means there is no new one, and the phrase in use stays.
    if (newPhrase.empty()) return;
    std::lock_guard lock(phrase->mutex);
    phrase->samples = std::move(newPhrase);
}

}  // namespace kv::host

/*
 * Keeps a fixed set of track slots in step with the session document and gives the audio thread
 * the graphs to play. Edits enter through load() and dispatch(), and the document's subscription
 * hands each change to the router. syncTracks() matches session tracks to slots by id, marking new
 * ones stale and removed ones leaving; update(), the regular tick, rebuilds the stale ones, moves
 * assets along and frees the leaving ones. Graphs need the sample rate and block size, so nothing
 * is built until prepare() has run. A slot with an empty id is free, and a leaving slot still
 * belongs to its old track until its sound has faded out.
 */
#include "kv/engine/Engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "LevelGain.h"
#include "kv/assets/AssetKinds.h"
#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/document/Pointer.h"
#include "kv/engine/GraphCompiler.h"
#include "kv/engine/Rig.h"
#include "kv/pack/Scan.h"
#include "kv/preset/Preset.h"
#include "kv/scenes/Scenes.h"
#include "kv/session/Limits.h"
#include "kv/session/MasterValues.h"
#include "kv/session/Session.h"
#include "kv/session/TrackEdits.h"
#include "kv/session/TrackStrip.h"
#include "kv/session/TransportValues.h"

namespace kv {

namespace {

json const& sessionTracks(json const& root) {
    return jsonRead::array(root, "tracks");
}

/// 20 ms in samples, halves away from zero; 0 for a rate that is not positive.
std::uint64_t stripRampFrames(double sampleRate) {
    // At 48000 Hz this is 960; at 11025 Hz the product 220.5 becomes 221. The clamp comes before
    // the cast because converting a negative double to unsigned is undefined, and with 0.0 as the
    // first argument a NaN rate gives 0 as well.
    return static_cast<std::uint64_t>(std::max(0.0, std::round(0.02 * sampleRate)));
}

}  // namespace

EngineTrack::EngineTrack() {
    // Ramps 0 and 1 carry the two output sides, 2 and 3 the input gain. Unity is only a starting
    // value: prepare() sets all four.
    for (LinearRamp& ramp : stripRamps) ramp.jumpTo(1.0f);
}

// Construction and teardown

Engine::Engine(ModuleRegistry registry_, EngineOptions options_)
    : registry(std::move(registry_)),
      options(std::move(options_)),
      pool(std::max<std::uint64_t>(1, options.workers)),
      assetManager(AssetKinds::withBuiltIns(), options.locations, pool),
      document(session::makeDefault(),
               DocumentOptions{
                   .notUndoable = session::notUndoable(),
                   .isNotUndoable = [this](std::string_view path) { return isPress(path); },
                   .validator = options.validate ? std::function<std::optional<Error>(json const&)>(
                                                       [limit = options.maxTracks](json const& session) {
                                                           return session::validate(session, limit);
                                                       })
                                                 : nullptr,
                   .mergeWindowMs = 750,
                   .historyLimit = 500,
               }),
      practice(options.practice) {
    // The slots are made once, as many as maxTracks, and each sits behind its own pointer. Handing
    // a slot from one track to another therefore moves nothing in memory.
    tracks.reserve(options.maxTracks);
    for (std::uint64_t i = 0; i < options.maxTracks; ++i) tracks.push_back(std::make_unique<Track>());
    if (options.logger) options.logger->attach(audioEvents, "audio");
    // The default session went into the document before anyone was subscribed, so no change
    // announces it. The two sync calls below bring the engine in line with it by hand.
    subscription = document.subscribe([this](Change const& change) { router.route(change); });
    if (!options.packsFolder.empty()) reloadPacks();
    syncTracks(true);
    syncMaster();
}

Engine::~Engine() {
    // The logger may outlive the engine, so it has to let go of the event queue before that member
    // is destroyed.
    if (options.logger) options.logger->detach(audioEvents);
    // The rest goes in reverse declaration order: the tracks (and with them every graph
    // and instance) before the document, the asset manager before the pool, which waits
    // for its running jobs.
}

// Preparing and the tick

void Engine::prepare(double sampleRate, std::uint64_t maxBlockFrames, std::uint64_t inputs,
                     std::uint64_t outputs) {
    // Tracks run in stereo whatever the host's channel counts are, and a block size of 0 is raised
    // to 1 so that no buffer is empty.
    spec = {sampleRate, std::max<std::uint64_t>(1, maxBlockFrames), 2, 2};
    hostInputs = inputs;
    hostOutputs = outputs;
    std::uint64_t const rampFrames = stripRampFrames(sampleRate);
    for (auto const& track : tracks) {
        track->runtime.prepare(spec);
        track->pitchTap.prepare(sampleRate);
        track->inputBuffer.setSize(2, spec.maxBlockFrames);
        track->outputBuffer.setSize(2, spec.maxBlockFrames);
        for (LinearRamp& ramp : track->stripRamps) ramp.setLength(rampFrames);
        // Tracks fade in from silence; the input side starts at its gain.
        track->stripRamps[0].jumpTo(0.0f);
        track->stripRamps[1].jumpTo(0.0f);
        track->stripRamps[2].jumpTo(track->inputGain.load(std::memory_order_relaxed));
        track->stripRamps[3].jumpTo(track->inputGain.load(std::memory_order_relaxed));
        // The present graph was built for the old rate and block size. The update() at the end
        // rebuilds each track marked here.
        if (!track->id.empty()) track->stale = true;
        if (track->leaving) {
            // No audio runs now, so the fade-out need not be waited for.
            track->active.exchange(false);
            track->leaving = false;
            track->id.clear();
        }
    }
    // Slots freed above can take session tracks that found no room.
    if (tracksFull) {
        // Cleared before the call, because syncTracks() sets it again if a track still finds no
        // room.
        tracksFull = false;
        syncTracks(false);
    }
    master.prepare(sampleRate, rampFrames, hostOutputs, spec.maxBlockFrames);
    // At least one channel, even when the host offers no input.
    reamp.setSize(std::max<std::uint64_t>(1, hostInputs), spec.maxBlockFrames);
    tap.prepare(sampleRate, hostInputs, spec.maxBlockFrames);
    resetAudioSide();
    if (practice) practice->prepare(sampleRate, hostInputs);
    // Must be set before update(), which leaves stale tracks alone until the engine is prepared.
    prepared = true;
    log(diag::Level::info, "engine",
        "prepared: " + std::to_string(static_cast<std::int64_t>(std::llround(sampleRate))) +
            " Hz, blocks up to " + std::to_string(spec.maxBlockFrames) + ", " + std::to_string(hostInputs) +
            " in, " + std::to_string(hostOutputs) + " out");
    update();
    preloadNext();
}

void Engine::update() {
    if (options.packRescanSeconds > 0.0 && !options.packsFolder.empty()) {
        auto const now = std::chrono::steady_clock::now();
        // The check walks the folder on the pool; a later tick applies what it found and
        // starts the next check once the interval has passed.
        if (std::optional<PackWatch::Found> found = packWatch.take())
            applyPacks(std::move(found->fingerprint), std::move(found->scan));
        // The interval runs from the start of a check and two checks never overlap. With 5 seconds
        // set and a walk that takes 7, the next check starts on the first tick that finds the walk
        // finished.
        if (!packWatch.isChecking() &&
            now - lastPackCheck >= std::chrono::duration<double>(options.packRescanSeconds)) {
            lastPackCheck = now;
            packWatch.start(pool, options.packsFolder, packFingerprint);
        }
    }
    // MIDI and program steps come before the loop over the slots, so a track their edits mark
    // stale is rebuilt within this same tick.
    bindings.collectMidi();
    writeBackMidi();
    stepByProgram();
    // Only tried: the recorder may be copying out of a ring, and the tick never waits.
    (void)tap.tryCollect();
    if (practice) practice->collect();
    for (auto const& slot : tracks) {
        Track& track = *slot;
        track.runtime.collect();
        // A leaving slot is freed only once the silent graph it was given has been taken
        // and has faded in, with no tail running: freeing it earlier would let a track
        // that reuses the slot start through the old rig, and cut the old one off.
        if (track.leaving && !track.runtime.hasWaitingGraph() &&
            track.runtime.isSettledOn(track.runtime.newestGraph())) {
            // The freed slot can go to a waiting track right here, and the lines below then build
            // that track in the same pass. Calling syncTracks() inside the loop is fine, as it
            // changes slots but never the vector holding them.
            freeSlot(track);
            if (tracksFull) {
                tracksFull = false;
                syncTracks(false);
            }
        }
        if (prepared && track.stale && !track.leaving) {
            if (json const* found = trackJson(track.id)) router.rebuild(track, *found);
        }
        // Comes after the rebuild, so the assets a fresh graph asks for are looked at in the same
        // tick.
        if (prepared && !track.leaving && !track.id.empty()) router.syncAssets(track);
    }
    syncDrums();
    level();
    // Last, because targets resolve through the newest graphs, which the loop above may just have
    // replaced.
    bindings.updateMaps();
}

// The first tick starts the loads, the pool then works them off, and the second tick hands the
// results over. There is no time limit here; awaitAssets() has one.
void Engine::waitForAssets() {
    update();
    pool.waitIdle();
    update();
}

std::vector<std::string> Engine::awaitAssets(std::chrono::milliseconds bound) {
    auto const deadline = std::chrono::steady_clock::now() + bound;
    // Only a load in progress counts. One that failed has ended too, so an empty answer from this
    // method means nothing is pending, not that everything loaded.
    auto const isLoading = [](std::shared_ptr<AssetLoad> const& load) {
        return load && load->state() == AssetStatus::loading;
    };
    // Names are made only for the answer: the wait itself polls every millisecond.
    auto const stillLoading = [&](std::vector<std::string>* names) {
        bool any = false;
        for (auto const& track : tracks) {
            if (track->leaving || track->id.empty()) continue;
            for (EngineAssetSlot const& slot : track->assetSlots) {
                if (!isLoading(slot.load)) continue;
                if (names == nullptr) return true;
                any = true;
                names->push_back("'" + slot.path + "' (track '" + track->id + "', node '" + slot.nodeId + "')");
            }
        }
        if (isLoading(drumPatternLoad)) {
            if (names == nullptr) return true;
            any = true;
            names->push_back("drum pattern '" + drumPatternLoad->ref.path + "'");
        }
        return any;
    };
    for (;;) {
        // The tick starts the loads of a rebuilt track and hands over those that ended.
        update();
        // Asked after the tick, which may itself start loads, and before the deadline test. Even a
        // bound of zero thus gets one full tick, and success wins over a deadline reached at the
        // same moment.
        if (!stillLoading(nullptr)) return {};
        if (std::chrono::steady_clock::now() >= deadline) {
            std::vector<std::string> loading;
            stillLoading(&loading);
            return loading;
        }
        // The inner wait only polls states. Once the loads end or time runs out, the outer loop
        // ticks once more, so finished assets are handed over before the method returns.
        while (stillLoading(nullptr) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Engine::startFresh() {
    // The wait comes first, so that the newest graphs and their assets are there when everything
    // jumps to them.
    waitForAssets();
    playNewestNow();
}

void Engine::playNewestNow() {
    // Whether a track is heard depends on solo anywhere, so all slots are examined before any ramp
    // is set.
    bool anySolo = false;
    for (auto const& track : tracks)
        anySolo = anySolo || (track->active.load() && track->solo.load(std::memory_order_relaxed));
    for (auto const& slot : tracks) {
        Track& track = *slot;
        // Null for a slot that never received a graph.
        if (CompiledGraph const* newest = track.runtime.newestGraph()) {
            for (CompiledGraph::NodeInstance const& node : newest->nodes) {
                node.instance->finishAssets();
                node.instance->takeAssetsNow();
            }
        }
        // A leaving slot is freed without the faded-in silent graph that update() waits for, since
        // nothing fades here.
        if (track.leaving) {
            track.active.store(false);
            track.leaving = false;
            track.id.clear();
            track.problems.clear();
        }
        track.runtime.startFresh();
        bool const heard = track.audible.load(std::memory_order_relaxed) &&
                           (!anySolo || track.solo.load(std::memory_order_relaxed));
        // The gains jump instead of ramping. With two tracks and only the second soloed, the first
        // lands on 0 and the second on its own left and right gains, provided it is audible.
        for (int side = 0; side < 2; ++side)
            track.stripRamps[side].jumpTo(heard ? track.outputGains[side].load(std::memory_order_relaxed)
                                                : 0.0f);
        track.stripRamps[2].jumpTo(track.inputGain.load(std::memory_order_relaxed));
        track.stripRamps[3].jumpTo(track.inputGain.load(std::memory_order_relaxed));
    }
    resetAudioSide();
    if (practice) practice->restart();
}

// Meters and taps

namespace {

template <typename Tracks>
Engine::Track* playingTrack(Tracks const& tracks, std::string_view trackId) {
    // Free slots have an empty id and are not active, so an empty trackId cannot match one. What
    // is returned is the slot, which another track may take over later; callers should look it up
    // again by id rather than keep the pointer.
    for (auto const& track : tracks)
        if (track->active.load() && !track->leaving && track->id == trackId) return track.get();
    return nullptr;
}

}  // namespace

// Null while the track is unknown, leaving or not yet active, so a track just added has no meter
// until its slot plays. The same holds for trackCpu() and tunerTap().
StereoMeter* Engine::trackMeter(std::string_view trackId, MeterPoint point) const {
    Track* track = playingTrack(tracks, trackId);
    if (track == nullptr) return nullptr;
    return point == MeterPoint::input ? &track->inputMeter : &track->outputMeter;
}

Engine::ProcessingTime* Engine::trackCpu(std::string_view trackId) const {
    Track* track = playingTrack(tracks, trackId);
    return track == nullptr ? nullptr : &track->cpu;
}

PitchTap* Engine::tunerTap(std::string_view trackId) const {
    Track* track = playingTrack(tracks, trackId);
    return track == nullptr ? nullptr : &track->pitchTap;
}

void Engine::unwatchMeters() {
    trackCpuWatch.store(false, std::memory_order_relaxed);
    engineInputMeter.unwatch();
    master.unwatch();
    // Visits free and leaving slots too. Those can no longer be found by id, so a meter watched
    // before its track was removed could not be switched off any other way.
    for (auto const& track : tracks) {
        track->inputMeter.unwatch();
        track->outputMeter.unwatch();
        track->pitchTap.stop();
        if (CompiledGraph const* newest = track->runtime.newestGraph())
            for (CompiledGraph::NodeInstance const& node : newest->nodes) node.instance->setTiming(false);
    }
}

// Edits

std::optional<Error> Engine::load(json session) {
    // Checked even without the validator: loading copies the session into its change.
    if (auto refused = session::sizeProblem(session)) return Error{"the document was not loaded: " + refused->message};
    return document.reset(std::move(session));
}

// An empty result means success. Undo and redo report when there is nothing to do, while the
// gesture kinds have no failure to report; beginning one uses only the label of the transaction.
std::optional<Error> Engine::dispatch(Intent const& intent) {
    switch (intent.kind) {
        case Intent::Kind::commit:
            // Applying copies each value into the document (and its inverse): too deep a
            // value is refused before that.
            if (auto refused = session::editProblem(document.root(), intent.transaction.operations)) return refused;
            return document.commit(intent.transaction);
        case Intent::Kind::undo:
            if (!document.undo()) return Error{"nothing to undo"};
            return std::nullopt;
        case Intent::Kind::redo:
            if (!document.redo()) return Error{"nothing to redo"};
            return std::nullopt;
        case Intent::Kind::beginGesture:
            document.beginGesture(intent.transaction.label);
            return std::nullopt;
        case Intent::Kind::endGesture:
            document.endGesture();
            return std::nullopt;
        case Intent::Kind::cancelGesture:
            document.cancelGesture();
            return std::nullopt;
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return Error{"unknown intent"};
}

// Tracks

void Engine::syncTracks(bool force) {
    // Works in two passes, releasing before claiming, but a released slot cannot be claimed at
    // once. With two slots in use and A replaced by C, A's slot turns leaving, C finds no room and
    // tracksFull is set; when update() frees the slot it calls this again and C moves in.
    json const& list = sessionTracks(document.root());
    std::set<std::string> ids;
    for (json const& entry : list) ids.insert(jsonRead::text(entry, "id"));
    for (auto const& track : tracks) {
        if (track->id.empty() || track->leaving || ids.contains(track->id)) continue;
        track->leaving = true;
        // Before prepare() there is no spec to compile for and nothing is playing; prepare() frees
        // such a slot itself.
        if (prepared) submitSilence(*track);
    }
    for (json const& entry : list) {
        std::string const id = jsonRead::text(entry, "id");
        Track* chosen = nullptr;
        bool isNew = false;
        // Leaving slots are skipped, so a track removed and added again under the same id gets a
        // new slot while the old one fades out.
        for (auto const& track : tracks)
            if (track->id == id && !track->leaving) {
                chosen = track.get();
                break;
            }
        if (chosen == nullptr) {
            for (auto const& track : tracks)
                if (track->id.empty() && !track->leaving) {
                    chosen = track.get();
                    isNew = true;
                    break;
                }
        }
        if (chosen == nullptr) {
            // Goes on instead of stopping, because later entries may already own a slot and still
            // need their strip brought up to date.
            tracksFull = true;
            continue;
        }
        chosen->id = id;
        // A track that keeps its slot keeps its graph as well, unless a rebuild is forced. Its
        // strip is synced each time, which needs no rebuild.
        if (isNew || force) chosen->stale = true;
        ChangeRouter::syncStrip(*chosen, entry);
    }
}

void Engine::submitSilence(Track& track) {
    // An empty rig compiles into a graph without the old track's nodes. The runtime fades over to
    // it, and update() frees the slot once that has settled.
    CompileResult silent = compileGraph(Rig{}, registry, spec, nullptr);
    track.runtime.submit(std::move(silent.graph));
}

void Engine::freeSlot(Track& track) {
    // The runtime is left untouched and still holds the silent graph, so the next track to take
    // the slot starts from silence.
    track.active.store(false);
    track.leaving = false;
    track.id.clear();
    track.problems.clear();
    track.rigProblems.clear();
    track.assetSlots.clear();
    track.instrumentAdded = false;
}

Engine::Track* Engine::trackAt(std::uint64_t position) const {
    // The position counts session tracks, not slots, and the two orders drift apart: after the
    // first of two tracks is removed, the other is at position 0 but still in the second slot.
    // Null also for a track that is waiting for a slot.
    json const& list = sessionTracks(document.root());
    if (position >= list.size()) return nullptr;
    std::string const id = jsonRead::text(list[position], "id");
    for (auto const& track : tracks)
        if (track->id == id && !track->leaving) return track.get();
    return nullptr;
}

std::span<std::string const> Engine::problems(std::string_view trackId) const {
    // The span looks into the slot's own list, so it must not be kept past the next tick or edit.
    for (auto const& track : tracks)
        if (track->id == trackId && !track->leaving) return track->problems;
    return {};
}

std::shared_ptr<ModuleInstance> Engine::instance(std::string_view trackId, std::string_view nodeId) const {
    for (auto const& track : tracks) {
        if (track->id != trackId || track->leaving) continue;
        // The newest graph may not have reached the audio thread yet. Using it means a change made
        // now lands on the instance about to play, not on one that is fading out.
        CompiledGraph const* newest = track->runtime.newestGraph();
        return newest != nullptr ? newest->instance(nodeId) : nullptr;
    }
    return nullptr;
}

json const* Engine::trackJson(std::string_view id) const {
    for (json const& entry : sessionTracks(document.root())) {
        json const* entryId = jsonRead::find(entry, "id");
        bool const text = entryId != nullptr && entryId->is_string();
        // An entry whose id is missing or not text matches only an empty id. The pointer leads
        // into the document and should not be held across an edit.
        if (text ? entryId->get_ref<std::string const&>() == id : id.empty()) return &entry;
    }
    return nullptr;
}

// Master and transport

void Engine::syncMaster() {
    session::MasterValues const read = session::readMaster(document.root());
    master.set(detail::levelGain(read.gainDb), read.mute, read.bypass, read.limiter);
    syncTransport();
}

void Engine::syncTransport() {
    // The settings are applied even without a practice part, when the pointer is null: syncDrums()
    // reads the drum pattern's path from them.
    practiceSettings.apply(session::readTransport(document.root()), practice.get());
}

ShownTransport Engine::transportShown() const noexcept {
    return ownClock.shown();
}

// Libraries, packs, assets and the log

bool Engine::isPress(std::string_view path) {
    // /tracks/N/rig/nodes/M/params/P
    std::vector<std::string> const parts = partsOf(path);
    if (parts.size() != 7 || parts[0] != "tracks" || parts[2] != "rig" || parts[3] != "nodes" ||
        parts[5] != "params")
        return false;
    // For /tracks/0/rig/nodes/1/params/x the cut leaves /tracks/0/rig/nodes/1, the node itself.
    // The shape check above has already made sure that /params is there.
    json const* node = document.find(std::string(path.substr(0, path.find("/params"))));
    if (node == nullptr) return false;
    json const* moduleMember = jsonRead::find(*node, "module");
    if (moduleMember == nullptr || !moduleMember->is_string()) return false;
    std::string const& module = moduleMember->get_ref<std::string const&>();
    // Finding a module's momentary parameters takes building an instance, so the answer is cached
    // by module name. An unknown module, or one whose factory gives nothing, is cached as an empty
    // set.
    auto cached = pressCache.find(module);
    if (cached == pressCache.end()) {
        std::set<std::string> presses;
        if (ModuleFactory const* factory = registry.find(module); factory != nullptr && factory->create) {
            if (std::unique_ptr<ModuleInstance> probe = factory->create())
                for (Param const* param : probe->params())
                    if (param->flags.momentary) presses.insert(std::string(param->id));
        }
        cached = pressCache.emplace(module, std::move(presses)).first;
    }
    return cached->second.contains(parts[6]);
}

void Engine::log(diag::Level level, std::string_view source, std::string_view message) const {
    if (options.logger) options.logger->log(level, source, message);
}

}  // namespace kv

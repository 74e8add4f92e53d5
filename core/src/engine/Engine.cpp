#include "kv/engine/Engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "DecibelGain.h"
#include "kv/assets/AssetKinds.h"
#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/document/Pointer.h"
#include "kv/engine/GraphCompiler.h"
#include "kv/engine/Rig.h"
#include "kv/presets/Preset.h"
#include "kv/scenes/Scenes.h"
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

/// A track, input or master level in dB as a linear gain: clamped to -144..60 dB, and
/// silence at or below -100 dB.
float levelGain(double db) {
    return detail::decibelGain(std::clamp(db, -144.0, 60.0));
}

void snap(GraphRuntime::Ramp& ramp, float value) noexcept {
    ramp.value = value;
    ramp.target = value;
    ramp.remaining = 0;
}

/// 20 ms in samples, halves away from zero; 0 for a rate that is not positive.
std::uint64_t stripRampFrames(double sampleRate) {
    return static_cast<std::uint64_t>(std::max(0.0, std::round(0.02 * sampleRate)));
}

/// The instrument node rebuild adds: its parameters are the numbers and booleans of
/// the instrument's "params"; anything else is passed over without a word.
RigNode instrumentNode(json const& instrument) {
    json params = json::object();
    for (auto const& [name, value] : jsonRead::object(instrument, "params").items())
        if (value.is_number() || value.is_boolean()) params[name] = value;
    json const* module = jsonRead::find(instrument, "module");
    json node = {{"id", Engine::instrumentNodeId},
                 {"module", module != nullptr && module->is_string() ? module->get<std::string>() : ""},
                 {"params", params}};
    std::vector<std::string> ignored;
    Rig read = rigFromJson(json{{"nodes", json::array({node})}}, ignored);
    return read.nodes.empty() ? RigNode{} : read.nodes.front();
}

}  // namespace

Engine::Track::Track() {
    for (GraphRuntime::Ramp& ramp : stripRamps) ramp.value = ramp.target = 1.0f;
}

// Construction and teardown

Engine::Engine(ModuleRegistry registry_, EngineOptions options_)
    : registry(std::move(registry_)),
      options(std::move(options_)),
      pool(std::max<std::uint64_t>(1, options.workers)),
      assetManager(AssetKinds::withBuiltIns(), options.locations, pool),
      libraries(options.makeLibraries ? options.makeLibraries(pool) : nullptr),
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
    tracks.reserve(options.maxTracks);
    for (std::uint64_t i = 0; i < options.maxTracks; ++i) tracks.push_back(std::make_unique<Track>());
    if (options.logger) options.logger->attach(audioEvents, "audio");
    subscription = document.subscribe([this](Change const& change) { onChange(change); });
    if (!options.packsFolder.empty()) reloadPacks();
    syncTracks(true);
    syncMaster();
}

Engine::~Engine() {
    if (options.logger) options.logger->detach(audioEvents);
    // The rest goes in reverse declaration order: the tracks (and with them every graph
    // and instance) before the document, the asset manager before the pool, which waits
    // for its running jobs.
}

// Preparing and the tick

void Engine::prepare(double sampleRate, std::uint64_t maxBlockFrames, std::uint64_t inputs,
                     std::uint64_t outputs) {
    spec = {sampleRate, std::max<std::uint64_t>(1, maxBlockFrames), 2, 2};
    hostInputs = inputs;
    hostOutputs = outputs;
    std::uint64_t const rampFrames = stripRampFrames(sampleRate);
    for (auto const& track : tracks) {
        track->runtime.prepare(spec);
        track->pitchTap.prepare(sampleRate);
        track->inputBuffer.setSize(2, spec.maxBlockFrames);
        track->outputBuffer.setSize(2, spec.maxBlockFrames);
        for (GraphRuntime::Ramp& ramp : track->stripRamps) ramp.length = rampFrames;
        // Tracks fade in from silence; the input side starts at its gain.
        snap(track->stripRamps[0], 0.0f);
        snap(track->stripRamps[1], 0.0f);
        snap(track->stripRamps[2], track->inputGain.load(std::memory_order_relaxed));
        snap(track->stripRamps[3], track->inputGain.load(std::memory_order_relaxed));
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
        tracksFull = false;
        syncTracks(false);
    }
    masterRamp.length = rampFrames;
    snap(masterRamp, masterGain.load(std::memory_order_relaxed));
    bypassRamp.length = rampFrames;
    snap(bypassRamp, masterBypass.load(std::memory_order_relaxed) ? 1.0f : 0.0f);
    tunerRamp.length = rampFrames;
    limiter.prepare(sampleRate);
    dry.setSize(std::max<std::uint64_t>(1, hostOutputs), spec.maxBlockFrames);
    reamp.setSize(std::max<std::uint64_t>(1, hostInputs), spec.maxBlockFrames);
    tap.prepare(sampleRate, hostInputs);
    resetAudioSide();
    if (practice) practice->prepare(sampleRate, hostInputs);
    prepared = true;
    log(diag::Level::info, "engine",
        "prepared: " + std::to_string(static_cast<std::int64_t>(std::llround(sampleRate))) +
            " Hz, blocks up to " + std::to_string(spec.maxBlockFrames) + ", " + std::to_string(hostInputs) +
            " in, " + std::to_string(hostOutputs) + " out");
    update();
    preloadNext();
}

void Engine::update() {
    if (options.packRescanSeconds > 0.0 && !options.packsFolder.empty() && options.packSource) {
        auto const now = std::chrono::steady_clock::now();
        if (now - lastPackCheck >= std::chrono::duration<double>(options.packRescanSeconds)) {
            lastPackCheck = now;
            if (options.packSource->fingerprint(options.packsFolder) != packFingerprint) reloadPacks();
        }
    }
    updateMidi();
    if (practice) practice->collect();
    for (auto const& slot : tracks) {
        Track& track = *slot;
        track.runtime.collect();
        // A leaving slot is freed only once the silent graph it was given has been taken
        // and has faded in, with no tail running: freeing it earlier would let a track
        // that reuses the slot start through the old rig, and cut the old one off.
        if (track.leaving && !track.runtime.hasWaitingGraph() &&
            track.runtime.isSettledOn(track.runtime.newestGraph())) {
            freeSlot(track);
            if (tracksFull) {
                tracksFull = false;
                syncTracks(false);
            }
        }
        if (prepared && track.stale && !track.leaving) {
            if (json const* found = trackJson(track.id)) rebuild(track, *found);
        }
        if (prepared && !track.leaving && !track.id.empty()) syncAssets(track);
    }
    syncDrums();
    level();
    updateMaps();
}

void Engine::waitForAssets() {
    update();
    pool.waitIdle();
    update();
}

void Engine::startFresh() {
    waitForAssets();
    bool anySolo = false;
    for (auto const& track : tracks)
        anySolo = anySolo || (track->active.load() && track->solo.load(std::memory_order_relaxed));
    for (auto const& slot : tracks) {
        Track& track = *slot;
        if (CompiledGraph const* newest = track.runtime.newestGraph()) {
            for (CompiledGraph::NodeInstance const& node : newest->nodes) {
                node.instance->finishAssets();
                node.instance->takeAssetsNow();
            }
        }
        if (track.leaving) {
            track.active.store(false);
            track.leaving = false;
            track.id.clear();
            track.problems.clear();
        }
        track.runtime.startFresh();
        bool const heard = track.audible.load(std::memory_order_relaxed) &&
                           (!anySolo || track.solo.load(std::memory_order_relaxed));
        for (int side = 0; side < 2; ++side)
            snap(track.stripRamps[side],
                 heard ? track.outputGains[side].load(std::memory_order_relaxed) : 0.0f);
        snap(track.stripRamps[2], track.inputGain.load(std::memory_order_relaxed));
        snap(track.stripRamps[3], track.inputGain.load(std::memory_order_relaxed));
    }
    snap(masterRamp, masterGain.load(std::memory_order_relaxed));
    snap(bypassRamp, masterBypass.load(std::memory_order_relaxed) ? 1.0f : 0.0f);
    resetAudioSide();
    if (practice) practice->restart();
}

// Meters and taps

namespace {

template <typename Tracks>
Engine::Track* playingTrack(Tracks const& tracks, std::string_view trackId) {
    for (auto const& track : tracks)
        if (track->active.load() && !track->leaving && track->id == trackId) return track.get();
    return nullptr;
}

}  // namespace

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
    engineOutputMeter.unwatch();
    master.watched.store(false, std::memory_order_relaxed);
    for (auto const& track : tracks) {
        track->inputMeter.unwatch();
        track->outputMeter.unwatch();
        track->pitchTap.stop();
        if (CompiledGraph const* newest = track->runtime.newestGraph())
            for (CompiledGraph::NodeInstance const& node : newest->nodes) node.instance->setTiming(false);
    }
}

void Engine::preloadNext() {
    std::vector<std::shared_ptr<AssetLoad>> loads;
    if (libraries && prepared) {
        if (std::optional<std::string> const next = libraries->nextStepPreset())
            for (AssetRef const& ref : libraries->presetAssets(*next))
                loads.push_back(assetManager.load(ref, spec.sampleRate));
    }
    stepPreloads = std::move(loads);  // releases the loads kept before
}

// Edits

std::optional<Error> Engine::load(json session) {
    return document.reset(std::move(session));
}

std::optional<Error> Engine::dispatch(Intent const& intent) {
    switch (intent.kind) {
        case Intent::Kind::commit:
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
    return Error{"unknown intent"};
}

// Tracks

void Engine::syncTracks(bool force) {
    json const& list = sessionTracks(document.root());
    std::set<std::string> ids;
    for (json const& entry : list) ids.insert(jsonRead::text(entry, "id"));
    for (auto const& track : tracks) {
        if (track->id.empty() || track->leaving || ids.contains(track->id)) continue;
        track->leaving = true;
        if (prepared) submitSilence(*track);
    }
    for (json const& entry : list) {
        std::string const id = jsonRead::text(entry, "id");
        Track* chosen = nullptr;
        bool isNew = false;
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
            tracksFull = true;
            continue;
        }
        chosen->id = id;
        if (isNew || force) chosen->stale = true;
        syncStrip(*chosen, entry);
    }
}

void Engine::submitSilence(Track& track) {
    CompileResult silent = compileGraph(Rig{}, registry, spec, nullptr);
    track.runtime.submit(std::move(silent.graph));
}

void Engine::freeSlot(Track& track) {
    track.active.store(false);
    track.leaving = false;
    track.id.clear();
    track.problems.clear();
    track.rigProblems.clear();
    track.assetSlots.clear();
    track.instrumentAdded = false;
}

Engine::Track* Engine::trackAt(std::uint64_t position) const {
    json const& list = sessionTracks(document.root());
    if (position >= list.size()) return nullptr;
    std::string const id = jsonRead::text(list[position], "id");
    for (auto const& track : tracks)
        if (track->id == id && !track->leaving) return track.get();
    return nullptr;
}

std::span<std::string const> Engine::problems(std::string_view trackId) const {
    for (auto const& track : tracks)
        if (track->id == trackId && !track->leaving) return track->problems;
    return {};
}

std::shared_ptr<ModuleInstance> Engine::instance(std::string_view trackId, std::string_view nodeId) const {
    for (auto const& track : tracks) {
        if (track->id != trackId || track->leaving) continue;
        CompiledGraph const* newest = track->runtime.newestGraph();
        return newest != nullptr ? newest->instance(nodeId) : nullptr;
    }
    return nullptr;
}

void Engine::syncStrip(Track& track, json const& entry) {
    constexpr auto relaxed = std::memory_order_relaxed;
    session::TrackStrip const strip = session::readTrackStrip(entry);
    float const g = levelGain(static_cast<double>(strip.gainDb) + strip.autoLevelDb);
    track.outputGains[0].store(std::min(1.0f, 1.0f - strip.pan) * g, relaxed);
    track.outputGains[1].store(std::min(1.0f, 1.0f + strip.pan) * g, relaxed);
    track.audible.store(!strip.mute, relaxed);
    track.solo.store(strip.solo, relaxed);
    track.inputGain.store(levelGain(strip.inputGainDb), relaxed);
    track.inputChannels[0].store(strip.inputChannels[0], relaxed);
    track.inputChannels[1].store(strip.inputChannels[1], relaxed);
    track.instrumentInput.store(strip.instrument, relaxed);
    track.midiChannel.store(strip.midiChannel, relaxed);
}

void Engine::logProblems(Track const& track, std::vector<std::string> const& previous) const {
    if (!options.logger || track.problems == previous) return;
    if (track.problems.empty()) {
        log(diag::Level::info, "engine", "track " + track.id + ": no more problems");
        return;
    }
    std::string line = "track " + track.id + ":";
    for (std::string const& problem : track.problems) line += " " + problem + ";";
    line.pop_back();
    log(diag::Level::warning, "engine", line);
}

void Engine::setProblems(Track& track) {
    std::vector<std::string> previous = std::move(track.problems);
    track.problems = track.rigProblems;
    for (AssetSlotState const& state : track.assetSlots)
        if (!state.message.empty()) track.problems.push_back(state.message);
    logProblems(track, previous);
}

// Rebuild and assets

json const* Engine::trackJson(std::string_view id) const {
    for (json const& entry : sessionTracks(document.root())) {
        json const* entryId = jsonRead::find(entry, "id");
        bool const text = entryId != nullptr && entryId->is_string();
        if (text ? entryId->get_ref<std::string const&>() == id : id.empty()) return &entry;
    }
    return nullptr;
}

void Engine::rebuild(Track& track, json const& entry) {
    track.stale = false;
    track.rigProblems.clear();
    json const* rigMember = jsonRead::find(entry, "rig");
    json const rigJson = rigMember != nullptr && rigMember->is_object() ? *rigMember : json::object();
    Rig rig = rigFromJson(scenes::effectiveRig(rigJson, scenes::activeOf(entry)), track.rigProblems);

    bool added = false;
    if (json const* instrument = session::instrumentOf(entry)) {
        if (rig.find(instrumentNodeId) != nullptr) {
            track.rigProblems.push_back(
                "node id '" + std::string(instrumentNodeId) +
                "' is kept for the track's instrument; the instrument is not playing");
        } else {
            rig.nodes.push_back(instrumentNode(*instrument));
            // The instrument feeds what the track's audio input fed.
            for (RigConnection& connection : rig.connections) {
                if (connection.from != rigInput) continue;
                connection.from = instrumentNodeId;
                connection.fromPort = 0;
            }
            added = true;
        }
    }

    CompileResult result = compileGraph(rig, registry, spec, track.runtime.newestGraph());
    track.rigProblems.insert(track.rigProblems.end(), std::make_move_iterator(result.problems.begin()),
                             std::make_move_iterator(result.problems.end()));
    setProblems(track);
    ++rebuildCount;
    if (result.graph) {
        if (track.runtime.submit(result.graph)) track.instrumentAdded = added;
        mapsDirty = true;
    }
    track.active.store(true);
}

std::string Engine::assetKindFor(AssetSlot const& slot, std::string_view path) const {
    std::string extension;
    std::size_t const dot = path.rfind('.');
    std::size_t const slash = path.find_last_of("/\\");
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        extension = std::string(path.substr(dot));
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (std::string_view kindId : slot.kinds) {
        AssetKind const* kind = assetManager.kinds().find(kindId);
        if (kind != nullptr && !extension.empty() &&
            std::find(kind->extensions.begin(), kind->extensions.end(), extension) != kind->extensions.end())
            return std::string(kindId);
    }
    return slot.kinds.empty() ? std::string() : std::string(slot.kinds.front());
}

void Engine::syncAssets(Track& track) {
    CompiledGraph const* graph = track.runtime.newestGraph();
    json const* entry = trackJson(track.id);
    if (graph == nullptr || entry == nullptr) return;
    // The rig without its scene: scenes carry no assets.
    json const& sessionNodes = jsonRead::array(jsonRead::object(*entry, "rig"), "nodes");
    double const rate = spec.sampleRate;

    std::vector<AssetSlotState> next;
    for (CompiledGraph::NodeInstance const& node : graph->nodes) {
        ModuleInstance& instance = *node.instance;
        std::span<AssetSlot const> const slots = instance.info().slots;
        if (slots.empty()) {
            instance.collectAssets();
            continue;
        }
        json const* assets = nullptr;
        if (node.id == instrumentNodeId && track.instrumentAdded) {
            // Only the node that rebuild added plays the instrument's assets; a rig node
            // that carries the same id keeps its own.
            if (json const* instrument = session::instrumentOf(*entry))
                assets = &jsonRead::object(*instrument, "assets");
        } else {
            for (json const& sessionNode : sessionNodes)
                if (jsonRead::isText(jsonRead::find(sessionNode, "id"), node.id)) {
                    assets = &jsonRead::object(sessionNode, "assets");
                    break;
                }
        }

        for (std::uint64_t i = 0; i < slots.size(); ++i) {
            AssetSlot const& slot = slots[i];
            std::string wanted(slot.defaultPath);
            if (json const* member = assets != nullptr ? jsonRead::find(*assets, slot.id) : nullptr;
                member != nullptr && member->is_string() && !member->get_ref<std::string const&>().empty())
                wanted = member->get<std::string>();

            AssetSlotState state;
            std::shared_ptr<AssetLoad> interim;
            auto const same =
                std::find_if(track.assetSlots.begin(), track.assetSlots.end(), [&](auto const& s) {
                    return s.nodeId == node.id && s.moduleId == node.module && s.slotIndex == i;
                });
            if (same != track.assetSlots.end()) {
                state = *same;
            } else {
                // A ready asset of an accepted kind bridges the gap while the new load runs.
                for (AssetSlotState const& other : track.assetSlots) {
                    if (other.nodeId != node.id || other.slotIndex != i || !other.load) continue;
                    if (other.load->state() != AssetStatus::ready || other.sampleRate != rate) continue;
                    if (std::find(slot.kinds.begin(), slot.kinds.end(), other.kind) == slot.kinds.end())
                        continue;
                    interim = other.load;
                    break;
                }
            }
            state.nodeId = node.id;
            state.moduleId = node.module;
            state.slotIndex = i;
            if (state.path != wanted || state.sampleRate != rate) {
                state.path = wanted;
                state.sampleRate = rate;
                state.handed = false;
                state.message.clear();
                state.load.reset();
                state.kind = wanted.empty() ? std::string() : assetKindFor(slot, wanted);
                if (!wanted.empty()) state.load = assetManager.load(AssetRef{state.kind, wanted, {}}, rate);
            }
            if (state.instance.lock() != node.instance) state.handed = false;
            bool const loading = state.load && state.load->state() == AssetStatus::loading;
            if (!state.handed && interim && loading) instance.setAsset(i, interim->asset);
            if (!state.handed && !loading) {
                bool const ready = state.load && state.load->state() == AssetStatus::ready;
                instance.setAsset(i, ready ? state.load->asset : nullptr);
                state.handed = true;
                state.instance = node.instance;
                if (!state.load || ready)
                    state.message.clear();
                else
                    state.message =
                        "node '" + node.id + "', " + std::string(slot.name) + ": " + state.load->message;
            }
            next.push_back(std::move(state));
        }
        instance.collectAssets();
    }
    track.assetSlots = std::move(next);
    setProblems(track);
}

// Master and transport

namespace {

float decibelsToGain(double db) {
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

}  // namespace

void Engine::syncMaster() {
    session::MasterValues const read = session::readMaster(document.root());
    masterMute.store(read.mute, std::memory_order_relaxed);
    masterBypass.store(read.bypass, std::memory_order_relaxed);
    masterGain.store(read.mute ? 0.0f : levelGain(read.gainDb), std::memory_order_relaxed);
    limiterOn.store(read.limiter, std::memory_order_relaxed);
    syncTransport();
}

void Engine::syncTransport() {
    session::TransportValues const read = session::readTransport(document.root());
    constexpr auto relaxed = std::memory_order_relaxed;

    musicClock.tempo.store(read.tempo, relaxed);
    musicClock.numerator.store(read.numerator, relaxed);
    musicClock.denominator.store(read.denominator, relaxed);

    metronomeSettings.on.store(read.metronome.on, relaxed);
    metronomeSettings.volume.store(decibelsToGain(read.metronome.volumeDb), relaxed);
    metronomeSettings.subdivision.store(read.metronome.subdivision, relaxed);
    metronomeSettings.accent.store(read.metronome.accent, relaxed);

    drumSettings.on.store(read.drums.on, relaxed);
    drumSettings.volume.store(decibelsToGain(read.drums.volumeDb), relaxed);
    drumSettings.fill.store(read.drums.fill, relaxed);
    drumSettings.kit.store(read.drums.kit, relaxed);
    for (std::size_t i = 0; i < read.drums.levelsDb.size(); ++i) {
        float const db = read.drums.levelsDb[i];
        drumSettings.levels[i].store(db <= -60.0f ? 0.0f : decibelsToGain(db), relaxed);
    }
    drumPatternPath = read.drums.pattern;

    SpeedTrainerSettings const settings{.on = read.trainer.on,
                                        .speedMode = read.trainer.speedMode,
                                        .start = read.trainer.start,
                                        .target = read.trainer.target,
                                        .step = read.trainer.step,
                                        .every = read.trainer.every,
                                        .climb = read.trainer.climb,
                                        .back = read.trainer.back};
    trainerSettings = settings;
    if (practice) practice->setTrainer(settings);

    // The clock starts (with its count-in) and stops only when the running state
    // changes, so a new count-in takes effect at the next start.
    bool const running = read.metronome.on || read.drums.on;
    if (running != lastRunning) {
        musicClock.countInBars.store(read.metronome.countInBars, relaxed);
        musicClock.running.store(running, relaxed);
    }
    lastRunning = running;
}

ShownTransport Engine::transportShown() const noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    return {shownTransport.tempo.load(relaxed), shownTransport.beatPosition.load(relaxed),
            shownTransport.numerator.load(relaxed), shownTransport.denominator.load(relaxed),
            shownTransport.playing.load(relaxed)};
}

// Libraries, packs, assets and the log

bool Engine::isPress(std::string_view path) {
    // /tracks/N/rig/nodes/M/params/P
    std::vector<std::string> const parts = partsOf(path);
    if (parts.size() != 7 || parts[0] != "tracks" || parts[2] != "rig" || parts[3] != "nodes" ||
        parts[5] != "params")
        return false;
    json const* node = document.find(std::string(path.substr(0, path.find("/params"))));
    if (node == nullptr) return false;
    json const* moduleMember = jsonRead::find(*node, "module");
    if (moduleMember == nullptr || !moduleMember->is_string()) return false;
    std::string const& module = moduleMember->get_ref<std::string const&>();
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

std::optional<preset::AssetIdentity> Engine::assetIdentity(std::string_view path) const {
    for (std::filesystem::path const& candidate : assetManager.locations().candidates(path)) {
        std::ifstream file(candidate, std::ios::binary);
        if (!file.is_open()) continue;
        std::uint64_t hash = 14695981039346656037ull;
        std::uint64_t size = 0;
        char buffer[65536];
        while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
            for (std::streamsize i = 0; i < file.gcount(); ++i) {
                hash ^= static_cast<unsigned char>(buffer[i]);
                hash *= 1099511628211ull;
            }
            size += static_cast<std::uint64_t>(file.gcount());
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        return preset::AssetIdentity{hex, size};
    }
    return std::nullopt;
}

void Engine::reloadPacks() {
    if (!options.packSource || options.packsFolder.empty()) return;
    bool const first = packsRevision == 0;
    packFingerprint = options.packSource->fingerprint(options.packsFolder);
    lastPackCheck = std::chrono::steady_clock::now();
    PackSource::Scan scan = options.packSource->scan(options.packsFolder);
    packs = std::move(scan.packs);
    packProblems = std::move(scan.problems);
    registry.removePackModules();
    for (ModuleFactory& factory : scan.modules) (void)registry.add(std::move(factory));
    if (options.nativeModules)
        for (ModuleFactory& factory : scan.nativeModules) (void)registry.add(std::move(factory));
    pressCache.clear();
    for (auto const& track : tracks)
        if (!track->id.empty() && !track->leaving) track->stale = true;
    ++packsRevision;
    if (!first && libraries) libraries->refresh(assetManager.locations());
}

void Engine::log(diag::Level level, std::string_view source, std::string_view message) const {
    if (options.logger) options.logger->log(level, source, message);
}

}  // namespace kv

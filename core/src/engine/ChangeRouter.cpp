// Change routing: each document change costs the least work that brings the running
// engine in line with it, and the work itself: rebuilds, value passes, strip copies and
// asset syncs.

#include "kv/engine/ChangeRouter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LevelGain.h"
#include "kv/automation/Automation.h"
#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/document/Pointer.h"
#include "kv/engine/Engine.h"
#include "kv/engine/GraphCompiler.h"
#include "kv/engine/GraphWarmup.h"
#include "kv/engine/Rig.h"
#include "kv/scenes/Scenes.h"
#include "kv/session/TrackEdits.h"
#include "kv/session/TrackStrip.h"

namespace kv {

namespace {

using Parts = std::vector<std::string>;

/// A track or node index: decimal digits alone, at most 9 of them.
std::optional<std::uint64_t> indexOf(std::string const& token) {
    if (token.empty() || token.size() > 9) return std::nullopt;
    std::uint64_t value = 0;
    for (char const c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

/// Sets a parameter from its session value: a number (as a float), a boolean (1 or
/// 0), else (and without one) the default; snapped and clamped. A fixed parameter, and
/// a NaN default, change nothing.
void setFromValue(Param& param, json const* member) {
    float v = param.defaultValue;
    if (member != nullptr && member->is_number()) {
        constexpr double largest = std::numeric_limits<float>::max();
        double const d = member->get<double>();
        v = std::isnan(d) ? param.defaultValue : static_cast<float>(std::clamp(d, -largest, largest));
    } else if (member != nullptr && member->is_boolean()) {
        v = member->get<bool>() ? 1.0f : 0.0f;
    }
    if (std::isnan(v) || param.fixed) return;
    param.setValue(v);  // snaps to the step, clamps, and counts a momentary press
}

/// The value an applied operation left at its path: a set's or insert's own value,
/// nothing after a remove, and for a move the value now at its destination.
json const* valueOf(Operation const& operation, Document const& document) {
    switch (operation.op) {
        case Operation::Kind::set:
        case Operation::Kind::insert:
            return &operation.value;
        case Operation::Kind::remove:
            return nullptr;
        case Operation::Kind::move:
            return document.find(operation.path);
    }
    return nullptr;
}

/// The active scene's value for one node's parameter (under "params") or its bypass
/// (key "bypass", no name): what plays in place of the node's own value; null when the
/// scene leaves it alone. Mirrors how scenes lay themselves over a node.
json const* sceneValue(json const& rig, std::optional<std::size_t> scene, std::string const& nodeId,
                       std::string_view key, std::string const* param) {
    if (!scene) return nullptr;
    json const& list = jsonRead::array(rig, "scenes");
    if (*scene >= list.size() || !list[*scene].is_object()) return nullptr;
    json const* entry = jsonRead::find(jsonRead::object(list[*scene], key), nodeId);
    if (entry == nullptr) return nullptr;
    if (param == nullptr) return entry->is_boolean() ? entry : nullptr;
    if (!entry->is_object()) return nullptr;
    json const* value = jsonRead::find(*entry, *param);
    return value != nullptr && (value->is_number() || value->is_boolean()) ? value : nullptr;
}

/// A path to one value of a scene: tracks/N/rig/scenes/S/params/node/param or
/// tracks/N/rig/scenes/S/bypass/node. Such a value changes one parameter at most.
bool isSceneValue(std::vector<std::string> const& parts) {
    return parts.size() >= 7 && parts[2] == "rig" && parts[3] == "scenes" &&
           ((parts.size() == 8 && parts[5] == "params") || (parts.size() == 7 && parts[5] == "bypass"));
}

/// The node of the list whose "id" is `id`; null when there is none.
json const* nodeWithId(json const& nodes, std::string const& id) {
    for (json const& node : nodes)
        if (node.is_object() && jsonRead::text(node, "id") == id) return &node;
    return nullptr;
}

/// One operation with its path and source parsed, once for the whole routing.
struct Routed {
    Operation const& operation;
    std::vector<std::string> path;
    std::vector<std::string> from;
};

json const& tracksOf(json const& root) {
    return jsonRead::array(root, "tracks");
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

void ChangeRouter::syncStrip(EngineTrack& track, json const& entry) {
    constexpr auto relaxed = std::memory_order_relaxed;
    session::TrackStrip const strip = session::readTrackStrip(entry);
    float const g = detail::levelGain(static_cast<double>(strip.gainDb) + strip.autoLevelDb);
    track.outputGains[0].store(std::min(1.0f, 1.0f - strip.pan) * g, relaxed);
    track.outputGains[1].store(std::min(1.0f, 1.0f + strip.pan) * g, relaxed);
    track.audible.store(!strip.mute, relaxed);
    track.solo.store(strip.solo, relaxed);
    track.inputGain.store(detail::levelGain(strip.inputGainDb), relaxed);
    track.inputChannels[0].store(strip.inputChannels[0], relaxed);
    track.inputChannels[1].store(strip.inputChannels[1], relaxed);
    track.instrumentInput.store(strip.instrument, relaxed);
    track.midiChannel.store(strip.midiChannel, relaxed);
}

void ChangeRouter::logProblems(EngineTrack const& track, std::vector<std::string> const& previous) const {
    if (!lent.options.logger || track.problems == previous) return;
    if (track.problems.empty()) {
        engine.log(diag::Level::info, "engine", "track " + track.id + ": no more problems");
        return;
    }
    std::string line = "track " + track.id + ":";
    for (std::string const& problem : track.problems) line += " " + problem + ";";
    line.pop_back();
    engine.log(diag::Level::warning, "engine", line);
}

void ChangeRouter::setProblems(EngineTrack& track) {
    std::vector<std::string> previous = std::move(track.problems);
    track.problems = track.rigProblems;
    for (EngineAssetSlot const& state : track.assetSlots)
        if (!state.message.empty()) track.problems.push_back(state.message);
    logProblems(track, previous);
}

void ChangeRouter::rebuild(EngineTrack& track, json const& entry) {
    track.stale = false;
    track.rigProblems.clear();
    json const* rigMember = jsonRead::find(entry, "rig");
    json const rigJson = rigMember != nullptr && rigMember->is_object() ? *rigMember : json::object();
    Rig rig = rigFromJson(scenes::effectiveRig(rigJson, scenes::activeOf(entry)), track.rigProblems);

    bool added = false;
    if (json const* instrument = session::instrumentOf(entry)) {
        if (rig.find(Engine::instrumentNodeId) != nullptr) {
            track.rigProblems.push_back(
                "node id '" + std::string(Engine::instrumentNodeId) +
                "' is kept for the track's instrument; the instrument is not playing");
        } else {
            rig.nodes.push_back(instrumentNode(*instrument));
            // The instrument feeds what the track's audio input fed.
            for (RigConnection& connection : rig.connections) {
                if (connection.from != rigInput) continue;
                connection.from = Engine::instrumentNodeId;
                connection.fromPort = 0;
            }
            added = true;
        }
    }

    CompileResult result = compileGraph(rig, engine.modules(), engine.processSpec(), track.runtime.newestGraph());
    track.rigProblems.insert(track.rigProblems.end(), std::make_move_iterator(result.problems.begin()),
                             std::make_move_iterator(result.problems.end()));
    setProblems(track);
    ++rebuildCount;
    if (result.graph) {
        // A rig replacing one that plays is crossfaded: it joins running, not cold.
        if (track.runtime.newestGraph() != nullptr) warmUp(*result.graph, track.runtime);
        if (track.runtime.submit(result.graph)) track.instrumentAdded = added;
        lent.bindings.markMapsStale();
    }
    track.active.store(true);
}

void setFromJson(Param& param, json const& params) {
    setFromValue(param, params.is_object() ? jsonRead::find(params, param.id) : nullptr);
}

void ChangeRouter::syncValues(EngineTrack& track, json const& entry) {
    CompiledGraph const* newest = track.runtime.newestGraph();
    if (newest == nullptr) return;
    json const* rigMember = jsonRead::find(entry, "rig");
    json const rig = rigMember != nullptr && rigMember->is_object() ? *rigMember : json::object();
    json const* nodes = jsonRead::find(rig, "nodes");
    if (nodes == nullptr || !nodes->is_array()) return;
    std::optional<std::size_t> const scene = scenes::activeOf(entry);
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        json const node = scenes::effectiveNode(rig, scene, i);
        std::shared_ptr<ModuleInstance> const live = newest->instance(jsonRead::text(node, "id"));
        if (!live) continue;
        json const* paramsMember = node.is_object() ? jsonRead::find(node, "params") : nullptr;
        json const params =
            paramsMember != nullptr && paramsMember->is_object() ? *paramsMember : json::object();
        json const* bypass = node.is_object() ? jsonRead::find(node, "bypass") : nullptr;
        bool assetsChanged = false;
        for (Param* param : live->params()) {
            float const before = param->get();
            if (param == &live->bypassParam())
                param->setValue(bypass != nullptr && bypass->is_boolean() && bypass->get<bool>() ? 1.0f
                                                                                                 : 0.0f);
            else
                setFromJson(*param, params);
            assetsChanged = assetsChanged || (param->flags.shapesAssets && param->get() != before);
        }
        if (assetsChanged) live->refreshAssets();
    }
}

void ChangeRouter::route(Change const& change) {
    json const& root = engine.session().root();
    json const& sessionList = tracksOf(root);
    // A host or MIDI write-back carries values the audio thread already plays.
    bool const writtenBack = change.origin != ChangeOrigin::edit;
    std::vector<Routed> routed;
    routed.reserve(change.operations.size());
    for (Operation const& operation : change.operations)
        routed.push_back({operation, partsOf(operation.path),
                          operation.from.empty() ? Parts{} : partsOf(operation.from)});

    // Step 1: rig replacements of a track ask for a new level measurement.
    if (lent.options.measureLevel && change.source != ChangeSource::load && !writtenBack) {
        for (auto const& [operation, parts, from] : routed) {
            if (parts.size() <= 2 || parts[0] != "tracks" || parts[2] != "rig") continue;
            std::optional<std::uint64_t> const n = indexOf(parts[1]);
            if (!n || *n >= sessionList.size()) continue;
            bool const wanted =
                parts.size() == 3 ||
                (parts.size() == 5 && parts[3] == "nodes" && operation.op == Operation::Kind::set) ||
                (parts.size() == 6 && parts[3] == "nodes" && parts[5] == "module");
            if (wanted) lent.levelRequests.insert(jsonRead::text(sessionList[*n], "id"));
        }
    }

    // Step 2: classification.
    std::set<EngineTrack*> touchedTracks;
    std::set<EngineTrack*> staleTracks;
    std::set<EngineTrack*> stripTracks;
    std::set<EngineTrack*> valueTracks;
    bool structureChanged = false;
    bool rebuildAll = false;
    bool masterChanged = false;
    bool macrosTouched = false;
    bool automationChanged = false;
    auto classify = [&](Parts const& parts, Operation::Kind op) {
        if (parts.empty()) {
            structureChanged = rebuildAll = masterChanged = true;
            return;
        }
        std::string const& head = parts[0];
        if (head == "master" || head == "transport") {
            masterChanged = true;
        } else if (head == "mappings") {
            lent.bindings.markMapsStale();
        } else if (head == "automation") {
            macrosTouched = true;
            bool const loneMacroValue = parts.size() == 4 && parts[1] == "macros" && parts[3] == "value";
            if (!loneMacroValue) automationChanged = true;
        } else if (head == "tracks" && parts.size() < 3) {
            structureChanged = true;
            if (parts.size() == 1 || op == Operation::Kind::set) rebuildAll = true;
        } else if (head == "tracks" && parts.size() == 3 && parts[2] == "id") {
            structureChanged = rebuildAll = true;
        } else if (head == "tracks") {
            std::optional<std::uint64_t> const n = indexOf(parts[1]);
            EngineTrack* track = n ? engine.trackAt(*n) : nullptr;
            if (track == nullptr) return;
            touchedTracks.insert(track);
            std::string const& field = parts[2];
            std::size_t const size = parts.size();
            if (field == "rig") {
                bool const nodes = size > 3 && parts[3] == "nodes";
                if (size > 3 && parts[3] == "scenes") {
                    // One value of a scene is written live below; anything larger, and a move
                    // (whose source changes too), resyncs the track.
                    if (!isSceneValue(parts) || op == Operation::Kind::move) valueTracks.insert(track);
                } else if (nodes &&
                           ((size == 6 && parts[5] == "bypass") || (size == 7 && parts[5] == "params") ||
                            (size >= 6 && parts[5] == "assets"))) {
                    // Written live below, or picked up by the next asset sync.
                } else {
                    staleTracks.insert(track);
                }
            } else if (field == "scene") {
                valueTracks.insert(track);
            } else if (field == "input") {
                bool const instrument = size > 3 && parts[3] == "instrument";
                if (size == 3) {
                    staleTracks.insert(track);
                } else if (instrument &&
                           ((size == 6 && parts[4] == "params") || (size >= 5 && parts[4] == "assets"))) {
                    // A live instrument parameter write below, or the next asset sync.
                } else if (instrument || parts[3] == "source") {
                    staleTracks.insert(track);
                }
                stripTracks.insert(track);
            } else if (field == "pan" || field == "gain" || field == "mute" || field == "solo" ||
                       field == "autoLevel") {
                stripTracks.insert(track);
            }
        }
    };
    for (Routed const& each : routed) {
        classify(each.path, each.operation.op);
        if (!each.operation.from.empty()) classify(each.from, each.operation.op);
    }

    auto withJson = [this](EngineTrack& track, auto&& action) {
        if (json const* entry = engine.trackJson(track.id)) action(*entry);
    };

    // Step 3: a structural change matches every track again and ends here.
    if (structureChanged) {
        for (EngineTrack* track : touchedTracks) track->stale = true;
        lent.syncTracks(rebuildAll);
        lent.syncMaster();
        lent.bindings.markMapsStale();
        lent.bindings.showHostValues();
        return;
    }
    if (macrosTouched) {
        if (automationChanged) lent.bindings.markMapsStale();
        if (!writtenBack)
            for (std::size_t i = 0; i < automation::maxMacros; ++i) {
                float const wanted = automation::macroValueOf(root, i);
                float const shown = lent.bindings.hostParameters().value(HostParameters::firstMacro + i);
                if (wanted != shown || std::isnan(wanted) || std::isnan(shown))
                    lent.bindings.markMacroPending(i);
            }
    }
    if (masterChanged) lent.syncMaster();
    if (writtenBack) {
        // The audio thread already applies these values through its own maps.
        for (EngineTrack* track : stripTracks)
            withJson(*track, [&](json const& entry) { syncStrip(*track, entry); });
        lent.bindings.showHostValues();
        return;
    }
    for (EngineTrack* track : staleTracks) track->stale = true;
    for (EngineTrack* track : stripTracks) withJson(*track, [&](json const& entry) { syncStrip(*track, entry); });
    for (EngineTrack* track : valueTracks)
        if (!staleTracks.contains(track))
            withJson(*track, [&](json const& entry) { syncValues(*track, entry); });

    // Step 4: single parameters and bypass switches go straight to the live instance,
    // with the value the operation left there (unless the active scene overrides it).
    for (auto const& [operation, parts, from] : routed) {
        if (parts.size() < 6 || parts[0] != "tracks") continue;
        std::optional<std::uint64_t> const n = indexOf(parts[1]);
        EngineTrack* track = n ? engine.trackAt(*n) : nullptr;
        if (track == nullptr || staleTracks.contains(track)) continue;
        json const* entry = engine.trackJson(track->id);
        CompiledGraph const* newest = track->runtime.newestGraph();
        if (entry == nullptr || newest == nullptr) continue;
        if (parts.size() == 6 && parts[2] == "input" && parts[3] == "instrument" && parts[4] == "params") {
            json const* instrument = session::instrumentOf(*entry);
            std::shared_ptr<ModuleInstance> const live = newest->instance(Engine::instrumentNodeId);
            if (instrument == nullptr || !live) continue;
            if (Param* param = live->params().find(parts[5])) {
                json const* params = jsonRead::find(*instrument, "params");
                bool const held = params != nullptr && params->is_object();
                setFromValue(*param, held ? valueOf(operation, engine.session()) : nullptr);
            }
            continue;
        }
        bool const sceneEdit = isSceneValue(parts);
        if (parts[2] != "rig" || (parts[3] != "nodes" && !sceneEdit)) continue;
        json const* rigMember = jsonRead::find(*entry, "rig");
        json const* nodes = rigMember != nullptr ? jsonRead::find(*rigMember, "nodes") : nullptr;
        if (nodes == nullptr || !nodes->is_array()) continue;
        std::optional<std::size_t> const scene = scenes::activeOf(*entry);
        json const* found = nullptr;
        if (sceneEdit) {
            // A scene that is not active plays nowhere: nothing to write.
            std::optional<std::uint64_t> const edited = indexOf(parts[4]);
            if (!edited || !scene || *edited != *scene) continue;
            found = nodeWithId(*nodes, parts[6]);
        } else if (std::optional<std::uint64_t> const m = indexOf(parts[4]); m && *m < nodes->size()) {
            found = &(*nodes)[*m];
        }
        if (found == nullptr || !found->is_object()) continue;
        json const& node = *found;
        std::string const nodeId = jsonRead::text(node, "id");
        std::shared_ptr<ModuleInstance> const live = newest->instance(nodeId);
        if (!live) continue;
        // The node's own value, where the scene leaves it: the operation's for a node edit,
        // the document's for a scene edit.
        json const* const written = sceneEdit ? nullptr : valueOf(operation, engine.session());
        auto own = [&](json const* holder, std::string const* name) -> json const* {
            if (!sceneEdit) return written;
            return name == nullptr ? holder : jsonRead::find(*holder, *name);
        };
        if (sceneEdit ? parts[5] == "bypass" : parts.size() == 6 && parts[5] == "bypass") {
            json const* bypass = sceneValue(*rigMember, scene, nodeId, "bypass", nullptr);
            if (bypass == nullptr) bypass = own(jsonRead::find(node, "bypass"), nullptr);
            live->bypassParam().setValue(
                bypass != nullptr && bypass->is_boolean() && bypass->get<bool>() ? 1.0f : 0.0f);
        } else if (sceneEdit || (parts.size() == 7 && parts[5] == "params")) {
            std::string const& name = parts.back();
            Param* param = live->params().find(name);
            if (param == nullptr) continue;
            json const* value = sceneValue(*rigMember, scene, nodeId, "params", &name);
            if (value == nullptr) {
                json const* params = jsonRead::find(node, "params");
                if (params != nullptr && params->is_object()) value = own(params, &name);
            }
            setFromValue(*param, value);
            if (param->flags.shapesAssets) live->refreshAssets();
        }
    }

    // Step 5: the host sees edits made elsewhere at once.
    lent.bindings.showHostValues();
}

}  // namespace kv

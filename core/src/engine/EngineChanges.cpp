// Change routing: each document change costs the least work that brings the running
// engine in line with it (a live parameter write, a strip sync, a value pass, a master
// sync, or a rebuild on the next tick).

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kv/automation/Automation.h"
#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/document/Pointer.h"
#include "kv/engine/Engine.h"
#include "kv/scenes/Scenes.h"
#include "kv/session/TrackEdits.h"

namespace kv {

namespace {

using Parts = std::vector<std::string>;

/// A track or node index: decimal digits alone, at most 9 of them.
std::optional<std::uint64_t> indexOf(std::string const& token) {
    // Nine digits give at most 999999999, so the sum below can't overflow. A sign, a blank or the
    // "-" that JSON Pointer uses for the end of an array is refused.
    if (token.empty() || token.size() > 9) return std::nullopt;
    std::uint64_t value = 0;
    for (char const c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        // For "12" the value goes from 0 to 1 and then to 1 * 10 + 2 = 12.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

json const& tracksOf(json const& root) {
    return jsonRead::array(root, "tracks");
}

}  // namespace

// Sets a parameter from its member in a "params" object. A missing member, or one that is neither
// number nor boolean, gives the default, so removing a value from the document resets the live
// parameter.
void setFromJson(Param& param, json const& params) {
    float v = param.defaultValue;
    json const* member = params.is_object() ? jsonRead::find(params, param.id) : nullptr;
    if (member != nullptr && member->is_number()) {
        constexpr double largest = std::numeric_limits<float>::max();
        double const d = member->get<double>();
        // The clamp must come before the cast, since converting a double outside the range of
        // float is undefined. A value of 1e300 becomes the largest float and is then brought into
        // the parameter's own range by setValue.
        v = std::isnan(d) ? param.defaultValue : static_cast<float>(std::clamp(d, -largest, largest));
    } else if (member != nullptr && member->is_boolean()) {
        v = member->get<bool>() ? 1.0f : 0.0f;
    }
    // Fixed parameters are never written from the document, and a default that is itself NaN is
    // not passed on.
    if (std::isnan(v) || param.fixed) return;
    param.setValue(v);  // snaps to the step, clamps, and counts a momentary press
}

// The value pass: writes the bypass and all parameters of each node into the live instances
// without rebuilding the graph. Parameters the document doesn't mention go back to their defaults,
// which is what clears the values of a scene that is no longer active.
void Engine::syncValues(Track& track, json const& entry) {
    // Without a graph there are no live instances to write to.
    CompiledGraph const* newest = track.runtime.newestGraph();
    if (newest == nullptr) return;
    json const* rigMember = jsonRead::find(entry, "rig");
    json const rig = rigMember != nullptr && rigMember->is_object() ? *rigMember : json::object();
    json const* nodes = jsonRead::find(rig, "nodes");
    if (nodes == nullptr || !nodes->is_array()) return;
    std::optional<std::size_t> const scene = scenes::activeOf(entry);
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        json const node = scenes::effectiveNode(rig, scene, i);
        // Nodes are matched to instances by id, not by position. A node that has no instance in
        // the newest graph is skipped.
        std::shared_ptr<ModuleInstance> const live = newest->instance(jsonRead::text(node, "id"));
        if (!live) continue;
        json const* paramsMember = node.is_object() ? jsonRead::find(node, "params") : nullptr;
        json const params =
            paramsMember != nullptr && paramsMember->is_object() ? *paramsMember : json::object();
        json const* bypass = node.is_object() ? jsonRead::find(node, "bypass") : nullptr;
        bool assetsChanged = false;
        for (Param* param : live->params()) {
            float const before = param->get();
            // The bypass switch is among the instance's parameters, but its value is the node's
            // own "bypass" member. It must not go through setFromJson, which would look for it in
            // "params". Anything but a true boolean means not bypassed.
            if (param == &live->bypassParam())
                param->setValue(bypass != nullptr && bypass->is_boolean() && bypass->get<bool>() ? 1.0f
                                                                                                 : 0.0f);
            else
                setFromJson(*param, params);
            // The value is compared after the write, so a number that snaps or clamps back to the
            // old value doesn't count as a change.
            assetsChanged = assetsChanged || (param->flags.shapesAssets && param->get() != before);
        }
        // Assets are refreshed after the whole loop: three changed parameters that shape assets
        // cost one refresh, which sees all three new values.
        if (assetsChanged) live->refreshAssets();
    }
}

// Runs when the document already holds the change, so values are read back from the document and
// the operations only tell where to look. All paths are classified first and the work is done
// afterwards, so many operations on one track cost one sync of it.
void Engine::onChange(Change const& change) {
    json const& root = document.root();
    json const& sessionList = tracksOf(root);
    // A host or MIDI write-back carries values the audio thread already plays.
    bool const writtenBack = change.origin != ChangeOrigin::edit;

    // Step 1: rig replacements of a track ask for a new level measurement.
    if (options.measureLevel && change.source != ChangeSource::load && !writtenBack) {
        for (Operation const& operation : change.operations) {
            // "/tracks/0/rig" has 3 parts, "/tracks/0/rig/nodes/1" has 5 and
            // "/tracks/0/rig/nodes/1/module" has 6; these ask for a measurement. A single
            // parameter path has 7 parts and doesn't.
            Parts const parts = partsOf(operation.path);
            if (parts.size() <= 2 || parts[0] != "tracks" || parts[2] != "rig") continue;
            std::optional<std::uint64_t> const n = indexOf(parts[1]);
            if (!n || *n >= sessionList.size()) continue;
            bool const wanted =
                parts.size() == 3 ||
                (parts.size() == 5 && parts[3] == "nodes" && operation.op == Operation::Kind::set) ||
                (parts.size() == 6 && parts[3] == "nodes" && parts[5] == "module");
            // The request is kept by track id, because an index would point to another track after
            // a reorder.
            if (wanted) levelRequests.insert(jsonRead::text(sessionList[*n], "id"));
        }
    }

    // Step 2: classification.
    std::set<Track*> touchedTracks;
    // Being stale outranks the other sets: such a track waits for its rebuild and is left out of
    // the value pass and the live writes below.
    std::set<Track*> staleTracks;
    std::set<Track*> stripTracks;
    std::set<Track*> valueTracks;
    bool structureChanged = false;
    bool rebuildAll = false;
    bool masterChanged = false;
    bool macrosTouched = false;
    bool automationChanged = false;
    // Only records what a path calls for and touches no track. A path may set several marks, as an
    // input change does for the graph and the strip.
    auto classify = [&](std::string_view path, Operation::Kind op) {
        Parts const parts = partsOf(path);
        // An empty path means that the whole document was replaced.
        if (parts.empty()) {
            structureChanged = rebuildAll = masterChanged = true;
            return;
        }
        std::string const& head = parts[0];
        if (head == "master" || head == "transport") {
            masterChanged = true;
        } else if (head == "mappings") {
            mapsDirty = true;
        } else if (head == "automation") {
            macrosTouched = true;
            // "/automation/macros/2/value" moves one macro and leaves the maps valid; other
            // automation paths mark the maps for renewal.
            bool const loneMacroValue = parts.size() == 4 && parts[1] == "macros" && parts[3] == "value";
            if (!loneMacroValue) automationChanged = true;
        } else if (head == "tracks" && parts.size() < 3) {
            structureChanged = true;
            // Adding or removing one track leaves the others usable, while setting the track list
            // or a whole track entry replaces content that no finer path describes.
            if (parts.size() == 1 || op == Operation::Kind::set) rebuildAll = true;
        } else if (head == "tracks" && parts.size() == 3 && parts[2] == "id") {
            // Tracks find their JSON entry by id (see withJson), so a changed id calls for
            // matching them again.
            structureChanged = rebuildAll = true;
        } else if (head == "tracks") {
            std::optional<std::uint64_t> const n = indexOf(parts[1]);
            Track* track = n ? trackAt(*n) : nullptr;
            if (track == nullptr) return;
            // Noted for each path inside a track, even one that needs only a live write: if
            // another operation makes the change structural, the live writes are skipped and the
            // track must be rebuilt instead.
            touchedTracks.insert(track);
            std::string const& field = parts[2];
            std::size_t const size = parts.size();
            if (field == "rig") {
                // "/tracks/0/rig/nodes/2/params/x" has 7 parts and is written live. Replacing the
                // whole "params" object has 6 parts, matches none of the light cases and makes the
                // track stale.
                bool const nodes = size > 3 && parts[3] == "nodes";
                if (size > 3 && parts[3] == "scenes") {
                    valueTracks.insert(track);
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
                // The length is tested before parts[3] is read. The later branches may read
                // parts[3] freely because the case of 3 parts is handled first.
                bool const instrument = size > 3 && parts[3] == "instrument";
                if (size == 3) {
                    staleTracks.insert(track);
                } else if (instrument &&
                           ((size == 6 && parts[4] == "params") || (size >= 5 && parts[4] == "assets"))) {
                    // A live instrument parameter write below, or the next asset sync.
                } else if (instrument || parts[3] == "source") {
                    staleTracks.insert(track);
                }
                // Reached by all input changes, including those that also make the track stale.
                stripTracks.insert(track);
            } else if (field == "pan" || field == "gain" || field == "mute" || field == "solo" ||
                       field == "autoLevel") {
                stripTracks.insert(track);
            }
        }
    };
    for (Operation const& operation : change.operations) {
        classify(operation.path, operation.op);
        // An operation with a source path affects two places: moving a node from track 0 to track
        // 1 makes both tracks stale.
        if (!operation.from.empty()) classify(operation.from, operation.op);
    }

    auto withJson = [this](Track& track, auto&& action) {
        if (json const* entry = trackJson(track.id)) action(*entry);
    };

    // Step 3: a structural change matches every track again and ends here.
    if (structureChanged) {
        // The return below skips the finer steps, so rebuilding is how the other edits of this
        // change reach these tracks.
        for (Track* track : touchedTracks) track->stale = true;
        syncTracks(rebuildAll);
        syncMaster();
        mapsDirty = true;
        showHostValues();
        return;
    }
    if (macrosTouched) {
        if (automationChanged) mapsDirty = true;
        if (!writtenBack)
            for (std::size_t i = 0; i < automation::maxMacros; ++i) {
                float const wanted = automation::macroValueOf(root, i);
                float const shown = hostParams.value(HostParameters::firstMacro + i);
                // Each macro that differs from what the host shows sets its own bit: macro 2 adds
                // 1 << 2 = 4. Bits already pending are kept. The mask has 8 bits, so indexes above
                // 7 would not fit.
                if (wanted != shown || std::isnan(wanted) || std::isnan(shown))
                    pendingMacros = static_cast<std::uint8_t>(pendingMacros | (1u << i));
            }
    }
    if (masterChanged) syncMaster();
    // Ends the work for a write-back: no track is made stale, and neither the value pass nor step
    // 4 runs.
    if (writtenBack) {
        // The audio thread already applies these values through its own maps.
        for (Track* track : stripTracks)
            withJson(*track, [&](json const& entry) { syncStrip(*track, entry); });
        showHostValues();
        return;
    }
    for (Track* track : staleTracks) track->stale = true;
    for (Track* track : stripTracks) withJson(*track, [&](json const& entry) { syncStrip(*track, entry); });
    // A track that is both stale and due for a value pass is left to the rebuild.
    for (Track* track : valueTracks)
        if (!staleTracks.contains(track))
            withJson(*track, [&](json const& entry) { syncValues(*track, entry); });

    // Step 4: single parameters and bypass switches go straight to the live instance.
    for (Operation const& operation : change.operations) {
        Parts const parts = partsOf(operation.path);
        // The shortest paths handled here, a node's bypass and an instrument's parameter, have 6
        // parts. The test also makes parts[2] to parts[5] valid to read below.
        if (parts.size() < 6 || parts[0] != "tracks") continue;
        std::optional<std::uint64_t> const n = indexOf(parts[1]);
        Track* track = n ? trackAt(*n) : nullptr;
        if (track == nullptr || staleTracks.contains(track)) continue;
        json const* entry = trackJson(track->id);
        CompiledGraph const* newest = track->runtime.newestGraph();
        if (entry == nullptr || newest == nullptr) continue;
        // Instruments are not part of the rig's nodes, so no scene is laid over them and the entry
        // is read directly.
        if (parts.size() == 6 && parts[2] == "input" && parts[3] == "instrument" && parts[4] == "params") {
            json const* instrument = session::instrumentOf(*entry);
            std::shared_ptr<ModuleInstance> const live = newest->instance(instrumentNodeId);
            if (instrument == nullptr || !live) continue;
            // The value comes from the document, not from the operation: a removed member falls
            // back to the default, and two operations on one parameter both end at the final
            // value.
            if (Param* param = live->params().find(parts[5])) {
                json const* params = jsonRead::find(*instrument, "params");
                setFromJson(*param, params != nullptr ? *params : json());
            }
            continue;
        }
        if (parts[2] != "rig" || parts[3] != "nodes") continue;
        std::optional<std::uint64_t> const m = indexOf(parts[4]);
        json const* rigMember = jsonRead::find(*entry, "rig");
        json const* nodes = rigMember != nullptr ? jsonRead::find(*rigMember, "nodes") : nullptr;
        // The index is checked against the node list as it is after the whole change.
        if (!m || nodes == nullptr || !nodes->is_array() || *m >= nodes->size()) continue;
        // The node as it plays: the active scene laid over it.
        json const node = scenes::effectiveNode(*rigMember, scenes::activeOf(*entry), *m);
        std::shared_ptr<ModuleInstance> const live = newest->instance(jsonRead::text(node, "id"));
        if (!live) continue;
        if (parts.size() == 6 && parts[5] == "bypass") {
            // This is the bypass with the scene applied, so editing a base value that the active
            // scene overrides doesn't alter what plays.
            json const* bypass = jsonRead::find(node, "bypass");
            live->bypassParam().setValue(
                bypass != nullptr && bypass->is_boolean() && bypass->get<bool>() ? 1.0f : 0.0f);
        } else if (parts.size() == 7 && parts[5] == "params") {
            Param* param = live->params().find(parts[6]);
            if (param == nullptr) continue;
            json const* params = jsonRead::find(node, "params");
            setFromJson(*param, params != nullptr && params->is_object() ? *params : json::object());
            // Unlike syncValues, this refreshes after each write of such a parameter without
            // comparing old and new values.
            if (param->flags.shapesAssets) live->refreshAssets();
        }
    }

    // Step 5: the host sees edits made elsewhere at once.
    showHostValues();
}

}  // namespace kv

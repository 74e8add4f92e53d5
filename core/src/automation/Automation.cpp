/*
 * Reads and edits the "automation" object of a JSON session, which holds slots and macros pointing
 * at parameters by track, node and parameter name. validate() checks such an object, and the
 * readers fall back to defaults or leave out entries they cannot use. placeOf() turns a target
 * into the path where its value currently lives, macroValueOperations() lists the edits that set a
 * macro, and shape() maps a macro's position onto a target's range.
 */
#include "kv/automation/Automation.h"

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/scenes/Scenes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kv::automation {

namespace {

using jsonRead::find;

/// The list "automation" holds under `name`, or a shared null when there is none.
json const& section(json const& session, std::string_view name) {
    // The static null lets the function return a reference in every case. Callers must check
    // is_array() before indexing, and a found list is valid only as long as the session.
    static json const none;
    json const* automation = find(session, "automation");
    if (automation == nullptr || !automation->is_object()) return none;
    json const* list = find(*automation, name);
    return list != nullptr && list->is_array() ? *list : none;
}

bool isText(json const* value) {
    return value != nullptr && value->is_string();
}

// All three names must be present as text; whether they refer to anything in the session is left
// to placeOf().
std::optional<Target> targetOf(json const& value) {
    json const* track = find(value, "track");
    json const* node = find(value, "node");
    json const* param = find(value, "param");
    if (!isText(track) || !isText(node) || !isText(param)) return std::nullopt;
    return Target{track->get<std::string>(), node->get<std::string>(), param->get<std::string>()};
}

bool numberWithin(json const& value, std::string_view name, double lower) {
    return jsonRead::absentOrNumberWithin(value, name, lower, 1.0);
}

float numberOr(json const& value, std::string_view name, float fallback) {
    return jsonRead::floatOr(value, name, fallback);
}

// Takes the path of a single segment and drops its first character, because callers add their own
// separator.
std::string escaped(std::string_view segment) {
    return pathOf({std::string(segment)}).substr(1);
}

std::string const& idOf(json const& value) {
    // A static string, so that the returned reference outlives the call when there is no id.
    static std::string const empty;
    json const* id = find(value, "id");
    return isText(id) ? id->get_ref<std::string const&>() : empty;
}

json const* macroAt(json const& session, std::size_t macro) {
    json const& macros = section(session, "macros");
    if (!macros.is_array() || macro >= macros.size() || !macros[macro].is_object()) return nullptr;
    return &macros[macro];
}

}  // namespace

// Returns the first problem found, or nullopt. Absent lists and absent numbers are accepted,
// because the readers supply defaults for them.
std::optional<Error> validate(json const& automation) {
    if (!automation.is_object()) return Error{"'automation' must be an object"};
    if (json const* slots = find(automation, "slots")) {
        if (!slots->is_array() || slots->size() > maxSlots)
            return Error{"automation: 'slots' is a list of at most " + std::to_string(maxSlots)};
        // A null entry is an unassigned slot, which keeps the positions of the slots after it.
        for (auto const& slot : *slots)
            if (!slot.is_null() && !targetOf(slot))
                return Error{"automation: every slot is null or names a 'track', 'node' and 'param'"};
    }
    if (json const* macros = find(automation, "macros")) {
        if (!macros->is_array() || macros->size() > maxMacros)
            return Error{"automation: 'macros' is a list of at most " + std::to_string(maxMacros)};
        for (auto const& macro : *macros) {
            if (!macro.is_object()) return Error{"automation: every macro is an object"};
            if (json const* name = find(macro, "name"); name != nullptr && !name->is_string())
                return Error{"automation: a macro's 'name' is text"};
            if (!numberWithin(macro, "value", 0.0))
                return Error{"automation: a macro's 'value' runs from 0 to 1"};
            json const* targets = find(macro, "targets");
            if (targets == nullptr) continue;
            if (!targets->is_array()) return Error{"automation: a macro's 'targets' is a list"};
            for (auto const& target : *targets) {
                if (!targetOf(target))
                    return Error{"automation: every macro target names a 'track', 'node' and 'param'"};
                // The order of the two is not checked: a min above max is accepted and makes
                // shape() run downwards.
                if (!numberWithin(target, "min", 0.0) || !numberWithin(target, "max", 0.0))
                    return Error{"automation: a macro target's 'min' and 'max' run from 0 to 1"};
                if (!numberWithin(target, "curve", -1.0))
                    return Error{"automation: a macro target's 'curve' runs from -1 to 1"};
            }
        }
    }
    return std::nullopt;
}

// Gives nullopt for an index past the end of the list as well as for a session without slots.
std::optional<Target> slotOf(json const& session, std::size_t slot) {
    json const& slots = section(session, "slots");
    if (!slots.is_array() || slot >= slots.size()) return std::nullopt;
    return targetOf(slots[slot]);
}

std::vector<MacroTarget> macroTargetsOf(json const& session, std::size_t macro) {
    std::vector<MacroTarget> result;
    json const* entry = macroAt(session, macro);
    if (entry == nullptr) return result;
    json const* targets = find(*entry, "targets");
    if (targets == nullptr || !targets->is_array()) return result;
    for (auto const& value : *targets) {
        auto target = targetOf(value);
        // Unusable entries are left out, so positions in the result may differ from those in the
        // JSON list.
        if (!target) continue;
        // The defaults amount to a straight line over the full range from 0 to 1.
        result.push_back(MacroTarget{std::move(*target), numberOr(value, "min", 0.0f),
                                     numberOr(value, "max", 1.0f), numberOr(value, "curve", 0.0f)});
    }
    return result;
}

// A macro that does not exist reads as 0, and a stored value outside 0 to 1 is clamped.
float macroValueOf(json const& session, std::size_t macro) {
    json const* entry = macroAt(session, macro);
    if (entry == nullptr) return 0.0f;
    return std::clamp(numberOr(*entry, "value", 0.0f), 0.0f, 1.0f);
}

std::string macroNameOf(json const& session, std::size_t macro) {
    if (json const* entry = macroAt(session, macro)) {
        json const* name = find(*entry, "name");
        if (isText(name) && !name->get_ref<std::string const&>().empty()) return name->get<std::string>();
    }
    // Used for absent and empty names alike; counting starts at 1, so index 0 is shown as "Macro
    // 1".
    return "Macro " + std::to_string(macro + 1);
}

// Finds the track and node by id and returns their positions with the path to edit. An override in
// the active scene wins over the node's own value. The path contains list positions, so it is
// valid only until tracks, nodes or scenes are reordered.
std::optional<Place> placeOf(json const& session, Target const& target) {
    json const& tracks = jsonRead::array(session, "tracks");
    auto const trackAt = std::find_if(tracks.begin(), tracks.end(),
                                      [&](json const& track) { return idOf(track) == target.track; });
    if (trackAt == tracks.end()) return std::nullopt;
    json const& track = *trackAt;
    json const& rig = jsonRead::object(track, "rig");
    json const& nodes = jsonRead::array(rig, "nodes");
    auto const nodeAt =
        std::find_if(nodes.begin(), nodes.end(), [&](json const& node) { return idOf(node) == target.node; });
    if (nodeAt == nodes.end()) return std::nullopt;

    auto const i = static_cast<std::size_t>(trackAt - tracks.begin());
    auto const j = static_cast<std::size_t>(nodeAt - nodes.begin());
    std::string const rigPath = "/tracks/" + std::to_string(i) + "/rig";
    // The name "bypass" selects the node's switch, which is stored beside "params" and not inside
    // it.
    bool const bypass = target.param == "bypass";

    if (auto const active = scenes::activeOf(track)) {
        // Indexes without a check of its own, so it relies on activeOf() returning a position that
        // exists in "scenes".
        json const& scene = jsonRead::array(rig, "scenes")[*active];
        std::string const scenePath = rigPath + "/scenes/" + std::to_string(*active);
        if (bypass) {
            if (find(jsonRead::object(scene, "bypass"), target.node) != nullptr)
                return Place{i, j, scenePath + "/bypass/" + escaped(target.node)};
        } else {
            // Scenes key their overrides by node id, while the node list uses positions:
            // "/tracks/0/rig/scenes/1/params/amp/gain" against
            // "/tracks/0/rig/nodes/2/params/gain".
            json const* overrides = find(jsonRead::object(scene, "params"), target.node);
            if (overrides != nullptr && find(*overrides, target.param) != nullptr)
                return Place{i, j,
                             scenePath + "/params/" + escaped(target.node) + "/" + escaped(target.param)};
        }
    }
    // Reached without an active scene, or when that scene does not override this parameter.
    std::string path = rigPath + "/nodes/" + std::to_string(j);
    path += bypass ? "/bypass" : "/params/" + escaped(target.param);
    return Place{i, j, std::move(path)};
}

// Lists the edits in the order they must be applied, since each may need the container made by the
// one before. The value is written as given; macroValueOf() clamps it on reading.
std::vector<Operation> macroValueOperations(json const& session, std::size_t macro, float value) {
    std::vector<Operation> operations;
    // No session may hold such a macro; refusing here also keeps the fill-up loop below
    // bounded (an index near the top of size_t would never end it).
    if (macro >= maxMacros) return operations;
    json const* automation = find(session, "automation");
    if (automation == nullptr || !automation->is_object())
        operations.push_back(Operation::set("/automation", json::object()));
    json const& macros = section(session, "macros");
    std::size_t count = 0;
    if (macros.is_array())
        count = macros.size();
    else
        operations.push_back(Operation::set("/automation/macros", json::array()));
    // Fills the gap with empty macros: with one macro present and index 3 wanted, it inserts 1, 2
    // and 3. If the macro already exists, the loop does nothing.
    for (std::size_t index = count; index <= macro; ++index)
        operations.push_back(
            Operation::insert("/automation/macros/" + std::to_string(index), json::object()));
    operations.push_back(
        Operation::set("/automation/macros/" + std::to_string(macro) + "/value", static_cast<double>(value)));
    return operations;
}

float shape(float x, float min, float max, float curve) noexcept {
    // NaN is turned into a harmless value here, since this also runs on the audio thread.
    x = x > 0.0f ? std::min(x, 1.0f) : 0.0f;
    curve = std::isnan(curve) ? 0.0f : std::clamp(curve, -1.0f, 1.0f);
    // Curve 1 gives the power 0.25, 0 gives 1 and -1 gives 4. For x = 0.5 that is about 0.84, 0.5
    // and 0.06 before scaling, while 0 and 1 stay fixed.
    float const power = std::exp2(-2.0f * curve);
    float const y = std::pow(x, power) * (max - min) + min;
    // The comparison is false for NaN, so a NaN from min or max also ends as 0.
    return y > 0.0f ? std::min(y, 1.0f) : 0.0f;
}

}  // namespace kv::automation

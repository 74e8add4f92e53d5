// A rig made ready for measuring, and a match turned into settings and rig edits.

#include <set>

#include "kv/registry/ModuleRegistry.h"
#include "kv/tonematch/RigMatch.h"
#include "kv/tonematch/Text.h"

namespace kv::tonematch {
namespace {

// Prepares a copy of a rig for measurement and later writes the match into the rig as an EQ node.
// prepare mutes the match EQs in its copy and records where the result belongs: the id of an
// existing match node and that of the last active cab. toJson reports those ids with the curves
// and settings, while withMatch uses them to edit a rig, so both must be given the PreparedRig
// made from that same rig.
float tenths(double value) {
    return static_cast<float>(roundToTenth(value));
}

std::string textAt(json const& object, char const* key) {
    return object.value(key, std::string());
}

/// "match", else "match-2", "match-3", ... whichever no node has.
std::string freeMatchId(json const& nodes) {
    std::set<std::string, std::less<>> used;
    for (json const& node : nodes)
        if (node.is_object() && node.contains("id") && node["id"].is_string())
            used.insert(node["id"].get<std::string>());
    if (!used.contains("match")) return "match";
    // With "match" and "match-2" taken, this returns "match-3"; the loop ends because the nodes
    // are finite.
    for (unsigned n = 2;; ++n) {
        std::string id = "match-" + std::to_string(n);
        if (!used.contains(id)) return id;
    }
}

}  // namespace

PreparedRig prepare(json const& rig, ModuleRegistry const& registry) {
    PreparedRig prepared;
    prepared.rig = rig.is_object() ? rig : json::object();
    prepared.rig.erase("scenes");
    auto const nodes = prepared.rig.find("nodes");
    // Without a node list both ids stay empty, which withMatch takes as: add a new node in front
    // of the output.
    if (nodes == prepared.rig.end() || !nodes->is_array()) return prepared;
    for (json& node : *nodes) {
        std::string const module = textAt(node, "module");
        std::string const id = textAt(node, "id");
        if (module == moduleId) {
            // The first match EQ with an id is the one to be updated; one without an id leaves
            // this empty for the next.
            if (prepared.node.empty()) prepared.node = id;
            // Every match EQ is silenced, so the measured sound is the rig's own.
            node["bypass"] = true;
            continue;
        }
        ModuleFactory const* factory = registry.find(module);
        // Later cabs overwrite earlier ones, so the last in list order wins, whatever the wiring.
        // Bypassed cabs and modules the registry does not know are passed over.
        if (factory != nullptr && factory->info.category == "cab" && !node.value("bypass", false))
            prepared.after = id;
    }
    return prepared;
}

json paramsOf(Match const& match) {
    json params = json::object();
    for (std::size_t b = 0; b < bandCount; ++b)
        params[std::string(bandIds[b])] = static_cast<double>(match.gains[b]);
    params["amount"] = 1;
    params["level"] = static_cast<double>(match.level);
    return params;
}

json toJson(Match const& match, PreparedRig const& prepared) {
    json frequencies = json::array();
    for (std::size_t m = 0; m < pointCount; ++m) frequencies.push_back(tenths(pointHz(m)));
    // Null for "node" means a new node will be added; null for "after" means no active cab was
    // found.
    auto const idOrNull = [](std::string const& id) { return id.empty() ? json(nullptr) : json(id); };
    return json{
        {"module", moduleId},
        {"node", idOrNull(prepared.node)},
        {"after", idOrNull(prepared.after)},
        {"params", paramsOf(match)},
        {"amount", "amount"},
        {"frequencies", std::move(frequencies)},
        {"reference", curve(match.reference, true)},
        {"rig", curve(match.rig, true)},
        {"target", curve(match.target, false)},
        {"fitted", curve(match.fitted, false)},
        {"lowHz", tenths(match.lowHz)},
        {"highHz", tenths(match.highHz)},
        {"gain", match.gainHint == 1   ? json("more")
                 : match.gainHint == 2 ? json("less")
                                       : json(nullptr)},
        {"notes", match.notes},
    };
}

// Edits a copy of the rig passed in, not prepared.rig, so scenes and the bypass states of other
// nodes are kept.
json withMatch(json const& rig, Match const& match, PreparedRig const& prepared) {
    json out = rig.is_object() ? rig : json::object();
    for (char const* key : {"nodes", "connections"})
        if (!out.contains(key) || !out[key].is_array()) out[key] = json::array();
    json& nodes = out["nodes"];
    json& connections = out["connections"];

    // An existing match EQ keeps its place and wiring; its settings are replaced and it is
    // switched on. If the id is no longer found, a new node is added below.
    if (!prepared.node.empty())
        for (json& node : nodes)
            if (textAt(node, "id") == prepared.node) {
                node["params"] = paramsOf(match);
                node["bypass"] = false;
                return out;
            }

    std::string const id = freeMatchId(nodes);
    nodes.push_back(json{{"id", id}, {"module", moduleId}, {"params", paramsOf(match)}});
    if (!prepared.after.empty()) {
        // Cables from the cab to a reverb and to the output become cables from the new node to
        // both. The old fromPort belonged to the cab, so it is dropped, while toPort still
        // applies.
        for (json& connection : connections)
            if (textAt(connection, "from") == prepared.after) {
                connection["from"] = id;
                connection.erase("fromPort");
            }
        // Added after the loop, which would otherwise rewrite this cable's source too and connect
        // the node to itself.
        connections.push_back(json{{"from", prepared.after}, {"to", id}});
    } else {
        // With no cab, whatever fed the output now feeds the new node. The cable on to the output
        // again comes last, so it is not redirected.
        for (json& connection : connections)
            if (textAt(connection, "to") == "output") {
                connection["to"] = id;
                connection.erase("toPort");
            }
        connections.push_back(json{{"from", id}, {"to", "output"}});
    }
    return out;
}

}  // namespace kv::tonematch

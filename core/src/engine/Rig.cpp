/*
 * Converts a rig, a list of nodes and the connections between them, from JSON and back.
 * rigFromJson hands each array entry to readNode or readConnection, which append to the Rig being
 * filled and add a text to the caller's problem list for an entry they refuse, so one bad entry
 * does not cost the rest. toJson writes the keys those readers look up. Nothing here checks that
 * ids are unique or that the ends of a connection name existing nodes.
 */
#include "kv/engine/Rig.h"

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace kv {

namespace {

using jsonRead::find;

// The pointer leads into the string held by `object` itself, so it is valid only while that JSON
// lives unchanged. Null covers a missing key and a value of another type alike.
std::string const* textAt(json const& object, std::string_view key) {
    json const* value = find(object, key);
    return value != nullptr && value->is_string() ? value->get_ptr<std::string const*>() : nullptr;
}

/// A parameter value as a 32-bit float: NaN becomes 0, magnitudes past the float range
/// become the largest float, booleans 1 and 0. Nothing for any other type.
std::optional<float> paramValue(json const& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
    // The unsigned test has to come before the signed one, because is_number_integer() is true for
    // unsigned values too. Large whole numbers are rounded here: 16777217 becomes 16777216.
    if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
    if (value.is_number_float()) {
        double const number = value.get<double>();
        if (std::isnan(number)) return 0.0f;
        // Casting a double outside the float range is undefined behaviour, so the clamp comes
        // first: 1e300 ends as about 3.4e38.
        constexpr double largest = std::numeric_limits<float>::max();
        return static_cast<float>(std::clamp(number, -largest, largest));
    }
    return std::nullopt;
}

/// A whole number from 0: an unsigned or a non-negative signed JSON integer; 1.0 and
/// 1e0 are floating point and do not count.
std::optional<std::uint64_t> portValue(json const& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// The node is built aside and appended at the end, so one without an id or a module leaves no
// trace in the rig. A bad parameter or asset costs just itself: with "gain" a text and "mix" 0.5,
// the node keeps mix and gain is reported.
void readNode(json const& value, Rig& rig, std::vector<std::string>& problems) {
    std::string const* id = textAt(value, "id");
    std::string const* module = textAt(value, "module");
    if (id == nullptr || module == nullptr) {
        problems.emplace_back("a node needs a text 'id' and 'module'");
        return;
    }
    RigNode node;
    node.id = *id;
    node.module = *module;
    if (json const* params = find(value, "params"); params != nullptr && params->is_object()) {
        for (auto const& [name, param] : params->items()) {
            if (auto const number = paramValue(param))
                node.params.emplace(name, *number);
            else
                problems.push_back("node '" + node.id + "': parameter '" + name + "' is not a number");
        }
    }
    // A value of the wrong type for the whole field is passed over without a report, and the field
    // keeps its initial value.
    if (json const* bypass = find(value, "bypass"); bypass != nullptr && bypass->is_boolean())
        node.bypass = bypass->get<bool>();
    if (std::string const* pack = textAt(value, "pack")) node.pack = *pack;
    if (json const* assets = find(value, "assets"); assets != nullptr && assets->is_object()) {
        for (auto const& [slot, path] : assets->items()) {
            if (path.is_string())
                node.assets.emplace(slot, path.get<std::string>());
            else
                problems.push_back("node '" + node.id + "': asset '" + slot + "' is not a path");
        }
    }
    rig.nodes.push_back(std::move(node));
}

void readConnection(json const& value, Rig& rig, std::vector<std::string>& problems) {
    std::string const* from = textAt(value, "from");
    std::string const* to = textAt(value, "to");
    if (from == nullptr || to == nullptr) {
        problems.emplace_back("a connection needs a text 'from' and 'to'");
        return;
    }
    RigConnection connection{*from, *to};
    // Each key is paired with the address of the field it fills, so one loop body serves both
    // ports. The addresses point into the local `connection`, which is therefore moved only after
    // the loop. A refused port such as -1 is reported, yet the connection stays.
    for (auto [key, port] :
         {std::pair{"fromPort", &connection.fromPort}, std::pair{"toPort", &connection.toPort}}) {
        json const* number = find(value, key);
        if (number == nullptr) continue;
        if (auto const taken = portValue(*number))
            *port = *taken;
        else
            problems.push_back("connection '" + connection.from + "' to '" + connection.to + "': '" + key +
                               "' must be a whole number from 0");
    }
    rig.connections.push_back(std::move(connection));
}

}  // namespace

// The first node of a repeated id wins, as in findLoop. The pointer goes stale once `nodes`
// reallocates.
RigNode const* Rig::find(std::string_view id) const noexcept {
    for (auto const& node : nodes)
        if (node.id == id) return &node;
    return nullptr;
}

// New texts go after those already in `problems`. A missing 'nodes' or 'connections', or one that
// is not an array, counts as an empty list and is not reported.
Rig rigFromJson(json const& value, std::vector<std::string>& problems) {
    Rig rig;
    if (!value.is_object()) {
        problems.emplace_back("a rig must be an object");
        return rig;
    }
    if (json const* nodes = find(value, "nodes"); nodes != nullptr && nodes->is_array())
        for (auto const& node : *nodes) readNode(node, rig, problems);
    if (json const* connections = find(value, "connections");
        connections != nullptr && connections->is_array())
        for (auto const& connection : *connections) readConnection(connection, rig, problems);
    return rig;
}

json toJson(Rig const& rig) {
    json nodes = json::array();
    for (auto const& node : rig.nodes) {
        json params = json::object();
        // Widened to double, so the JSON holds the float's exact value (0.1f as 0.10000000149011612).
        for (auto const& [name, value] : node.params) params[name] = static_cast<double>(value);
        json out{
            {"id", node.id}, {"module", node.module}, {"params", std::move(params)}, {"bypass", node.bypass}};
        if (!node.assets.empty()) {
            json assets = json::object();
            for (auto const& [slot, path] : node.assets) assets[slot] = path;
            out["assets"] = std::move(assets);
        }
        if (!node.pack.empty()) out["pack"] = node.pack;
        nodes.push_back(std::move(out));
    }
    json connections = json::array();
    for (auto const& connection : rig.connections) {
        json out{{"from", connection.from}, {"to", connection.to}};
        // An absent port key leaves the field at its initial value on reading, so leaving out 0
        // relies on that value being 0.
        if (connection.fromPort != 0) out["fromPort"] = connection.fromPort;
        if (connection.toPort != 0) out["toPort"] = connection.toPort;
        connections.push_back(std::move(out));
    }
    return json{{"nodes", std::move(nodes)}, {"connections", std::move(connections)}};
}

}  // namespace kv

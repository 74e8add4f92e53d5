#pragma once

#include "kv/base/JsonFwd.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// One module of a rig. Maps are ordered by byte-wise key so that writing is stable.
struct RigNode {
    std::string id;      ///< unique within the rig; never "input" or "output" (the compiler checks)
    std::string module;  ///< registered module id, e.g. "core.amp.neural"
    std::map<std::string, float, std::less<>> params;  ///< parameters not listed keep their defaults
    bool bypass = false;
    std::map<std::string, std::string, std::less<>> assets;  ///< slot to asset path
    std::string pack;  ///< the pack that supplies the module; empty for built-in modules

    friend bool operator==(RigNode const&, RigNode const&) = default;
};

/// A wire from an output bus of one node (or the terminal "input") to an input bus of
/// another (or the terminal "output").
struct RigConnection {
    std::string from;
    std::string to;
    std::uint64_t fromPort = 0;
    std::uint64_t toPort = 0;

    friend bool operator==(RigConnection const&, RigConnection const&) = default;
};

/// A track's signal graph as plain data. Whether it makes sense (known modules, unique
/// ids, no loops) is the graph compiler's judgement, not the model's.
struct Rig {
    std::vector<RigNode> nodes;
    std::vector<RigConnection> connections;

    /// The first node with this id, or null.
    RigNode const* find(std::string_view id) const noexcept;

    friend bool operator==(Rig const&, Rig const&) = default;
};

/// Reads rig JSON tolerantly: every piece that cannot be read is skipped with one
/// plain-English message appended to `problems` (what is there already stays), and the
/// rest is still read. Never throws on bad input.
Rig rigFromJson(json const& rig, std::vector<std::string>& problems);

/// The rig JSON: every node with "id", "module", "params" (each stored float written
/// as its exact value) and "bypass", plus "assets" and "pack" when not empty; every
/// connection with "from" and "to", plus the ports that are not 0.
json toJson(Rig const& rig);

}  // namespace kv

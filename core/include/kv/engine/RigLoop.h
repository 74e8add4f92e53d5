#pragma once

#include <optional>
#include <string>

#include "kv/engine/Rig.h"

namespace kv {

/// Where a rig's connections run in a circle, for telling the player which wire to take
/// out. The graph compiler refuses such a rig and names a node the loop holds up; this
/// names the connection that closes it.
struct RigLoop {
    std::string closing;  ///< the node whose connection closes the loop
    std::string into;     ///< the node that connection leads back into (`closing` itself for a self-loop)

    friend bool operator==(RigLoop const&, RigLoop const&) = default;
};

/// The first loop a walk along the signal meets: from the terminal "input", then from
/// each node not yet reached in rig order, following each node's connections in the
/// rig's order; the first connection that leads back into a node still on the walk's
/// path closes the loop. Connections naming no node, into "input" or out of "output" are
/// passed over (the compiler refuses them on their own). Nothing when there is no loop.
/// Walks without recursion; pure, any thread.
std::optional<RigLoop> findLoop(Rig const& rig);

}  // namespace kv

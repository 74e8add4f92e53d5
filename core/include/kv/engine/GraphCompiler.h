#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kv/base/ProcessSpec.h"
#include "kv/engine/CompiledGraph.h"
#include "kv/engine/Rig.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv {

/// The terminal names a rig's connections use for the track's input and output.
inline constexpr std::string_view rigInput = "input";
inline constexpr std::string_view rigOutput = "output";

/// What a compile gives: the graph (null when the rig was refused) and every problem
/// found, in the order found.
struct CompileResult {
    std::unique_ptr<CompiledGraph> graph;
    std::vector<std::string> problems;
};

/// Turns a rig into a graph for `spec` on the control thread. Checks ids and
/// connections (refusing a rig with bad ids, bad connections or a loop, touching no
/// instance then), orders the nodes (smallest rig position first among the ready ones),
/// keeps only nodes that reach the output, keeps the instance `previous` had for every
/// node whose id, module and definition are unchanged (so its sound state survives the
/// edit), sets every parameter from the rig, delays shorter paths to line up with the
/// longest one, and allocates every buffer the audio thread will use. A module that is
/// not installed becomes the pass-through placeholder, with a problem. `previous` (may be
/// null) is only read, and may be running on the audio thread meanwhile.
[[nodiscard]] CompileResult compileGraph(Rig const& rig, ModuleRegistry const& registry,
                                         ProcessSpec const& spec, CompiledGraph const* previous);

}  // namespace kv

#pragma once

namespace kv {

class CompiledGraph;
class GraphRuntime;

/// A new rig's module instances start cold: parameter ramps on their way from the
/// defaults, tube operating points and envelopes at rest. Heard from the first block of
/// a crossfade, that is a dip or a swell. Warming runs the new graph on silence for a
/// while on the control thread, before it is handed over, so that the crossfade joins
/// two running rigs.
///
/// Only a graph that no graph of the runtime reaches (none of its instances can be on the
/// audio thread) is warmed; false otherwise. Control thread; it costs what rendering
/// `warmSeconds` of the rig costs.
bool warmUp(CompiledGraph& graph, GraphRuntime const& runtime);

/// How long a new graph runs before it is heard.
inline constexpr double warmSeconds = 0.1;

}  // namespace kv

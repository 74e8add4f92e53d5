#pragma once

// The one speed figure of the benchmarks. "x realtime" is seconds of audio processed per
// second of CPU time: 1 uses the whole of one core, 100 uses 1 % of it. At 48 kHz a
// 64-frame block leaves 1.33 ms for everything the audio thread does, so a module at
// 100 x realtime takes 13 us of that. The same frames are reported as items, so the
// frames per second stand beside it. The main job's summary reads this counter by name.

#include <benchmark/benchmark.h>

#include <cstdint>

namespace kv::bench {

/// Reports `framesPerIteration` frames of audio at `sampleRate` (Hz) for every iteration
/// the benchmark ran. Call once, after the timed loop.
inline void reportRealTime(benchmark::State& state, std::uint64_t framesPerIteration, double sampleRate) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(framesPerIteration));
    // The console adds "/s" to any rate; the figure is a plain ratio all the same.
    state.counters["x realtime"] = benchmark::Counter(static_cast<double>(framesPerIteration) / sampleRate,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace kv::bench

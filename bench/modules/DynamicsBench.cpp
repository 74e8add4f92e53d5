// The dynamics modules at 48 kHz through their instances, stereo, on a few seconds of
// noise, with settings that keep every stage working (compressing, gating, limiting).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "ModuleTiming.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/dynamics/Compressor.h"
#include "kv/modules/dynamics/Limiter.h"
#include "kv/modules/dynamics/NoiseGate.h"

namespace {

// Settings go in before any input is made, and a failure there returns with nothing timed. The
// noise is two channels of 1 << 17 = 131072 frames, about 2.7 s at 48 kHz. The buffer has to stay
// alive until timeModule returns, because the options carry only a block taken from it.
template <typename T>
void run(benchmark::State& state, kv::bench::Settings settings) {
    kv::ModuleInstanceOf<T> instance;
    if (!kv::bench::applySettings(state, instance, settings)) return;
    kv::AudioBuffer const input = kv::bench::noise(2, 1 << 17, 1);
    kv::bench::timeModule(state, instance,
                          {.frames = static_cast<std::uint64_t>(state.range(0)), .signal = input.block()});
}

void compressor(benchmark::State& state) {
    run<kv::modules::Compressor>(state, {{"threshold", -30.0f}, {"sidechain", 100.0f}, {"makeup", 6.0f}});
}
void noiseGate(benchmark::State& state) {
    run<kv::modules::NoiseGate>(state, {{"threshold", -20.0f}});
}
void limiter(benchmark::State& state) {
    run<kv::modules::Limiter>(state, {{"drive", 12.0f}});
}

// The argument is the block length that run() reads from state.range(0). Timing 64 and 512 frames
// apart shows how much of the cost comes with each block rather than with each frame.
BENCHMARK(compressor)->Name("Dynamics/Compressor")->Arg(64)->Arg(512);
BENCHMARK(noiseGate)->Name("Dynamics/NoiseGate")->Arg(64)->Arg(512);
BENCHMARK(limiter)->Name("Dynamics/Limiter")->Arg(64)->Arg(512);

}  // namespace

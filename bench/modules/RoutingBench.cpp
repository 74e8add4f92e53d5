// The routing modules at 48 kHz through the instance base, as a rig runs them: the mixer
// taking four inputs with one delayed, the splitter dealing two into four by crossover.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "ModuleTiming.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/routing/Mixer.h"
#include "kv/modules/routing/Splitter.h"

namespace {

template <typename T>
void route(benchmark::State& state, std::uint64_t inputs, std::uint64_t outputs,
           kv::bench::Settings settings) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::ModuleInstanceOf<T> instance;
    if (!kv::bench::applySettings(state, instance, settings)) return;
    kv::AudioBuffer const input = kv::bench::slowSines(inputs, frames);
    kv::bench::timeModule(
        state, instance,
        {.frames = frames, .signal = input.block(), .outputChannels = outputs, .settleBlocks = 1});
}

void mixer(benchmark::State& state) {
    route<kv::modules::Mixer>(state, 4, 2, {{"delayB", 3.0f}});
}
void splitterCrossover(benchmark::State& state) {
    route<kv::modules::Splitter>(state, 2, 4, {{"mode", 3.0f}});
}

}  // namespace

BENCHMARK(mixer)->Name("Routing/Mixer")->Arg(64)->Arg(512);
BENCHMARK(splitterCrossover)->Name("Routing/SplitterCrossover")->Arg(64)->Arg(512);

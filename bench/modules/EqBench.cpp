// The EQ modules at 48 kHz through their instances, stereo, on a few seconds of noise,
// with cuts and bands in; the "Sweeping" cases move one knob every block, so that its
// smoothing, and with it the redesigns, never stop.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>

#include "ModuleTiming.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/eq/Filter.h"
#include "kv/modules/eq/GraphicEq.h"
#include "kv/modules/eq/MatchEq.h"
#include "kv/modules/eq/ParametricEq.h"

namespace {

using kv::bench::rate;

/// `settings` held; the parameter `sweptId`, when given, alternates between `sweepA` and
/// `sweepB` block by block.
template <typename T>
void runEq(benchmark::State& state, kv::bench::Settings settings, std::string_view sweptId = {},
           float sweepA = 0.0f, float sweepB = 0.0f) {
    kv::ModuleInstanceOf<T> instance;
    if (!kv::bench::applySettings(state, instance, settings)) return;
    kv::Param* const swept = sweptId.empty() ? nullptr : instance.params().find(sweptId);
    kv::AudioBuffer const input = kv::bench::noise(2, 1 << 17, 1);
    bool flip = false;
    kv::bench::timeModule(
        state, instance,
        {.frames = static_cast<std::uint64_t>(state.range(0)), .sampleRate = rate, .signal = input.block()},
        [&] {
            if (swept == nullptr) return;
            flip = !flip;
            swept->setValue(flip ? sweepA : sweepB);
        });
}

void filter(benchmark::State& state) {
    runEq<kv::modules::Filter>(state, {{"lowCut", 120.0f}, {"highCut", 6000.0f}, {"slope", 1.0f}});
}
void filterSweeping(benchmark::State& state) {
    runEq<kv::modules::Filter>(state, {{"lowCut", 120.0f}, {"highCut", 6000.0f}, {"slope", 1.0f}}, "lowCut",
                               100.0f, 800.0f);
}
void graphicEq(benchmark::State& state) {
    runEq<kv::modules::GraphicEq>(state, {{"band125", 4.0f}, {"band1k", -6.0f}, {"band4k", 3.0f}});
}
void matchEq(benchmark::State& state) {
    runEq<kv::modules::MatchEq>(state, {{"b100", 4.0f}, {"b2k", -5.0f}});
}
void matchEqSweeping(benchmark::State& state) {
    runEq<kv::modules::MatchEq>(state, {{"b100", 4.0f}, {"b2k", -5.0f}}, "amount", 0.2f, 1.0f);
}
void parametricEq(benchmark::State& state) {
    runEq<kv::modules::ParametricEq>(
        state, {{"lowCutOn", 1.0f}, {"highCutOn", 1.0f}, {"mid1Gain", 6.0f}, {"lowGain", 3.0f}});
}
void parametricEqSweeping(benchmark::State& state) {
    runEq<kv::modules::ParametricEq>(state, {{"lowCutOn", 1.0f}, {"highCutOn", 1.0f}, {"mid1Gain", 6.0f}},
                                     "mid1Freq", 300.0f, 2000.0f);
}

// The 48-band spectrum reading, as the page's telemetry asks for it (control thread).
void parametricEqSpectrumRead(benchmark::State& state) {
    kv::ModuleInstanceOf<kv::modules::ParametricEq> instance;
    instance.prepare(kv::ProcessSpec{rate, 512, 2, 2});
    float values[48] = {};
    for (auto _ : state) {
        instance.read(values);
        benchmark::DoNotOptimize(values[47]);
    }
}

BENCHMARK(filter)->Name("Eq/Filter")->Arg(64)->Arg(512);
BENCHMARK(filterSweeping)->Name("Eq/FilterSweeping")->Arg(64)->Arg(512);
BENCHMARK(graphicEq)->Name("Eq/GraphicEq")->Arg(64)->Arg(512);
BENCHMARK(matchEq)->Name("Eq/MatchEq")->Arg(64)->Arg(512);
BENCHMARK(matchEqSweeping)->Name("Eq/MatchEqSweeping")->Arg(64)->Arg(512);
BENCHMARK(parametricEq)->Name("Eq/ParametricEq")->Arg(64)->Arg(512);
BENCHMARK(parametricEqSweeping)->Name("Eq/ParametricEqSweeping")->Arg(64)->Arg(512);
BENCHMARK(parametricEqSpectrumRead)->Name("Eq/ParametricEqSpectrumRead");

}  // namespace

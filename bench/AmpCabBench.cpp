#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "BuiltInModuleBench.h"
#include "kv/assets/AudioAsset.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/amp/TubeAmp.h"
#include "kv/modules/cab/Cabinet.h"

// The tube amp in each of its voicings, and the cabinet with a half-second stereo impulse
// response, at 48 kHz. "xRealTime" is seconds of audio rendered per second of CPU time: a
// 64-frame block has 1.33 ms of budget, so 100× real time uses 1 % of one core.

namespace {

constexpr double rate = 48000.0;

void tubeAmp(benchmark::State& state) {
    auto const voicing = static_cast<std::size_t>(state.range(1));
    state.SetLabel(std::string(kv::modules::amp::voicingNames[voicing]));
    // The block size is the first argument, where runModule reads it.
    kv::bench::runModule<kv::modules::TubeAmp>(state, {{"voicing", static_cast<float>(voicing)}});
}
BENCHMARK(tubeAmp)->ArgsProduct({{64, 512}, benchmark::CreateDenseRange(0, 11, 1)});

void cabinetHalfSecond(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    auto const irFrames = static_cast<std::uint64_t>(0.5 * rate);
    kv::AudioBuffer ir(2, irFrames);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < irFrames; ++i)
            ir.channel(c)[i] =
                static_cast<float>(std::exp(-8.0 * static_cast<double>(i) / irFrames) *
                                   std::sin(0.37 * static_cast<double>(i) + static_cast<double>(c)));
    auto cab = std::make_unique<kv::ModuleInstanceOf<kv::modules::Cabinet>>();
    cab->setAsset(0, std::make_shared<kv::AudioAsset>(std::move(ir), rate, rate));
    cab->prepare(kv::ProcessSpec{rate, frames, 2, 2});

    kv::AudioBuffer input(2, frames), work(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < frames; ++i)
            input.channel(c)[i] =
                static_cast<float>(0.1 * std::sin(2.0 * 3.14159265358979 * 110.0 * i / rate));
    kv::ProcessContext context{.input = work.block(), .output = work.block()};
    for (auto _ : state) {
        // In place, as the graph runs modules.
        for (std::uint64_t c = 0; c < 2; ++c) std::copy_n(input.channel(c), frames, work.channel(c));
        cab->process(context);
        benchmark::DoNotOptimize(work.channel(0)[frames - 1]);
        benchmark::ClobberMemory();
    }
    auto const rendered = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frames);
    state.SetItemsProcessed(rendered);
    state.counters["xRealTime"] =
        benchmark::Counter(static_cast<double>(rendered) / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(cabinetHalfSecond)->Arg(64)->Arg(512);

}  // namespace

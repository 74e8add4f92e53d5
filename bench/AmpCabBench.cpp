#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "kv/assets/AudioAsset.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/amp/TubeAmp.h"
#include "kv/modules/cab/Cabinet.h"

// The tube amp in each voicing and the cabinet with a half-second impulse response, at
// 48 kHz. "xRealTime" is seconds of audio rendered per second of CPU time: a 64-frame
// block has 1.33 ms of budget, so 100× real time uses 1 % of one core.

namespace {

constexpr double rate = 48000.0;

void fillGuitar(kv::AudioBuffer& buffer, std::uint64_t& phase) {
    for (std::uint64_t i = 0; i < buffer.frameCount(); ++i, ++phase) {
        double const t = static_cast<double>(phase) / rate;
        auto const v = static_cast<float>(0.1 * std::sin(2.0 * 3.14159265358979 * 110.0 * t) +
                                          0.05 * std::sin(2.0 * 3.14159265358979 * 331.0 * t));
        for (std::uint64_t c = 0; c < buffer.channelCount(); ++c) buffer.channel(c)[i] = v;
    }
}

void reportRealTime(benchmark::State& state, std::uint64_t frames) {
    auto const rendered = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frames);
    state.SetItemsProcessed(rendered);
    state.counters["xRealTime"] =
        benchmark::Counter(static_cast<double>(rendered) / rate, benchmark::Counter::kIsRate);
}

template <typename Module>
void run(benchmark::State& state, kv::ModuleInstanceOf<Module>& instance, std::uint64_t channels,
         std::uint64_t frames) {
    kv::AudioBuffer input(channels, frames);
    kv::AudioBuffer work(channels, frames);
    std::uint64_t phase = 0;
    fillGuitar(input, phase);
    kv::ProcessContext context{.input = work.block(), .output = work.block()};
    for (auto _ : state) {
        // The graph runs modules in place: the block's input is overwritten by its output.
        for (std::uint64_t c = 0; c < channels; ++c) std::copy_n(input.channel(c), frames, work.channel(c));
        instance.process(context);
        benchmark::DoNotOptimize(work.channel(0)[frames - 1]);
        benchmark::ClobberMemory();
    }
    reportRealTime(state, frames);
}

void tubeAmp(benchmark::State& state) {
    auto const voicing = static_cast<float>(state.range(0));
    auto const frames = static_cast<std::uint64_t>(state.range(1));
    auto amp = std::make_unique<kv::ModuleInstanceOf<kv::modules::TubeAmp>>();
    amp->moduleObject().params.voicing.setValue(voicing);
    amp->prepare(kv::ProcessSpec{rate, frames, 1, 1});
    state.SetLabel(std::string(kv::modules::amp::voicingNames[static_cast<std::size_t>(voicing)]));
    run(state, *amp, 1, frames);
}
BENCHMARK(tubeAmp)->ArgsProduct({benchmark::CreateDenseRange(0, 11, 1), {64, 512}});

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
    run(state, *cab, 2, frames);
}
BENCHMARK(cabinetHalfSecond)->Arg(64)->Arg(512);

}  // namespace

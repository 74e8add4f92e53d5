// Each drive pedal at 48 kHz through its module instance, in blocks of 64 and 512
// frames. "x realtime" is how many times faster than real time a pedal runs: audio
// seconds rendered per second of processing (1 would use the whole budget of one core).
// The clean boost, overdrive and treble boost run their circuits 4 times oversampled,
// the distortion and the fuzz 8 times.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/drive/CleanBoost.h"
#include "kv/modules/drive/Distortion.h"
#include "kv/modules/drive/Fuzz.h"
#include "kv/modules/drive/Overdrive.h"
#include "kv/modules/drive/TrebleBoost.h"

namespace {

constexpr double rate = 48000.0;

/// A decaying two-note chord at guitar level (peak 0.5), one second long.
std::vector<float> guitarSignal() {
    std::vector<float> x(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        double const t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.5 * std::exp(-2.0 * t) *
                                  (0.6 * std::sin(2 * std::numbers::pi * 110.0 * t) +
                                   0.4 * std::sin(2 * std::numbers::pi * 164.8 * t)));
    }
    return x;
}

template <typename T>
void pedal(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::ModuleInstanceOf<T> instance;
    instance.prepare(kv::ProcessSpec{rate, frames, 1, 1});
    std::vector<float> const signal = guitarSignal();
    kv::AudioBuffer output(1, frames);
    float const* input[] = {nullptr};
    std::size_t offset = 0;
    for (auto _ : state) {
        if (offset + frames > signal.size()) offset = 0;
        input[0] = signal.data() + offset;
        offset += frames;
        kv::ProcessContext context{.input = {input, 1, 0, frames}, .output = output.block()};
        instance.process(context);
        benchmark::DoNotOptimize(output.channel(0)[frames - 1]);
        benchmark::ClobberMemory();
    }
    auto const total = static_cast<double>(state.iterations()) * static_cast<double>(frames);
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    // Audio seconds per second of processing (shown with a "/s" it does not need).
    state.counters["x realtime"] = benchmark::Counter(total / rate, benchmark::Counter::kIsRate);
}

BENCHMARK(pedal<kv::modules::CleanBoost>)->Name("drive/CleanBoost")->Arg(64)->Arg(512);
BENCHMARK(pedal<kv::modules::Distortion>)->Name("drive/Distortion")->Arg(64)->Arg(512);
BENCHMARK(pedal<kv::modules::Fuzz>)->Name("drive/Fuzz")->Arg(64)->Arg(512);
BENCHMARK(pedal<kv::modules::Overdrive>)->Name("drive/Overdrive")->Arg(64)->Arg(512);
BENCHMARK(pedal<kv::modules::TrebleBoost>)->Name("drive/TrebleBoost")->Arg(64)->Arg(512);

}  // namespace

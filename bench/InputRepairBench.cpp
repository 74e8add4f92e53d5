#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <numbers>
#include <random>
#include <vector>

#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/input/FeedbackSuppressor.h"
#include "kv/modules/input/HumFilter.h"
#include "kv/modules/input/InputFix.h"
#include "kv/modules/input/NoiseReducer.h"
#include "kv/modules/input/WhineFilter.h"

// The input-repair modules at 48 kHz through the instance base, on a rest that keeps
// every analysis busy: faint hiss, a 50 Hz hum and a 3 kHz whine. "x realtime" is
// seconds of audio per CPU second; "worst us" is the slowest single block seen, which
// matters for the modules that analyse in bursts (the whine filter's hop ends, the
// feedback suppressor's transform every hop). It is taken in thread CPU time, so that
// the other work of a shared machine does not show as a slow block.

namespace {

constexpr double rate = 48000.0;

double threadMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) * 1e-3;
}

std::vector<float> const& restSignal() {
    static std::vector<float> const signal = [] {
        std::vector<float> x(static_cast<std::size_t>(20 * rate));
        std::mt19937 random(5);
        std::normal_distribution<float> hiss(0.0f, 1e-4f);
        for (std::size_t i = 0; i < x.size(); ++i) {
            double const t = static_cast<double>(i) / rate;
            x[i] = hiss(random) + static_cast<float>(0.01 * std::sin(2.0 * std::numbers::pi * 50.0 * t) +
                                                     0.003 * std::sin(2.0 * std::numbers::pi * 3000.0 * t));
        }
        return x;
    }();
    return signal;
}

template <typename T>
void runModule(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::ModuleInstanceOf<T> instance;
    instance.prepare({.sampleRate = rate, .maxBlockFrames = frames, .inputChannels = 1, .outputChannels = 1});
    kv::AudioBuffer input(1, frames), output(1, frames);
    kv::ProcessContext context{.input = input.block(), .output = output.block()};
    std::vector<float> const& signal = restSignal();
    std::uint64_t at = 0;
    auto block = [&] {
        if (at + frames > signal.size()) at = 0;
        std::copy_n(signal.data() + at, frames, input.channel(0));
        at += frames;
        instance.process(context);
    };
    // Ten seconds in, so that floors, tones and notches are in place.
    for (std::uint64_t n = 0; n < static_cast<std::uint64_t>(10 * rate) / frames; ++n) block();
    double worst = 0.0;
    for (auto _ : state) {
        double const start = threadMicroseconds();
        block();
        worst = std::max(worst, threadMicroseconds() - start);
        benchmark::DoNotOptimize(output.channel(0)[frames - 1]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
    state.counters["x realtime"] =
        benchmark::Counter(static_cast<double>(frames) / rate, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["worst us"] = worst;
}

void feedbackSuppressorBench(benchmark::State& state) {
    runModule<kv::modules::FeedbackSuppressor>(state);
}
void humFilterBench(benchmark::State& state) {
    runModule<kv::modules::HumFilter>(state);
}
void inputFixBench(benchmark::State& state) {
    runModule<kv::modules::InputFix>(state);
}
void noiseReducerBench(benchmark::State& state) {
    runModule<kv::modules::NoiseReducer>(state);
}
void whineFilterBench(benchmark::State& state) {
    runModule<kv::modules::WhineFilter>(state);
}

}  // namespace

BENCHMARK(feedbackSuppressorBench)->Arg(64)->Arg(512);
BENCHMARK(humFilterBench)->Arg(64)->Arg(512);
BENCHMARK(inputFixBench)->Arg(64)->Arg(512);
BENCHMARK(noiseReducerBench)->Arg(64)->Arg(512);
BENCHMARK(whineFilterBench)->Arg(64)->Arg(512);

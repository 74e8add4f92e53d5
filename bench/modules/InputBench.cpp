// The input-repair modules at 48 kHz through the instance base, mono, on a rest that
// keeps every analysis busy: faint hiss, a 50 Hz hum and a 3 kHz whine, ten seconds in,
// so that floors, tones and notches are in place. "worst us" is the slowest single block
// seen, which matters for the modules that analyse in bursts (the whine filter's hop
// ends, the feedback suppressor's transform every hop).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include "ModuleTiming.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/input/FeedbackSuppressor.h"
#include "kv/modules/input/HumFilter.h"
#include "kv/modules/input/InputFix.h"
#include "kv/modules/input/NoiseReducer.h"
#include "kv/modules/input/WhineFilter.h"

namespace {

using kv::bench::rate;

/// Twenty seconds of the rest, made once for every case.
kv::AudioBuffer const& restSignal() {
    static kv::AudioBuffer const signal = [] {
        kv::AudioBuffer x(1, static_cast<std::uint64_t>(20 * rate));
        std::mt19937 random(5);
        std::normal_distribution<float> hiss(0.0f, 1e-4f);
        for (std::uint64_t i = 0; i < x.frameCount(); ++i) {
            double const t = static_cast<double>(i) / rate;
            x.channel(0)[i] =
                hiss(random) + static_cast<float>(0.01 * std::sin(2.0 * std::numbers::pi * 50.0 * t) +
                                                  0.003 * std::sin(2.0 * std::numbers::pi * 3000.0 * t));
        }
        return x;
    }();
    return signal;
}

template <typename T>
void repair(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::ModuleInstanceOf<T> instance;
    kv::bench::timeModule(state, instance,
                          {.frames = frames,
                           .sampleRate = rate,
                           .signal = restSignal().block(),
                           .outputChannels = 1,
                           .settleBlocks = static_cast<std::uint64_t>(10 * rate) / frames,
                           .worstBlock = true});
}

}  // namespace

BENCHMARK(repair<kv::modules::FeedbackSuppressor>)->Name("Input/FeedbackSuppressor")->Arg(64)->Arg(512);
BENCHMARK(repair<kv::modules::HumFilter>)->Name("Input/HumFilter")->Arg(64)->Arg(512);
BENCHMARK(repair<kv::modules::InputFix>)->Name("Input/InputFix")->Arg(64)->Arg(512);
BENCHMARK(repair<kv::modules::NoiseReducer>)->Name("Input/NoiseReducer")->Arg(64)->Arg(512);
BENCHMARK(repair<kv::modules::WhineFilter>)->Name("Input/WhineFilter")->Arg(64)->Arg(512);

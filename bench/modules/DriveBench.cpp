// Each drive pedal at 48 kHz through its module instance, mono, on a decaying chord, in
// blocks of 64 and 512 frames. The clean boost, overdrive and treble boost run their
// circuits 4 times oversampled, the distortion and the fuzz 8 times.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "ModuleTiming.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/drive/CleanBoost.h"
#include "kv/modules/drive/Distortion.h"
#include "kv/modules/drive/Fuzz.h"
#include "kv/modules/drive/Overdrive.h"
#include "kv/modules/drive/TrebleBoost.h"

namespace {

using kv::bench::rate;

/// A decaying two-note chord at guitar level (peak 0.5), one second long.
kv::AudioBuffer guitarChord() {
    kv::AudioBuffer x(1, static_cast<std::uint64_t>(rate));
    for (std::uint64_t i = 0; i < x.frameCount(); ++i) {
        double const t = static_cast<double>(i) / rate;
        x.channel(0)[i] = static_cast<float>(0.5 * std::exp(-2.0 * t) *
                                             (0.6 * std::sin(2 * std::numbers::pi * 110.0 * t) +
                                              0.4 * std::sin(2 * std::numbers::pi * 164.8 * t)));
    }
    return x;
}

template <typename T>
void pedal(benchmark::State& state) {
    kv::ModuleInstanceOf<T> instance;
    kv::AudioBuffer const chord = guitarChord();
    kv::bench::timeModule(state, instance,
                          {.frames = static_cast<std::uint64_t>(state.range(0)),
                           .sampleRate = rate,
                           .signal = chord.block(),
                           .outputChannels = 1});
}

BENCHMARK(pedal<kv::modules::CleanBoost>)->Name("Drive/CleanBoost")->Arg(64)->Arg(512);
BENCHMARK(pedal<kv::modules::Distortion>)->Name("Drive/Distortion")->Arg(64)->Arg(512);
BENCHMARK(pedal<kv::modules::Fuzz>)->Name("Drive/Fuzz")->Arg(64)->Arg(512);
BENCHMARK(pedal<kv::modules::Overdrive>)->Name("Drive/Overdrive")->Arg(64)->Arg(512);
BENCHMARK(pedal<kv::modules::TrebleBoost>)->Name("Drive/TrebleBoost")->Arg(64)->Arg(512);

}  // namespace

// Each drive pedal at 48 kHz through its module instance, mono, at its default knobs, in
// blocks of 64 and 512 frames: on a decaying chord (what a guitarist plays; argument 0)
// and on noise (the stress case that keeps every junction working; argument 1). The
// overdrive runs its circuit 4 times oversampled and the distortion 8 times; the clean
// boost and the treble boost, which average their collectors over each step, twice, and
// the fuzz 4 times.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "ModuleTiming.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/drive/CleanBoost.h"
#include "kv/modules/drive/Distortion.h"
#include "kv/modules/drive/Fuzz.h"
#include "kv/modules/drive/Overdrive.h"
#include "kv/modules/drive/TrebleBoost.h"

namespace {

using kv::bench::rate;

// Arguments: block frames, signal (0 the chord, 1 noise).
template <typename T>
void pedal(benchmark::State& state) {
    kv::ModuleInstanceOf<T> instance;
    bool const noisy = state.range(1) == 1;
    state.SetLabel(noisy ? "noise" : "chord");
    kv::AudioBuffer const input =
        noisy ? kv::bench::noise(1, static_cast<std::uint64_t>(rate), 777) : kv::bench::guitarChord(rate);
    kv::bench::timeModule(state, instance,
                          {.frames = static_cast<std::uint64_t>(state.range(0)),
                           .sampleRate = rate,
                           .signal = input.block(),
                           .outputChannels = 1});
}

void blocksAndSignals(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({{64, 512}, {0, 1}});
}

BENCHMARK(pedal<kv::modules::CleanBoost>)->Name("Drive/CleanBoost")->Apply(blocksAndSignals);
BENCHMARK(pedal<kv::modules::Distortion>)->Name("Drive/Distortion")->Apply(blocksAndSignals);
BENCHMARK(pedal<kv::modules::Fuzz>)->Name("Drive/Fuzz")->Apply(blocksAndSignals);
BENCHMARK(pedal<kv::modules::Overdrive>)->Name("Drive/Overdrive")->Apply(blocksAndSignals);
BENCHMARK(pedal<kv::modules::TrebleBoost>)->Name("Drive/TrebleBoost")->Apply(blocksAndSignals);

}  // namespace

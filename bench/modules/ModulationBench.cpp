// The modulation modules at their defaults, and the phaser with eight stages, its
// costliest setting.

#include <benchmark/benchmark.h>

#include "ModuleTiming.h"
#include "kv/modules/modulation/Chorus.h"
#include "kv/modules/modulation/Flanger.h"
#include "kv/modules/modulation/Phaser.h"
#include "kv/modules/modulation/Tremolo.h"
#include "kv/modules/modulation/Vibrato.h"

namespace {

// Each case only picks a module type and, for one of them, a setting; timeBuiltIn does the rest. A
// parameter that is not listed keeps its default, so changing a default in a module changes what
// its case measures.
void chorus(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Chorus>(state);
}
void flanger(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Flanger>(state);
}
void phaser(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Phaser>(state);
}
void phaserEightStages(benchmark::State& state) {
    // The value picks an entry, it is not a count: 3 selects eight stages. Reordering the module's
    // choices would change what is timed without any error here.
    kv::bench::timeBuiltIn<kv::modules::Phaser>(state, {{"stages", 3.0f}});
}
void tremolo(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Tremolo>(state);
}
void vibrato(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Vibrato>(state);
}

}  // namespace

BENCHMARK(chorus)->Name("Modulation/Chorus")->Arg(64)->Arg(512);
BENCHMARK(flanger)->Name("Modulation/Flanger")->Arg(64)->Arg(512);
BENCHMARK(phaser)->Name("Modulation/Phaser")->Arg(64)->Arg(512);
BENCHMARK(phaserEightStages)->Name("Modulation/PhaserEightStages")->Arg(64)->Arg(512);
BENCHMARK(tremolo)->Name("Modulation/Tremolo")->Arg(64)->Arg(512);
BENCHMARK(vibrato)->Name("Modulation/Vibrato")->Arg(64)->Arg(512);

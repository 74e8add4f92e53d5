// The delay as a digital line at its defaults, and as tape, its costliest type (two
// LFOs and saturation) in stereo.

#include <benchmark/benchmark.h>

#include "ModuleTiming.h"
#include "kv/modules/delay/Delay.h"

namespace {

void digital(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Delay>(state);
}
void tape(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Delay>(state, {{"type", 2.0f}, {"stereo", 2.0f}});
}

}  // namespace

BENCHMARK(digital)->Name("Delay/Digital")->Arg(64)->Arg(512);
BENCHMARK(tape)->Name("Delay/Tape")->Arg(64)->Arg(512);

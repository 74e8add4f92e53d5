// The reverb in each of its types, and the shimmer loop (a pitch voice inside the
// reverb), its costliest setting.

#include <benchmark/benchmark.h>

#include "ModuleTiming.h"
#include "kv/modules/reverb/Reverb.h"

namespace {

void hall(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Reverb>(state);
}
void room(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Reverb>(state, {{"type", 0.0f}});
}
void plate(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Reverb>(state, {{"type", 2.0f}});
}
void spring(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Reverb>(state, {{"type", 3.0f}});
}
void shimmer(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Reverb>(state, {{"shimmer", 0.6f}});
}

}  // namespace

BENCHMARK(hall)->Name("Reverb/Hall")->Arg(64)->Arg(512);
BENCHMARK(room)->Name("Reverb/Room")->Arg(64)->Arg(512);
BENCHMARK(plate)->Name("Reverb/Plate")->Arg(64)->Arg(512);
BENCHMARK(spring)->Name("Reverb/Spring")->Arg(64)->Arg(512);
BENCHMARK(shimmer)->Name("Reverb/Shimmer")->Arg(64)->Arg(512);

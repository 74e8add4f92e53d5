// The swept-filter modules at their defaults, and the auto wah, whose filter is
// redesigned every frame.

#include <benchmark/benchmark.h>

#include "ModuleTiming.h"
#include "kv/modules/filter/EnvelopeFilter.h"
#include "kv/modules/filter/Wah.h"

namespace {

void envelopeFilter(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::EnvelopeFilter>(state);
}
void wah(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Wah>(state);
}
void wahAuto(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Wah>(state, {{"mode", 1.0f}});
}

}  // namespace

BENCHMARK(envelopeFilter)->Name("Filter/EnvelopeFilter")->Arg(64)->Arg(512);
BENCHMARK(wah)->Name("Filter/Wah")->Arg(64)->Arg(512);
BENCHMARK(wahAuto)->Name("Filter/WahAuto")->Arg(64)->Arg(512);

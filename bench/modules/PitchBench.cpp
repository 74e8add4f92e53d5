// The pitch modules at their defaults, and the octaver with every voice up.

#include <benchmark/benchmark.h>

#include "ModuleTiming.h"
#include "kv/modules/pitch/Octaver.h"
#include "kv/modules/pitch/PitchShifter.h"

namespace {

void octaver(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::Octaver>(state);
}
void octaverAllVoices(benchmark::State& state) {
    // Only the voices that the defaults leave out need a level here; the unlisted parameters keep
    // theirs. If a default were lowered to zero, this case would no longer time every voice.
    kv::bench::timeBuiltIn<kv::modules::Octaver>(state, {{"deep", 0.5f}, {"up", 0.5f}});
}
void pitchShifter(benchmark::State& state) {
    kv::bench::timeBuiltIn<kv::modules::PitchShifter>(state);
}

}  // namespace

BENCHMARK(octaver)->Name("Pitch/Octaver")->Arg(64)->Arg(512);
BENCHMARK(octaverAllVoices)->Name("Pitch/OctaverAllVoices")->Arg(64)->Arg(512);
BENCHMARK(pitchShifter)->Name("Pitch/PitchShifter")->Arg(64)->Arg(512);

/*
 * Times the octaver, pitch shifter, reverb, envelope filter and wah by handing each module type to
 * the shared runModule template, with parameter overrides by name where a case needs them. The
 * benchmark state carries the registered argument, 64 or 512, through to that template.
 */
#include "BuiltInModuleBench.h"
#include "kv/modules/filter/EnvelopeFilter.h"
#include "kv/modules/filter/Wah.h"
#include "kv/modules/pitch/Octaver.h"
#include "kv/modules/pitch/PitchShifter.h"
#include "kv/modules/reverb/Reverb.h"

// The pitch, reverb and swept-filter modules at their defaults, plus their costliest
// settings: every octaver voice, the shimmer loop (a pitch voice inside the reverb), and
// an auto wah whose filter is redesigned every frame.

namespace {

void octaver(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Octaver>(state);
}
void octaverAllVoices(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Octaver>(state, {{"deep", 0.5f}, {"up", 0.5f}});
}
void pitchShifter(benchmark::State& state) {
    kv::bench::runModule<kv::modules::PitchShifter>(state);
}
// Sets no type, so it times whichever type the module defaults to; a changed default would
// silently change what this measures.
void reverbHall(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Reverb>(state);
}
// The type is chosen by number, so renumbering the reverb's types would still compile but time
// another one.
void reverbRoom(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Reverb>(state, {{"type", 0.0f}});
}
void reverbPlate(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Reverb>(state, {{"type", 2.0f}});
}
void reverbSpring(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Reverb>(state, {{"type", 3.0f}});
}
// Leaves the type at its default, so the difference from reverbHall is the cost of the shimmer
// setting.
void reverbShimmer(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Reverb>(state, {{"shimmer", 0.6f}});
}
void envelopeFilter(benchmark::State& state) {
    kv::bench::runModule<kv::modules::EnvelopeFilter>(state);
}
void wah(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Wah>(state);
}
void wahAuto(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Wah>(state, {{"mode", 1.0f}});
}

}  // namespace

// Results are reported under the function's name and argument, here octaver/64 and octaver/512, so
// renaming a function breaks comparison with saved results.
BENCHMARK(octaver)->Arg(64)->Arg(512);
BENCHMARK(octaverAllVoices)->Arg(64)->Arg(512);
BENCHMARK(pitchShifter)->Arg(64)->Arg(512);
BENCHMARK(reverbHall)->Arg(64)->Arg(512);
BENCHMARK(reverbRoom)->Arg(64)->Arg(512);
BENCHMARK(reverbPlate)->Arg(64)->Arg(512);
BENCHMARK(reverbSpring)->Arg(64)->Arg(512);
BENCHMARK(reverbShimmer)->Arg(64)->Arg(512);
BENCHMARK(envelopeFilter)->Arg(64)->Arg(512);
BENCHMARK(wah)->Arg(64)->Arg(512);
BENCHMARK(wahAuto)->Arg(64)->Arg(512);

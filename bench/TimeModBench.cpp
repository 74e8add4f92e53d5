/*
 * Times the delay and modulation modules, each function handing one module type to the shared
 * runModule with an optional list of parameter ids and values. Without a list the module keeps its
 * defaults. Setup, timing and reporting are all left to that runner.
 */
#include "BuiltInModuleBench.h"
#include "kv/modules/delay/Delay.h"
#include "kv/modules/modulation/Chorus.h"
#include "kv/modules/modulation/Flanger.h"
#include "kv/modules/modulation/Phaser.h"
#include "kv/modules/modulation/Tremolo.h"
#include "kv/modules/modulation/Vibrato.h"

// The delay and modulation modules at their defaults, plus their costliest settings
// (Tape's two LFOs and saturation; eight phaser stages).

namespace {

void delayDigital(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Delay>(state);
}
void delayTape(benchmark::State& state) {
    // Both parameters are choices passed as floats; "type" 2 selects Tape.
    kv::bench::runModule<kv::modules::Delay>(state, {{"type", 2.0f}, {"stereo", 2.0f}});
}
void chorus(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Chorus>(state);
}
void flanger(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Flanger>(state);
}
void phaser(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Phaser>(state);
}
void phaserEightStages(benchmark::State& state) {
    // The value is the position of the choice, not the number of stages: 3 stands for eight.
    kv::bench::runModule<kv::modules::Phaser>(state, {{"stages", 3.0f}});
}
void tremolo(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Tremolo>(state);
}
void vibrato(benchmark::State& state) {
    kv::bench::runModule<kv::modules::Vibrato>(state);
}

}  // namespace

// No Name is given here, so results appear under the function names, followed by the argument 64
// or 512.
BENCHMARK(delayDigital)->Arg(64)->Arg(512);
BENCHMARK(delayTape)->Arg(64)->Arg(512);
BENCHMARK(chorus)->Arg(64)->Arg(512);
BENCHMARK(flanger)->Arg(64)->Arg(512);
BENCHMARK(phaser)->Arg(64)->Arg(512);
BENCHMARK(phaserEightStages)->Arg(64)->Arg(512);
BENCHMARK(tremolo)->Arg(64)->Arg(512);
BENCHMARK(vibrato)->Arg(64)->Arg(512);

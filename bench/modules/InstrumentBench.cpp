// The instruments at 48 kHz, mono, block 64, holding a chord of 8 voices and of as many
// as each can sound at once (the sampler's voice limit raised to 32; 12 strings; 8
// tones). Argument: voices.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "ModuleTiming.h"
#include "kv/base/MidiEvent.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/instrument/Instrument.h"
#include "kv/modules/instrument/Sampler.h"
#include "kv/modules/instrument/StringModel.h"
#include "kv/modules/instrument/ToneGenerator.h"

namespace {

using kv::bench::rate;

/// A sampler instrument made in memory: one looping 2 s sample per octave.
std::shared_ptr<kv::Asset const> benchInstrument() {
    auto instrument = std::make_shared<kv::modules::instrument::Instrument>();
    instrument->name = "Bench";
    instrument->sampleRate = rate;
    for (int octave = 0; octave < 8; ++octave) {
        std::vector<float> data(96000 + 4, 0.0f);
        for (std::size_t i = 0; i < 96000; ++i) data[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        instrument->samples.push_back(std::move(data));
        instrument->lengths.push_back(96000);
        kv::modules::instrument::Zone zone;
        zone.sample = static_cast<std::uint32_t>(octave);
        zone.root = zone.keyLow = 12 * octave + 12;
        zone.keyHigh = zone.keyLow + 11;
        zone.loopStart = 1000;
        zone.loopEnd = 95000;
        instrument->zones.push_back(zone);
    }
    instrument->index();
    return std::make_shared<kv::modules::instrument::InstrumentAsset>(std::move(instrument));
}

/// Plays a chord of the benchmark's argument in voices, minor thirds up from C2, held
/// through every timed block.
template <typename T>
void playChord(benchmark::State& state, kv::bench::Settings settings) {
    kv::ModuleInstanceOf<T> instance;
    if (!kv::bench::applySettings(state, instance, settings)) return;
    if constexpr (std::is_same_v<T, kv::modules::Sampler>) instance.setAsset(0, benchInstrument());
    std::vector<kv::MidiEvent> notes;
    for (std::int64_t k = 0; k < state.range(0); ++k)
        notes.push_back(
            {.status = 0x90, .data1 = static_cast<std::uint8_t>(36 + 3 * k), .data2 = 100, .size = 3});
    kv::bench::timeModule(
        state, instance,
        {.frames = 64, .sampleRate = rate, .outputChannels = 1, .settleBlocks = 1, .firstEvents = notes});
}

void sampler(benchmark::State& state) {
    playChord<kv::modules::Sampler>(state, {{"voices", 32.0f}, {"release", 2000.0f}});
}
void strings(benchmark::State& state) {
    playChord<kv::modules::StringModel>(state, {{"sustain", 20.0f}});
}
void tones(benchmark::State& state) {
    playChord<kv::modules::ToneGenerator>(state, {});
}

}  // namespace

BENCHMARK(sampler)->Name("Instrument/Sampler")->Arg(8)->Arg(32);
BENCHMARK(strings)->Name("Instrument/StringModel")->Arg(8)->Arg(12);
BENCHMARK(tones)->Name("Instrument/ToneGenerator")->Arg(8);

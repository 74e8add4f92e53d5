/*
 * Times instruments holding a chord: one block with the note-ons starts the voices before the
 * clock runs, and the timed blocks after it carry no events, so they measure sustained rendering
 * rather than note starts. One template drives the three benchmarks, each of which passes its
 * module type, a voice count from the benchmark argument and an optional step that sets
 * parameters. The sampler alone is also given sound data, synthesised in memory.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/instrument/Instrument.h"
#include "kv/modules/instrument/Sampler.h"
#include "kv/modules/instrument/StringModel.h"
#include "kv/modules/instrument/ToneGenerator.h"

// The instruments at 48 kHz, block 64, with 8 voices and with as many as each can sound
// at once (the sampler's voice limit raised to 32; 12 strings; 8 tones). "x realtime" is
// seconds of audio per CPU second.

namespace {

constexpr double rate = 48000.0;

/// A sampler instrument made in memory: one looping 2 s sample per octave.
std::shared_ptr<kv::Asset const> benchInstrument() {
    auto instrument = std::make_shared<kv::modules::sampler::Instrument>();
    instrument->name = "Bench";
    instrument->sampleRate = rate;
    for (int octave = 0; octave < 8; ++octave) {
        std::vector<float> data(96000 + 4, 0.0f);
        // 0.05 radians per frame is about 382 Hz at 48 kHz. The buffer's last four frames stay
        // zero and lie beyond the length of 96000 recorded below.
        for (std::size_t i = 0; i < 96000; ++i) data[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        instrument->samples.push_back(std::move(data));
        instrument->lengths.push_back(96000);
        kv::modules::sampler::Zone zone;
        zone.sample = static_cast<std::uint32_t>(octave);
        // Octave 0 covers keys 12 to 23 and octave 7 covers 96 to 107, so neighbouring zones meet
        // without overlap or gap.
        zone.root = zone.keyLow = 12 * octave + 12;
        zone.keyHigh = zone.keyLow + 11;
        zone.loopStart = 1000;
        zone.loopEnd = 95000;
        instrument->zones.push_back(zone);
    }
    instrument->index();
    return std::make_shared<kv::modules::sampler::InstrumentAsset>(std::move(instrument));
}

// Parameters are set before prepare, while the sampler's asset is handed over after it. setUp is a
// plain function pointer, so a lambda passed here must capture nothing; null skips the step.
template <typename T>
void playChord(benchmark::State& state, int voices, void (*setUp)(kv::ModuleInstanceOf<T>&)) {
    constexpr std::uint64_t frames = 64;
    kv::ModuleInstanceOf<T> instance;
    if (setUp != nullptr) setUp(instance);
    instance.prepare({.sampleRate = rate, .maxBlockFrames = frames, .inputChannels = 0, .outputChannels = 1});
    if constexpr (std::is_same_v<T, kv::modules::Sampler>) instance.setAsset(0, benchInstrument());
    kv::AudioBuffer output(1, frames);
    std::vector<kv::MidiEvent> notes;
    // Three semitones apart from key 36: 8 voices give keys 36 to 57.
    for (int k = 0; k < voices; ++k)
        notes.push_back(
            {.status = 0x90, .data1 = static_cast<std::uint8_t>(36 + 3 * k), .data2 = 100, .size = 3});
    kv::ProcessContext start{.output = output.block(), .events = notes};
    instance.process(start);
    // No events from here on, so no note-off arrives and the chord stays held.
    kv::ProcessContext context{.output = output.block()};
    for (auto _ : state) {
        instance.process(context);
        benchmark::DoNotOptimize(output.channel(0)[frames - 1]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
    state.counters["x realtime"] =
        benchmark::Counter(static_cast<double>(frames) / rate, benchmark::Counter::kIsIterationInvariantRate);
}

void sampler(benchmark::State& state) {
    playChord<kv::modules::Sampler>(state, static_cast<int>(state.range(0)), [](auto& m) {
        m.params().find("voices")->setValue(32.0f);
        m.params().find("release")->setValue(2000.0f);
    });
}
void strings(benchmark::State& state) {
    playChord<kv::modules::StringModel>(state, static_cast<int>(state.range(0)),
                                        [](auto& m) { m.params().find("sustain")->setValue(20.0f); });
}
void tones(benchmark::State& state) {
    playChord<kv::modules::ToneGenerator>(state, static_cast<int>(state.range(0)), nullptr);
}

}  // namespace

BENCHMARK(sampler)->Name("Instrument/Sampler")->Arg(8)->Arg(32);
BENCHMARK(strings)->Name("Instrument/StringModel")->Arg(8)->Arg(12);
BENCHMARK(tones)->Name("Instrument/ToneGenerator")->Arg(8);

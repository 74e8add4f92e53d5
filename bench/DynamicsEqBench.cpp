/*
 * Times dynamics and EQ modules block by block on two channels of noise and reports their speed as
 * a multiple of real time. Each benchmark function passes a module type and its parameter values
 * to one shared template, which sets up the instance, makes the input and runs the timed loop. The
 * sweeping variants also name one parameter that gets a new target before each block. The spectrum
 * benchmark stands apart: it prepares its own instance and times only reads.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/dynamics/Compressor.h"
#include "kv/modules/dynamics/Limiter.h"
#include "kv/modules/dynamics/NoiseGate.h"
#include "kv/modules/eq/Filter.h"
#include "kv/modules/eq/GraphicEq.h"
#include "kv/modules/eq/MatchEq.h"
#include "kv/modules/eq/ParametricEq.h"

// The dynamics and EQ modules at 48 kHz through their instances, stereo, on noise, with
// settings that keep every stage working (compressing, limiting, cuts and bands in).
// "xRealTime" is seconds of audio per second of processing: 1 is the whole budget of one
// core; at 48 kHz a 64-frame block has 1.33 ms.

namespace {

// Used both to prepare the instances and to turn frame counts into seconds, so the speed counter
// stays true if the rate is changed here.
constexpr double rate = 48000.0;

using Settings = std::initializer_list<std::pair<std::string_view, float>>;

// The settings list refers to a temporary array that lives only until the call ends, so it may be
// read here but must not be kept. An empty sweptId means that no parameter moves during the run.
template <typename T>
void run(benchmark::State& state, Settings settings, std::string_view sweptId = {}, float sweepA = 0.0f,
         float sweepB = 0.0f) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    kv::ModuleInstanceOf<T> instance;
    for (auto const& [id, value] : settings) instance.params().find(id)->setValue(value);
    instance.prepare(kv::ProcessSpec{rate, frames, 2, 2});

    // A few seconds of noise as input, read block after block; a separate output.
    constexpr std::uint64_t inputFrames = 1 << 17;
    // The length, 131072 frames or about 2.7 s, is a whole number of blocks at both registered
    // sizes: 2048 of 64 or 256 of 512.
    kv::AudioBuffer input(2, inputFrames);
    std::uint32_t seed = 1;
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t t = 0; t < inputFrames; ++t) {
            // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The seed
            // carries on from the first channel into the second, so the two get different noise,
            // the same on each run. The top 24 bits, divided by 2^23, less 1 and halved, give
            // samples from -0.5 up to just below 0.5.
            seed = seed * 1664525u + 1013904223u;
            input.channel(c)[t] =
                (static_cast<float>(seed >> 8) / static_cast<float>(1u << 23) - 1.0f) * 0.5f;
        }
    kv::AudioBuffer output(2, frames);
    // Looked up once, outside the timed loop, so the search by id does not count towards the block
    // time.
    kv::Param* const swept = sweptId.empty() ? nullptr : instance.params().find(sweptId);

    std::uint64_t position = 0;
    bool flip = false;
    for (auto _ : state) {
        if (swept != nullptr) {
            // A new target every block keeps the knob's smoothing, and so the redesigns, running.
            flip = !flip;
            // The first block gets sweepA, the second sweepB, and so on. This call is inside the
            // timed loop, so its cost is part of the figure.
            swept->setValue(flip ? sweepA : sweepB);
        }
        // Going back to the start before a block would run past the end keeps the sub-block inside
        // the input.
        if (position + frames > inputFrames) position = 0;
        kv::ProcessContext context{.input = input.block().subBlock(position, frames),
                                   .output = output.block()};
        instance.process(context);
        position += frames;
        benchmark::DoNotOptimize(output.channel(1)[frames - 1]);
        benchmark::ClobberMemory();
    }
    auto const processed = static_cast<double>(state.iterations()) * static_cast<double>(frames);
    state.SetItemsProcessed(static_cast<std::int64_t>(processed));
    // kIsRate divides the audio seconds by the measured time: 750 blocks of 64 frames are 1 s of
    // audio, so 0.01 s of processing shows as 100.
    state.counters["xRealTime"] = benchmark::Counter(processed / rate, benchmark::Counter::kIsRate);
}

void compressor(benchmark::State& state) {
    run<kv::modules::Compressor>(state, {{"threshold", -30.0f}, {"sidechain", 100.0f}, {"makeup", 6.0f}});
}
void noiseGate(benchmark::State& state) {
    run<kv::modules::NoiseGate>(state, {{"threshold", -20.0f}});
}
void limiter(benchmark::State& state) {
    run<kv::modules::Limiter>(state, {{"drive", 12.0f}});
}
void filter(benchmark::State& state) {
    run<kv::modules::Filter>(state, {{"lowCut", 120.0f}, {"highCut", 6000.0f}, {"slope", 1.0f}});
}
void filterSweeping(benchmark::State& state) {
    // The swept values replace the 120 Hz lowCut from the first block on.
    run<kv::modules::Filter>(state, {{"lowCut", 120.0f}, {"highCut", 6000.0f}, {"slope", 1.0f}}, "lowCut",
                             100.0f, 800.0f);
}
void graphicEq(benchmark::State& state) {
    run<kv::modules::GraphicEq>(state, {{"band125", 4.0f}, {"band1k", -6.0f}, {"band4k", 3.0f}});
}
void matchEq(benchmark::State& state) {
    run<kv::modules::MatchEq>(state, {{"b100", 4.0f}, {"b2k", -5.0f}});
}
void matchEqSweeping(benchmark::State& state) {
    run<kv::modules::MatchEq>(state, {{"b100", 4.0f}, {"b2k", -5.0f}}, "amount", 0.2f, 1.0f);
}
void parametricEq(benchmark::State& state) {
    run<kv::modules::ParametricEq>(
        state, {{"lowCutOn", 1.0f}, {"highCutOn", 1.0f}, {"mid1Gain", 6.0f}, {"lowGain", 3.0f}});
}
void parametricEqSweeping(benchmark::State& state) {
    run<kv::modules::ParametricEq>(state, {{"lowCutOn", 1.0f}, {"highCutOn", 1.0f}, {"mid1Gain", 6.0f}},
                                   "mid1Freq", 300.0f, 2000.0f);
}

// The 48-band spectrum reading, as the page's telemetry asks for it (control thread).
void parametricEqSpectrumRead(benchmark::State& state) {
    kv::ModuleInstanceOf<kv::modules::ParametricEq> instance;
    instance.prepare(kv::ProcessSpec{rate, 512, 2, 2});
    float values[48] = {};
    for (auto _ : state) {
        instance.read(values);
        benchmark::DoNotOptimize(values[47]);
    }
}

BENCHMARK(compressor)->Arg(64)->Arg(512);
BENCHMARK(noiseGate)->Arg(64)->Arg(512);
BENCHMARK(limiter)->Arg(64)->Arg(512);
BENCHMARK(filter)->Arg(64)->Arg(512);
BENCHMARK(filterSweeping)->Arg(64)->Arg(512);
BENCHMARK(graphicEq)->Arg(64)->Arg(512);
BENCHMARK(matchEq)->Arg(64)->Arg(512);
BENCHMARK(matchEqSweeping)->Arg(64)->Arg(512);
BENCHMARK(parametricEq)->Arg(64)->Arg(512);
BENCHMARK(parametricEqSweeping)->Arg(64)->Arg(512);
// Takes no Arg because the function never reads state.range; its block size is fixed at 512.
BENCHMARK(parametricEqSpectrumRead);

}  // namespace

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "RealTime.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/DenormalGuard.h"
#include "kv/drums/DrumKit.h"

namespace {

constexpr double practiceRate = 48000.0;

/// Hits every drum twice, so that both voices of each sound (the earlier one releasing).
void hitAll(kv::drums::DrumKit& kit) {
    for (int round = 0; round < 2; ++round)
        for (std::size_t lane = 0; lane < kv::drums::drumCount; ++lane)
            kit.hit(static_cast<kv::drums::Drum>(lane), 0.9f);
}

/// The drum kit with all 22 voices sounding, in blocks of `range(0)` frames. Every drum is
/// hit again every 640 frames, before a released voice can fade out, so the hits' set-up
/// is timed too.
void drumKitFull(benchmark::State& state) {
    auto const blockFrames = static_cast<std::uint64_t>(state.range(0));
    kv::drums::DrumKit kit;
    kit.prepare(practiceRate);
    kit.setKit(1);
    kv::AudioBuffer out(2, blockFrames);
    std::array<float, 5> const levels{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    kv::DenormalGuard denormals;
    std::uint64_t frames = 0;
    std::uint64_t active = 0;
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        if (frames % 640 < blockFrames) hitAll(kit);
        kit.render(out.block(), 0, blockFrames, 0.5f, levels);
        benchmark::DoNotOptimize(out.channel(0)[0]);
        frames += blockFrames;
        state.PauseTiming();
        for (std::size_t lane = 0; lane < kv::drums::drumCount; ++lane)
            for (std::size_t v = 0; v < 2; ++v)
                active += kit.voice(static_cast<kv::drums::Drum>(lane), v).active;
        ++blocks;
        for (std::uint64_t c = 0; c < 2; ++c) std::fill_n(out.channel(c), blockFrames, 0.0f);
        state.ResumeTiming();
    }
    kv::bench::reportRealTime(state, blockFrames, practiceRate);
    state.counters["voices"] = blocks > 0 ? static_cast<double>(active) / static_cast<double>(blocks) : 0.0;
}

}  // namespace

BENCHMARK(drumKitFull)->Name("Practice/DrumKitFull")->Arg(64)->Arg(512);

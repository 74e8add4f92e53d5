#pragma once

// Times one built-in module through its instance at 48 kHz, stereo, in place. Reports
// frames per second and "xRealTime": seconds of audio rendered per second of CPU, so 100
// means the module alone takes 1 % of the audio thread's budget.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"

namespace kv::bench {

template <typename T>
void runModule(benchmark::State& state,
               std::vector<std::pair<std::string_view, float>> const& settings = {}) {
    constexpr double rate = 48000.0;
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    ModuleInstanceOf<T> instance;
    for (auto const& [id, value] : settings)
        if (Param* const param = instance.params().find(id)) param->setValue(value);
    instance.prepare(ProcessSpec{rate, frames, 2, 2});
    AudioBuffer input(2, frames), buffer(2, frames);
    // A steady noise-like guitar level: a cheap linear congruential generator.
    std::uint32_t seed = 12345;
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < frames; ++i) {
            seed = seed * 1664525u + 1013904223u;
            input.channel(c)[i] = 0.5f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
        }
    ProcessContext context{.input = buffer.block(),
                           .output = buffer.block(),
                           .transport = Transport{.tempoBpm = 120.0, .playing = true}};
    for (auto _ : state) {
        for (std::uint64_t c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < frames; ++i) buffer.channel(c)[i] = input.channel(c)[i];
        instance.process(context);
        benchmark::DoNotOptimize(buffer.channel(0)[frames - 1]);
        benchmark::ClobberMemory();
    }
    auto const total = state.iterations() * static_cast<std::int64_t>(frames);
    state.SetItemsProcessed(total);
    state.counters["xRealTime"] =
        benchmark::Counter(static_cast<double>(total) / rate, benchmark::Counter::kIsRate);
}

}  // namespace kv::bench

// The cabinet at 48 kHz with a half-second impulse response made here: stereo and in
// place on a 110 Hz tone, and mono (a mono response, as most cabinet files are, on the
// mono signal of an amp) with the spread of its block costs, since a block that costs
// many times the others is what makes a sound card drop out.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "ModuleTiming.h"
#include "kv/assets/AudioAsset.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/cab/Cabinet.h"

namespace {

using kv::bench::rate;

/// A decaying ringing response per channel, half a second unless told.
kv::AudioBuffer halfSecondResponse(std::uint64_t channels = 2, double seconds = 0.5) {
    auto const frames = static_cast<std::uint64_t>(seconds * rate);
    kv::AudioBuffer ir(channels, frames);
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t i = 0; i < frames; ++i)
            ir.channel(c)[i] =
                static_cast<float>(std::exp(-8.0 * static_cast<double>(i) / frames) *
                                   std::sin(0.37 * static_cast<double>(i) + static_cast<double>(c)));
    return ir;
}

void cabinetHalfSecond(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    auto const cab = std::make_unique<kv::ModuleInstanceOf<kv::modules::Cabinet>>();
    cab->setAsset(0, std::make_shared<kv::AudioAsset>(halfSecondResponse(), rate, rate));
    kv::AudioBuffer input(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < frames; ++i)
            input.channel(c)[i] =
                static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 110.0 * i / rate));
    kv::bench::timeModule(
        state, *cab,
        {.frames = frames, .sampleRate = rate, .signal = std::as_const(input).block(), .inPlace = true});
}
BENCHMARK(cabinetHalfSecond)->Name("Cab/CabinetHalfSecond")->Arg(64)->Arg(512);

// Mono response, mono input, two outputs.
void cabinetMono(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    auto const cab = std::make_unique<kv::ModuleInstanceOf<kv::modules::Cabinet>>();
    cab->setAsset(0, std::make_shared<kv::AudioAsset>(halfSecondResponse(1), rate, rate));
    kv::AudioBuffer input(1, frames);
    for (std::uint64_t i = 0; i < frames; ++i)
        input.channel(0)[i] = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 110.0 * i / rate));
    kv::bench::timeModule(state, *cab,
                          {.frames = frames, .sampleRate = rate, .signal = std::as_const(input).block(), .outputChannels = 2});
}
BENCHMARK(cabinetMono)->Name("Cab/CabinetMono")->Arg(64)->Arg(512);

// The same with each block's thread CPU time kept over a whole number of tail partitions:
// "median us", "worst us", "worst/median" and "worst place/median" (the clock reads slow
// the run itself down, so its "x realtime" is not the cabinet's).
void cabinetMonoSpread(benchmark::State& state) {
    auto const frames = static_cast<std::uint64_t>(state.range(0));
    auto const cab = std::make_unique<kv::ModuleInstanceOf<kv::modules::Cabinet>>();
    double const seconds = static_cast<double>(state.range(1)) / 1000.0;
    cab->setAsset(0, std::make_shared<kv::AudioAsset>(halfSecondResponse(1, seconds), rate, rate));
    kv::AudioBuffer input(1, frames);
    for (std::uint64_t i = 0; i < frames; ++i)
        input.channel(0)[i] = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 110.0 * i / rate));
    kv::bench::ModulePlayer<kv::ModuleInstanceOf<kv::modules::Cabinet>> player(
        *cab, {.frames = frames, .sampleRate = rate, .signal = std::as_const(input).block(), .outputChannels = 2});
    // 64 tail partitions' worth of blocks, kept round and round; made before timing.
    std::vector<double> costs(std::max<std::uint64_t>(1, 65536 / frames), 0.0);
    std::size_t next = 0;
    std::size_t filled = 0;
    float const* const last = player.out().channel(0) + frames - 1;
    for (auto _ : state) {
        double const start = kv::bench::threadMicroseconds();
        player.playBlock();
        costs[next] = kv::bench::threadMicroseconds() - start;
        next = (next + 1) % costs.size();
        filled = std::max(filled, next == 0 ? costs.size() : next);
        benchmark::DoNotOptimize(*last);
        benchmark::ClobberMemory();
    }
    kv::bench::reportRealTime(state, frames, rate);
    costs.resize(std::max<std::size_t>(1, filled));
    // The same place in the tail partition's cycle, block after block: the median of each
    // place is the algorithm's cost there, free of the one-off stalls (an interrupt, a
    // cold cache) that the single worst block of a busy machine also holds.
    std::size_t const places = std::max<std::size_t>(1, 1024 / frames);
    double worstPlace = 0.0;
    if (costs.size() >= 3 * places && costs.size() % places == 0) {
        std::vector<double> place;
        for (std::size_t p = 0; p < places; ++p) {
            place.clear();
            for (std::size_t i = p; i < costs.size(); i += places) place.push_back(costs[i]);
            std::nth_element(place.begin(), place.begin() + static_cast<std::ptrdiff_t>(place.size() / 2),
                             place.end());
            worstPlace = std::max(worstPlace, place[place.size() / 2]);
        }
    }
    double const worst = *std::max_element(costs.begin(), costs.end());
    std::nth_element(costs.begin(), costs.begin() + static_cast<std::ptrdiff_t>(costs.size() / 2), costs.end());
    double const median = costs[costs.size() / 2];
    state.counters["median us"] = median;
    state.counters["worst us"] = worst;
    state.counters["worst/median"] = median > 0.0 ? worst / median : 0.0;
    state.counters["worst place/median"] = median > 0.0 ? worstPlace / median : 0.0;
}
// Arguments: block frames, response length in milliseconds (cabinet files run from tens of
// milliseconds to a second or two).
BENCHMARK(cabinetMonoSpread)
    ->Name("Cab/CabinetMonoSpread")
    ->Args({64, 500})
    ->Args({512, 500})
    ->Args({64, 100})
    ->Args({64, 2000});

}  // namespace

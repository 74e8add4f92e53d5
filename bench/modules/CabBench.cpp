// The cabinet at 48 kHz with a half-second stereo impulse response made here, stereo and
// in place on a 110 Hz tone.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <utility>

#include "ModuleTiming.h"
#include "kv/assets/AudioAsset.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/cab/Cabinet.h"

namespace {

using kv::bench::rate;

/// Half a second of a decaying ringing response per channel.
kv::AudioBuffer halfSecondResponse() {
    auto const frames = static_cast<std::uint64_t>(0.5 * rate);
    kv::AudioBuffer ir(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c)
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

}  // namespace

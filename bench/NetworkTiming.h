#pragma once

// How a neural capture's network is timed on its own, outside any module: block after
// block of a mono signal, round and round, then "x realtime".

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "RealTime.h"
#include "kv/base/AudioBuffer.h"
#include "kv/nam/Dsp.h"

namespace kv::bench {

/// Plays `model` (already reset for `block` frames) on `input`'s first channel, one
/// block of `block` frames per iteration, as audio at `sampleRate` Hz.
inline void timeNetwork(benchmark::State& state, nam::Dsp& model, int block, AudioBuffer const& input,
                        double sampleRate) {
    auto const frames = static_cast<std::uint64_t>(block);
    std::vector<float> output(frames);
    std::uint64_t position = 0;
    for (auto _ : state) {
        if (position + frames > input.frameCount()) position = 0;
        float const* in = input.channel(0) + position;
        float* out = output.data();
        model.process(&in, &out, block);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
        position += frames;
    }
    reportRealTime(state, frames, sampleRate);
}

}  // namespace kv::bench

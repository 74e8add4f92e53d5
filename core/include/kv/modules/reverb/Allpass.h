#pragma once

#include <algorithm>
#include <cstdint>

#include "kv/dsp/DelayLine.h"

namespace kv::modules::reverb {

/// A Schroeder allpass on a delay line: w = x + g·d is stored and d − g·w comes out,
/// where d is w from `delay` samples ago (plus an optional modulation). Flat in
/// magnitude, it smears an impulse into a dense burst. Audio thread once prepared.
struct Allpass {
    dsp::DelayLine line;
    double delay = 1.0;  ///< nominal, in samples; at least 1

    /// Control thread: a nominal delay and the longest delay the line must hold.
    void prepare(std::uint64_t nominal, std::uint64_t longest) {
        line.prepare(longest);
        delay = static_cast<double>(std::max<std::uint64_t>(nominal, 1));
    }

    float process(float x, float g, double modulation = 0.0) noexcept {
        // The sample written `delay` samples before this one: one less than the ring's count
        // from its newest, since this frame's sample is not in yet.
        float const d = modulation == 0.0 ? line.read(static_cast<std::uint64_t>(delay) - 1)
                                          : line.readCubic(std::max(delay + modulation, 2.0) - 1.0);
        float const w = x + g * d;
        line.push(w);
        return d - g * w;
    }
};

}  // namespace kv::modules::reverb

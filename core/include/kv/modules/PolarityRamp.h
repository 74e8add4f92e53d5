#pragma once

#include <cmath>
#include <cstdint>

namespace kv::modules {

/// A polarity factor that flips between +1 and −1 by a short linear crossfade through 0,
/// so that inverting a signal never clicks. Owned by one module; the audio thread steps
/// it once per sample.
struct PolarityRamp {
    float polarity = 1.0f;        ///< the factor now
    float polarityTarget = 1.0f;  ///< +1 or −1
    float polarityStep = 0.0f;    ///< per sample while ramping
    std::uint64_t polaritySamples = 0;
    std::uint64_t polarityRamp = 0;  ///< crossfade length in samples

    /// Control thread: the crossfade lasts 5 ms at `sampleRate`; the factor sits at the
    /// polarity `inverted` asks for, with no ramp running.
    void prepare(double sampleRate, bool inverted) noexcept {
        polarityRamp = static_cast<std::uint64_t>(std::max(0.0, std::round(0.005 * sampleRate)));
        jump(inverted);
    }

    /// Audio thread: the factor jumps to the asked polarity.
    void jump(bool inverted) noexcept {
        polarity = polarityTarget = inverted ? -1.0f : 1.0f;
        polarityStep = 0.0f;
        polaritySamples = 0;
    }

    /// Audio thread, once per block: heads for the asked polarity when it changed.
    void aim(bool inverted) noexcept {
        float const target = inverted ? -1.0f : 1.0f;
        if (target == polarityTarget) return;
        polarityTarget = target;
        if (polarityRamp > 0) {
            polaritySamples = polarityRamp;
            polarityStep = (target - polarity) / static_cast<float>(polarityRamp);
        } else {
            jump(inverted);
        }
    }

    /// Audio thread: the factor for the next sample; the last step lands on the target.
    float next() noexcept {
        if (polaritySamples == 0) return polarity;
        polarity = --polaritySamples == 0 ? polarityTarget : polarity + polarityStep;
        return polarity;
    }
};

}  // namespace kv::modules

#pragma once

#include "kv/base/AudioBlock.h"

namespace kv::dsp {

/// The master output's last line of defence: silences non-finite samples, follows the
/// frame peak with an instant attack and a 150 ms release, turns the level down above
/// half scale and soft-clips what is still above half scale so that nothing leaves
/// louder than 0.966. One per engine; prepare on the control thread with audio stopped,
/// the rest on the audio thread.
class SafetyLimiter {
public:
    static constexpr float ceiling = 0.966f;

    /// Release coefficient for the rate (0 when the rate is not positive); resets.
    void prepare(double sampleRate) noexcept;

    // Audio thread: no allocation, locks or waits.

    /// Limits the block in place; returns the smallest total gain of any frame (1 when
    /// no frame was touched), also kept as blockGain().
    float process(AudioBlock block) noexcept;
    /// Envelope 0, gain 1, block gain 1.
    void reset() noexcept;
    float blockGain() const noexcept { return lastBlockGain; }

    /// The soft clip alone: identity up to 0.5 in magnitude, then a tanh knee that
    /// reaches at most `ceiling`. Non-finite input is not allowed here.
    static float clip(float sample) noexcept;

private:
    float release = 0.0f;
    float envelope = 0.0f;
    float gain = 1.0f;
    float lastBlockGain = 1.0f;
};

}  // namespace kv::dsp

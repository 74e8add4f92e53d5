#pragma once

#include <concepts>
#include <cstdint>

namespace kv {

/// A linear glide to a target over a fixed number of samples: the smoother of every
/// parameter, of the bypass fade, of the graph runtime's fades and of modules' own
/// internal glides (in double where a gain glides across a control tick). Plain data
/// owned by one thread (the audio thread once prepared); every operation is
/// constant-time, allocation-free and noexcept.
template <std::floating_point T>
struct BasicLinearRamp {
    T current = 0;  ///< the smoothed value
    T target = 0;
    T step = 0;                   ///< added per sample while running
    std::uint64_t remaining = 0;  ///< samples left
    std::uint64_t length = 0;     ///< ramp length in samples; 0 = changes apply at once

    /// Length of later ramps; a ramp under way keeps its step and remaining count.
    void setLength(std::uint64_t samples) noexcept { length = samples; }

    /// current = target = value, nothing remaining.
    void jumpTo(T value) noexcept {
        current = value;
        target = value;
        step = 0;
        remaining = 0;
    }

    /// Heads for a new target from wherever the ramp is now (so a change mid-ramp never
    /// jumps), over `length` samples; with a length of 0 the value jumps. The same target
    /// again changes nothing, so a ramp under way is not restarted.
    void retarget(T value) noexcept {
        if (value != target) rampTo(value);
    }

    /// As retarget, but always a whole new ramp of `length` samples, even to the target
    /// it already has: a fade that must last its full length (the graph runtime counts
    /// on it to know when a fade is over) starts this way.
    void rampTo(T value) noexcept {
        target = value;
        if (length > 0) {
            remaining = length;
            step = (value - current) / static_cast<T>(length);
        } else {
            current = value;
            remaining = 0;
        }
    }

    /// The value for the next sample. The last step lands exactly on the target, so
    /// float rounding in the accumulated steps never leaves the ramp short.
    T next() noexcept {
        if (remaining == 0) return target;
        if (--remaining == 0)
            current = target;
        else
            current += step;
        return current;
    }

    /// Moves on by n samples at once (for modules that read a parameter once per
    /// sub-block); returns the value reached.
    T advance(std::uint64_t samples) noexcept {
        if (samples == 0 || remaining == 0) return value();
        if (samples < remaining) {
            current += static_cast<T>(samples) * step;
            remaining -= samples;
        } else {
            current = target;
            remaining = 0;
        }
        return current;
    }

    /// The smoothed value now, without stepping: the current value, or the target when
    /// no ramp runs.
    T value() const noexcept { return remaining > 0 ? current : target; }

    bool running() const noexcept { return remaining > 0; }
};

/// The ramp of parameters and fades, in float like the audio it shapes.
using LinearRamp = BasicLinearRamp<float>;

/// Multiplies `frames` frames from `start` of every channel by the ramp, one step per
/// frame; a ramp at rest at 1 leaves the audio untouched. Without channels the ramp still
/// advances, so a fade keeps its time when nothing is heard.
inline void applyRamp(LinearRamp& ramp, float* const* channels, std::uint64_t channelCount, std::uint64_t start,
                      std::uint64_t frames) noexcept {
    if (!ramp.running()) {
        float const gain = ramp.target;
        if (gain == 1.0f) return;
        for (std::uint64_t c = 0; c < channelCount; ++c) {
            float* samples = channels[c] + start;
            for (std::uint64_t j = 0; j < frames; ++j) samples[j] *= gain;
        }
        return;
    }
    for (std::uint64_t j = 0; j < frames; ++j) {
        float const g = ramp.next();
        for (std::uint64_t c = 0; c < channelCount; ++c) channels[c][start + j] *= g;
    }
}

}  // namespace kv

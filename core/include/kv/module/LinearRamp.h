#pragma once

#include <cstdint>

namespace kv {

/// A linear glide to a target over a fixed number of samples: the smoother of every
/// parameter, of the bypass fade and of modules' own internal glides. Plain data owned
/// by one thread (the audio thread once prepared); every operation is constant-time,
/// allocation-free and noexcept.
struct LinearRamp {
    float current = 0.0f;  ///< the smoothed value
    float target = 0.0f;
    float step = 0.0f;            ///< added per sample while running
    std::uint64_t remaining = 0;  ///< samples left
    std::uint64_t length = 0;     ///< ramp length in samples; 0 = changes apply at once

    /// Length of later ramps; a ramp under way keeps its step and remaining count.
    void setLength(std::uint64_t samples) noexcept { length = samples; }

    /// current = target = value, nothing remaining.
    void jumpTo(float value) noexcept {
        current = value;
        target = value;
        step = 0.0f;
        remaining = 0;
    }

    /// Heads for a new target from wherever the ramp is now (so a change mid-ramp never
    /// jumps), over `length` samples; with a length of 0 the value jumps. The same target
    /// again changes nothing, so a ramp under way is not restarted.
    void retarget(float value) noexcept {
        if (value == target) return;
        target = value;
        if (length > 0) {
            remaining = length;
            step = (value - current) / static_cast<float>(length);
        } else {
            current = value;
            remaining = 0;
        }
    }

    /// The value for the next sample. The last step lands exactly on the target, so
    /// float rounding in the accumulated steps never leaves the ramp short.
    float next() noexcept {
        if (remaining == 0) return target;
        if (--remaining == 0)
            current = target;
        else
            current += step;
        return current;
    }

    /// Moves on by n samples at once (for modules that read a parameter once per
    /// sub-block); returns the value reached.
    float advance(std::uint64_t samples) noexcept {
        if (samples == 0 || remaining == 0) return value();
        if (samples < remaining) {
            current += static_cast<float>(samples) * step;
            remaining -= samples;
        } else {
            current = target;
            remaining = 0;
        }
        return current;
    }

    /// The smoothed value now, without stepping: the current value, or the target when
    /// no ramp runs.
    float value() const noexcept { return remaining > 0 ? current : target; }

    bool running() const noexcept { return remaining > 0; }
};

}  // namespace kv

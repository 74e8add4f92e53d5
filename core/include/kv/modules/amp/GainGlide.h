#pragma once

#include <cstdint>

namespace kv::modules::amp {

/// A gain that glides linearly to a new value over a given number of samples, in double,
/// landing exactly on it. Plain data of one owner's audio thread.
struct GainGlide {
    double current = 1.0;
    double target = 1.0;
    double step = 0.0;
    std::uint64_t remaining = 0;

    /// Heads for `value` over `samples` samples; at once when samples is 0 or the value is
    /// already the current one (which also stops a glide under way).
    void set(double value, std::uint64_t samples) noexcept {
        if (samples == 0 || value == current) {
            current = target = value;
            step = 0.0;
            remaining = 0;
            return;
        }
        target = value;
        step = (value - current) / static_cast<double>(samples);
        remaining = samples;
    }

    /// The gain for the next sample.
    double next() noexcept {
        if (remaining > 0) {
            if (--remaining == 0)
                current = target;
            else
                current += step;
        }
        return current;
    }
};

}  // namespace kv::modules::amp

#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kv {

/// One pitch reading.
struct Pitch {
    float frequency = 0.0f;  ///< the fundamental in Hz; 0: no pitch
    float clarity = 0.0f;    ///< height of the chosen peak of the normalised correlation, 0..1
};

/// Finds the fundamental of a short window with the normalised square-difference function
/// (the McLeod pitch method): the first key maximum of the normalised autocorrelation that
/// reaches 0.9 of the highest, refined by a parabola, between about 28 Hz and 1400 Hz.
///
/// One owner, one thread: `prepare` allocates; `detect` allocates nothing.
class PitchDetector {
public:
    /// rate in Hz of the windows to come, and their length in samples.
    void prepare(double rate, std::size_t window);
    /// The pitch of the first min(window, prepared length) samples; {0, 0} for 3 or fewer
    /// samples or silence, {0, best peak} when no peak qualifies.
    Pitch detect(std::span<float const> window) noexcept;

private:
    double rate = 48000.0;
    std::vector<double> work;         ///< the mean-free window
    std::vector<double> correlation;  ///< the normalised correlation per lag, from 0
};

}  // namespace kv

#pragma once

#include <cmath>
#include <cstddef>

/// The fixed frequency grids of tone matching: 55 spectrum points a sixth of an octave
/// apart and the 28 bands of the match EQ a third of an octave apart, both from
/// 31.25 Hz to 16 kHz with 1 kHz on the grid. Frequencies always come from these
/// formulas, never from a table, so every caller lands on the same doubles.
namespace kv::tonematch {

inline constexpr std::size_t pointCount = 55;
inline constexpr std::size_t bandCount = 28;
/// Q of every match band.
inline constexpr double bandQ = 2.5;
/// Level of a point that was not measured (above the recording's top frequency), dB.
inline constexpr float unmeasuredDb = -200.0f;

/// Hz of spectrum point m (0..54): 1000 × 2^((m − 30)/6).
inline double pointHz(std::size_t m) noexcept {
    return 1000.0 * std::exp2((static_cast<double>(m) - 30.0) / 6.0);
}

/// Hz of match band b (0..27): 1000 × 2^((b − 15)/3).
inline double bandHz(std::size_t b) noexcept {
    return 1000.0 * std::exp2((static_cast<double>(b) - 15.0) / 3.0);
}

/// The nearest multiple of 0.1 with halves away from zero, as every figure of a match is
/// rounded: x / 0.1, plus the largest double below 0.5 with the quotient's sign,
/// truncated, times 0.1. The constant below 0.5 keeps quotients just under a half (which
/// division by the inexact 0.1 makes of many two-decimal values) from rounding up.
inline double roundToTenth(double x) noexcept {
    double const q = x / 0.1;
    return std::trunc(q + std::copysign(0.49999999999999994, q)) * 0.1;
}

}  // namespace kv::tonematch

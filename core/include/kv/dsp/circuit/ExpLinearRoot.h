#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace kv::dsp::circuit {

namespace detail {

/// e^r(t) = t − r(t), where r(t) is the w with w + e^w = t, at −32 … 64 as cubic segments
/// 1/64 wide: each segment's four coefficients side by side, so that a look-up reads one
/// half cache line and waits for no arithmetic between the load and the polynomial.
/// Filled once at start-up (from Hermite knots: the values and slopes at both ends).
struct ExpLinearRootSegments {
    static constexpr double lowest = -32.0;
    static constexpr double perUnit = 64.0;
    static constexpr int segments = 96 * 64;

    ExpLinearRootSegments() noexcept;

    /// c0 + f·c1 + f²·(c2 + f·c3) over f = 0 … 1.
    struct alignas(32) Segment {
        double c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    };
    std::array<Segment, segments> cubics{};
};

extern ExpLinearRootSegments const expLinearRootSegments;

}  // namespace detail

/// Whether the look-ups below serve t: below 64 (NaN is not served).
[[nodiscard]] inline bool expLinearRootServes(double t) noexcept {
    using Table = detail::ExpLinearRootSegments;
    return t < Table::lowest + Table::segments / Table::perUnit;
}

/// Where t lies in the table, in segments from its start: (t + 32)·64. The look-up
/// serves positions below 6144 (t below 64).
[[nodiscard]] inline double expLinearRootPosition(double t) noexcept {
    using Table = detail::ExpLinearRootSegments;
    return (t - Table::lowest) * Table::perUnit;
}

/// e^r(t) at a position (expLinearRootPosition) below 6144, within a relative 2e-10 of
/// it; 0 below position 0 (t below −32, where e^r(t) is below 1.3e-14).
/// A single junction fed through a resistance R, v + R·Is·(e^(v/nVt) − 1) = x, has
/// v/nVt = r(t) − ln k with k = R·Is/nVt and t = x/nVt + k + ln k, so its current is
/// Is·(e^r(t)/k − 1): one table serves every resistance. A stage that runs the junction
/// sample after sample keeps its argument as a position, so that from one sample's look-up
/// to the next the chain is this polynomial and one multiply-add. Pure; any thread.
[[nodiscard]] inline double expOfExpLinearRootAt(double position) noexcept {
    if (!(position >= 0.0)) return 0.0;
    // The segment by rounding with a magic constant rather than by two conversions: the
    // integer lands in the low bits of the sum, and subtracting the constant back gives it
    // as a double. A position exactly on a knot may round to the segment before it, which
    // reads it at f = 1: the same value.
    constexpr double magic = 6755399441055744.0;  // 1.5 · 2^52
    double const rounded = (position - 0.5) + magic;
    auto const k = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(rounded));
    double const f = position - (rounded - magic);
    auto const& s = detail::expLinearRootSegments.cubics[k];
    return (s.c0 + f * s.c1) + (f * f) * (s.c2 + f * s.c3);
}

/// r(t) for t below 64 (the caller checks): t − e^r(t) from the table; below −32, t itself.
[[nodiscard]] inline double expLinearRootGuess(double t) noexcept {
    return t - expOfExpLinearRootAt(expLinearRootPosition(t));
}

}  // namespace kv::dsp::circuit

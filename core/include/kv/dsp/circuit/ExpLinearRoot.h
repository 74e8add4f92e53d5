#pragma once

#include <array>
#include <cstddef>

namespace kv::dsp::circuit {

namespace detail {

/// r(t), the w with w + e^w = t, and its slope 1/(1 + e^w) per segment width at −32 … 64 in
/// steps of 1/64: the knots of the Hermite segments below, each knot's two numbers side by
/// side so that a look-up reads one or two cache lines. Filled once at start-up.
struct ExpLinearRootKnots {
    static constexpr double lowest = -32.0;
    static constexpr double perUnit = 64.0;
    static constexpr int segments = 96 * 64;

    ExpLinearRootKnots() noexcept;

    struct Knot {
        double value = 0;
        double slope = 0;
    };
    std::array<Knot, segments + 1> knots{};
};

extern ExpLinearRootKnots const expLinearRootKnots;

}  // namespace detail

/// Whether expLinearRootGuess serves t: below 64 (NaN is not served).
[[nodiscard]] inline bool expLinearRootServes(double t) noexcept {
    using Knots = detail::ExpLinearRootKnots;
    return t < Knots::lowest + Knots::segments / Knots::perUnit;
}

/// r(t) for t below 64 (the caller checks): from −32 on, cubic Hermite segments 1/64 wide,
/// within about 1e-11 of it; below −32, t itself (e^t is then below 1.3e-14).
/// A single junction fed through a resistance R,
/// v + R·Is·(e^(v/nVt) − 1) = x, is v/nVt = r(t) − ln k with k = R·Is/nVt and
/// t = x/nVt + k + ln k: one table serves every resistance. Pure; any thread.
[[nodiscard]] inline double expLinearRootGuess(double t) noexcept {
    using Knots = detail::ExpLinearRootKnots;
    if (t < Knots::lowest) return t;
    double const position = (t - Knots::lowest) * Knots::perUnit;
    auto const k = static_cast<std::size_t>(position);
    double const f = position - static_cast<double>(k);
    auto const& knots = detail::expLinearRootKnots.knots;
    double const y0 = knots[k].value, y1 = knots[k + 1].value;
    double const m0 = knots[k].slope, m1 = knots[k + 1].slope;
    double const d = y1 - y0;
    // Split in two halves that run side by side (Estrin's scheme): the stage's next
    // sample waits for this sum.
    return (y0 + f * m0) + (f * f) * ((3.0 * d - 2.0 * m0 - m1) + f * (m0 + m1 - 2.0 * d));
}

}  // namespace kv::dsp::circuit

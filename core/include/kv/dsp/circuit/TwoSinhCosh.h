#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

namespace kv::dsp::circuit::detail {

/// Both at once, for the diode pair's Newton step.
struct SinhCosh {
    double twiceSinh = 0;
    double twiceCosh = 0;
};

/// 2^(j/64) for j = 0 … 63. Filled once at start-up.
struct SixtyFourthPowers {
    std::array<double, 64> values{};
    SixtyFourthPowers() noexcept {
        for (std::size_t j = 0; j < values.size(); ++j) values[j] = std::exp2(static_cast<double>(j) / 64.0);
    }
};
inline SixtyFourthPowers const sixtyFourthPowers;

/// 2^(n/64): the table's entry for n mod 64 with n div 64 added to its exponent.
[[gnu::always_inline]] inline double twoToSixtyFourths(std::int64_t n) noexcept {
    auto const bits =
        std::bit_cast<std::uint64_t>(sixtyFourthPowers.values[static_cast<std::size_t>(n & 63)]);
    return std::bit_cast<double>(bits + (static_cast<std::uint64_t>(n >> 6) << 52));
}

/// 2·sinh(u) and 2·cosh(u) for |u| below 700: the diode pair's Newton step needs them
/// within about 1e-10 relative, as its answer moves by a smaller fraction still. Below half
/// a unit, where a quiet note keeps the pair, from their series (within about 1e-15);
/// above, within about 4e-11, from one reduction u = (n + f)·ln 2 / 64, |f| ≤ 1/2, that
/// serves both e^u and e^−u: 2^(±n/64) from a table times the even and odd parts of
/// e^(±r), r = f·ln 2 / 64, to the cube, worked in those steps so that r itself is never
/// formed. Either way a few multiply-adds stand between u and the answer, which the next
/// sample waits for.
[[gnu::always_inline]] inline SinhCosh twoSinhCosh(double u) noexcept {
    if (std::abs(u) < 0.5) {
        double const w = u * u, w2 = w * w;
        double const oddLow = 1.0 + w * (1.0 / 6.0) + w2 * (1.0 / 120.0 + w * (1.0 / 5040.0));
        double const oddHigh = 1.0 / 362880.0 + w * (1.0 / 39916800.0);
        double const evenLow = 1.0 + w * (1.0 / 2.0) + w2 * (1.0 / 24.0 + w * (1.0 / 720.0));
        double const evenHigh = 1.0 / 40320.0 + w * (1.0 / 3628800.0 + w * (1.0 / 479001600.0));
        double const w4 = w2 * w2;
        return {2.0 * u * (oddLow + w4 * oddHigh), 2.0 * (evenLow + w4 * evenHigh)};
    }
    constexpr double step = std::numbers::ln2 / 64.0;
    // Adding 1.5·2^52 rounds to an integer that the low bits then hold.
    constexpr double shift = 0x1.8p52;
    double const steps = u * (1.0 / step);
    double const shifted = steps + shift;
    auto const n = std::bit_cast<std::int64_t>(shifted) - std::bit_cast<std::int64_t>(shift);
    double const f = steps - (shifted - shift);
    double const f2 = f * f;
    double const even = 1.0 + f2 * (step * step / 2.0);
    double const odd = f * (step + f2 * (step * step * step / 6.0));
    // e^u ∓ e^−u = up·(even + odd) ∓ down·(even − odd); the powers are ready long before
    // the series.
    double const up = twoToSixtyFourths(n), down = twoToSixtyFourths(-n);
    double const minus = up - down, plus = up + down;
    return {minus * even + plus * odd, plus * even + minus * odd};
}

}  // namespace kv::dsp::circuit::detail

#pragma once

#include <bit>
#include <cstdint>

namespace kv::dsp::circuit {

/// e^z without the library call, for the per-sample junction solves: z is split into
/// n·ln 2 + r with n the nearest integer (halves away from zero) and |r| ≤ ln 2 / 2, and
/// e^r is its Taylor series to the ninth power: about 1e-11 relative error at worst,
/// far below what the Newton tolerances ask. Valid for |z| ≤ 708 (the solvers clamp
/// their exponents to ±700).
[[nodiscard]] inline double fastExp(double z) noexcept {
    constexpr double log2e = 1.4426950408889634;
    // ln 2 in two parts, so that n·ln2High is exact and r keeps its low bits.
    constexpr double ln2High = 0.6931471803691238, ln2Low = 1.9082149292705877e-10;
    double const scaled = z * log2e;
    auto n = static_cast<std::int64_t>(scaled + (scaled >= 0.0 ? 0.5 : -0.5));
    n = n < -1022 ? -1022 : (n > 1023 ? 1023 : n);
    double const nd = static_cast<double>(n);
    double const r = (z - nd * ln2High) - nd * ln2Low;
    // The series by Estrin's scheme: the same sum as Horner's rule in a third of the
    // dependent steps, which is what a Newton iteration waits for.
    double const r2 = r * r, r4 = r2 * r2;
    double const low = (1.0 + r) + r2 * (0.5 + r * (1.0 / 6.0));
    double const middle = (1.0 / 24.0 + r * (1.0 / 120.0)) + r2 * (1.0 / 720.0 + r * (1.0 / 5040.0));
    double const high = 1.0 / 40320.0 + r * (1.0 / 362880.0);
    double const series = low + r4 * (middle + r4 * high);
    return series * std::bit_cast<double>(static_cast<std::uint64_t>(n + 1023) << 52);
}

}  // namespace kv::dsp::circuit

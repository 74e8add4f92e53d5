#pragma once

namespace kv::dsp::circuit {

/// A clamp between two supply rails whose corners are rounded over about `knee` volts, as
/// an amplifier's output runs softly into its supply. With low > high the result is their
/// midpoint; with knee ≤ 0 a plain clamp; with the rails far apart compared with the knee,
/// an input exactly at a rail comes out about knee·ln 2 inside it. The result never
/// leaves low … high. A NaN input gives the midpoint. Pure; any thread.
[[nodiscard]] double softRails(double x, double low, double high, double knee) noexcept;

}  // namespace kv::dsp::circuit

#pragma once

namespace kv::dsp::circuit {

/// ln(1 + e^z) for z ≤ 0 (positive z count as 0), from a table of cubic Hermite segments
/// 1/16 wide over −37 … 0 built from the function's values and slopes, and 0 below −37:
/// within 5e-9 of the exact value, and its slope within 3e-7 of the logistic function,
/// so difference quotients of it (antiderivative anti-aliasing) stay accurate for any
/// step. The per-sample stages' replacement for an exponential and a logarithm. Pure;
/// any thread.
[[nodiscard]] double softplusOfNegative(double z) noexcept;

}  // namespace kv::dsp::circuit

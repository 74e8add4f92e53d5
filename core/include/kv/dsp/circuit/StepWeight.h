#pragma once

namespace kv::dsp::circuit {

/// The weight W of an exponentially fitted capacitor companion model, for x = T/τ (the
/// step over the RC time constant it sits in): 1/(1 − e^(−x)) − 1/x, by its series below
/// 1, and 1 − 1/x above 40; 1/2 for x ≤ 0 or NaN. W = 1/2 is the trapezoidal rule; as the
/// time constant shrinks below the step W rises toward 1 (backward Euler), which keeps
/// short time constants from ringing at the rate. A capacitor C behind a resistance R at
/// rate fs becomes the conductance C·fs/W(1/(R·C·fs)) with history coefficient 1/W − 1.
[[nodiscard]] double stepWeight(double x) noexcept;

}  // namespace kv::dsp::circuit

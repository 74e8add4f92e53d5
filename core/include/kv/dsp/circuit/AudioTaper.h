#pragma once

namespace kv::dsp::circuit {

/// The logarithmic potentiometer law: 0 at position 0 (and for NaN), 1 at 1, and
/// (10^(2p) − 1)/99 between, about 0.0909 at the middle. Positions outside 0 … 1 act as
/// the ends. Pure; any thread.
[[nodiscard]] double audioTaper(double position) noexcept;

}  // namespace kv::dsp::circuit

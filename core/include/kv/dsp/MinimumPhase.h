#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kv::dsp {

// Minimum-phase design by the homomorphic method (through the real cepstrum): a magnitude
// response becomes the causal response with that magnitude whose energy comes as early as
// possible. Both functions allocate (each prepares its own transform) and belong off the
// audio thread; they are pure and may run on any thread. No level normalisation: callers
// that want a given level scale the result themselves.

/// The minimum-phase response of `length` samples whose magnitude is `magnitudes` (linear;
/// M bins of an N = 2M − 2 point transform, bin k at k × rate / N). The response ends in a
/// raised-cosine fade over its last ⌊m/8⌋ kept samples (at least one), m = min(N, length),
/// and is zero-padded beyond N. Magnitudes below 1e-10 (and NaN or infinite ones) count as
/// 1e-10. When N is not a power of two of at least 4 (M is not 3, 5, 9, 17 …) the result
/// is `length` zeros.
std::vector<float> minimumPhaseFromMagnitude(std::span<float const> magnitudes, std::uint64_t length);

/// The minimum-phase response of `length` samples with the magnitude of `response`,
/// measured with a transform of at least 4 × max(length, response size) points (and at
/// least 64), which keeps cepstral aliasing low.
std::vector<float> minimumPhase(std::span<float const> response, std::uint64_t length);

}  // namespace kv::dsp

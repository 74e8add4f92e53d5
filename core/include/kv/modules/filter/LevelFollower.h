#pragma once

#include "kv/dsp/Decibels.h"

#include <algorithm>
#include <cmath>

namespace kv::modules::filter {

/// The per-sample coefficient exp(−1 / (seconds × rate)) of an envelope follower; 0 when
/// the time or the rate is not above 0, so that the envelope then follows the input at once.
inline float followerCoefficient(double seconds, double sampleRate) noexcept {
    double const samples = seconds * sampleRate;
    return samples > 0.0 ? static_cast<float>(std::exp(-1.0 / samples)) : 0.0f;
}

/// One step of a peak follower towards level u: the attack coefficient while rising, the
/// release one while falling; tiny values become exact zeros.
inline float follow(float envelope, float u, float attack, float release) noexcept {
    float const next = u + (envelope - u) * (u > envelope ? attack : release);
    return next < 1e-30f ? 0.0f : next;
}

/// How far a playing level sweeps a filter, 0 to 1: from −12 − 48 × sensitivity dB (−12 dB
/// at 0, −60 dB at 1) up to 30 dB above that; 0 for an envelope below 1e-6.
inline float sweepFromLevel(float envelope, float sensitivity) noexcept {
    if (!(envelope >= 1e-6f)) return 0.0f;
    float const sweep = (dsp::gainToDb(envelope) - (-12.0f - 48.0f * sensitivity)) / 30.0f;
    return std::clamp(sweep, 0.0f, 1.0f);
}

}  // namespace kv::modules::filter

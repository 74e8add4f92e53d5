/*
 * Limits a block in place, frame by frame, with one gain shared by all channels. The loudest
 * channel drives an envelope that rises at once and decays exponentially; the envelope sets the
 * gain, and `clip` then bends whatever still exceeds the knee. The envelope carries over between
 * blocks until `reset`.
 */
#include "kv/dsp/SafetyLimiter.h"

#include <algorithm>
#include <cmath>

namespace kv::dsp {

namespace {

constexpr float kneeStart = 0.5f;
constexpr float kneeRange = 0.466f;  // kneeStart + kneeRange is the ceiling

/// tanh(u) by its (7, 6) Padé form, good to the clamp at u = 5 that the caller applies.
double padeTanh(double u) noexcept {
    double const u2 = u * u;
    double const u4 = u2 * u2;
    double const u6 = u4 * u2;
    return u * (u6 + 378.0 * u4 + 17325.0 * u2 + 135135.0) /
           (28.0 * u6 + 3150.0 * u4 + 62370.0 * u2 + 135135.0);
}

}  // namespace

void SafetyLimiter::prepare(double sampleRate) noexcept {
    float coefficient = sampleRate > 0.0 ? static_cast<float>(std::exp(-1.0 / (0.15 * sampleRate))) : 0.0f;
    // A coefficient rounded up to 1 would never let the envelope fall; with 0 it simply follows
    // each frame's peak.
    if (!(coefficient >= 0.0f && coefficient < 1.0f)) coefficient = 0.0f;
    release = coefficient;
    reset();
}

void SafetyLimiter::reset() noexcept {
    envelope = 0.0f;
    gain = 1.0f;
    lastBlockGain = 1.0f;
}

float SafetyLimiter::clip(float sample) noexcept {
    float const magnitude = std::fabs(sample);
    if (magnitude <= kneeStart) return sample;
    // The curve leaves the knee with slope 1, so there is no kink. A magnitude of 0.966 gives u =
    // 1 and about 0.855 out.
    double const u = std::min(5.0, (static_cast<double>(magnitude) - kneeStart) / kneeRange);
    double const t = std::clamp(padeTanh(u), -1.0, 1.0);
    float const shaped = std::min(ceiling, static_cast<float>(kneeStart + kneeRange * t));
    return sample < 0.0f ? -shaped : shaped;
}

float SafetyLimiter::process(AudioBlock block) noexcept {
    float result = 1.0f;
    for (std::uint64_t i = 0; i < block.frameCount; ++i) {
        float peak = 0.0f;
        for (std::uint64_t c = 0; c < block.channelCount; ++c) {
            float& s = block.channel(c)[i];
            // An infinity reaching the envelope would never decay.
            if (!std::isfinite(s)) s = 0.0f;
            peak = std::max(peak, std::fabs(s));
        }
        envelope = std::max(envelope * release, peak);
        if (envelope < 1e-15f) {
            envelope = 0.0f;
            gain = 1.0f;
        } else if (envelope <= 0.5f) {
            gain = 1.0f;
        } else {
            // A smooth step from gain 1 at envelope 0.5 to 0.625 at 1.5 and above; envelope 1.0
            // gives 0.8125.
            float const c = std::min(1.0f, envelope - 0.5f);
            gain = 1.0f - 0.375f * c * c * (3.0f - 2.0f * c);
        }
        if (gain == 1.0f && peak <= kneeStart) continue;
        for (std::uint64_t c = 0; c < block.channelCount; ++c) {
            float& s = block.channel(c)[i];
            s = clip(s * gain);
        }
        // The loudest sample's overall reduction, gain and clipping together; the block reports
        // its smallest.
        if (peak > 0.0f) result = std::min(result, clip(gain * peak) / peak);
    }
    lastBlockGain = result;
    return result;
}

}  // namespace kv::dsp

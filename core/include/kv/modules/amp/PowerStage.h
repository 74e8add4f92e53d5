#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/dsp/circuit/Softplus.h"

namespace kv::modules::amp {

/// The tube amp's power stage: a biased tanh whose headroom sags as its output envelope
/// grows (never below half), anti-aliased by the first antiderivative of tanh (log cosh).
/// One per amp; runs at the oversampled rate on the amp's audio thread and never allocates.
class PowerStage {
public:
    /// How many samples the headroom takes to glide to where the envelope points.
    static constexpr int sagInterval = 64;

    /// Control thread (or a rebuild): the envelope's 4 ms attack and 150 ms release at the
    /// oversampled rate (Hz); both coefficients 0 when the rate is not above 0.
    void prepare(double oversampledRate) noexcept;

    // Audio thread.

    /// A voicing's bias offset and sag depth, from rest: envelope 0, sag factor 1, the
    /// previous drive at the bias.
    void build(double bias, double depth) noexcept;

    /// One oversampled sample. The headroom glides in straight lines of sagInterval samples
    /// towards where the envelope stood at each line's start, so that no sample's output
    /// waits on the envelope, which waits on the output: the envelope's attack lasts
    /// hundreds of samples, so a lag of a fraction of it is inaudible.
    [[gnu::always_inline]] double process(double x) noexcept {
        if (--countdown == 0) retarget();
        sag += sagStep;
        perSag += perSagStep;
        double const u = x * perSag + biasOffset;
        double const f = logCosh(u);
        double const du = u - previousDrive;
        // The mean of tanh over the step from the previous drive to this one; the plain
        // midpoint where the step is too short for the quotient to be accurate.
        double const t =
            std::abs(du) > 1e-6 ? (f - previousLogCosh) / du : std::tanh(0.5 * (u + previousDrive));
        previousDrive = u;
        previousLogCosh = f;
        double const y = sag * (t - tanhBias);
        // The attack coefficient is the smaller, so the attack's step is the larger one where
        // the level rises past the envelope and the smaller where it falls: the larger of the
        // two steps is the right one, without a branch on a level that crosses at random.
        float const level = static_cast<float>(std::abs(y));
        envelope = std::max(envelope * attack + level * (1.0f - attack), envelope * release + level * (1.0f - release));
        return y;
    }

    /// log cosh(u) without overflow: |u| − ln 2 + ln(1 + e^(−2|u|)), the last term from the
    /// softplus table, whose slope is accurate enough for the quotient above at any step.
    static double logCosh(double u) noexcept {
        double const a = std::abs(u);
        return a - std::numbers::ln2 + dsp::circuit::softplusOfNegative(-2.0 * a);
    }

    float envelopeLevel() const noexcept { return envelope; }
    double sagFactor() const noexcept { return sag; }

private:
    /// Starts the next glide of the headroom, towards where the envelope points now.
    [[gnu::noinline]] void retarget() noexcept;

    double rate = 0.0;
    float attack = 0.0f;
    float release = 0.0f;
    float envelope = 0.0f;
    int countdown = sagInterval;
    double biasOffset = 0.0;
    double tanhBias = 0.0;
    double sagDepth = 0.0;
    // The headroom and its reciprocal each glide in a straight line, so that the input's
    // scaling needs no division; over one glide's small change they stay reciprocal to
    // well within a float's resolution.
    double sag = 1.0;
    double sagTarget = 1.0;
    double sagStep = 0.0;
    double perSag = 1.0;
    double perSagStep = 0.0;
    double previousDrive = 0.0;
    double previousLogCosh = 0.0;
};

}  // namespace kv::modules::amp

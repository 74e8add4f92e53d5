#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "kv/base/ProcessorFeatures.h"
#include "kv/dsp/circuit/NegativeRangeKnots.h"
#include "kv/dsp/circuit/SoftRails.h"
#include "kv/dsp/circuit/Softplus.h"

namespace kv::dsp::circuit {

namespace detail {

/// P(z) = ∫ ln(1 + e^t) dt from −∞ to z, with its slope (the softplus), as Hermite knots:
/// those of softplusIntegral. Filled once at start-up.
struct SoftplusIntegralKnots : NegativeRangeKnots {
    SoftplusIntegralKnots() noexcept;
};

extern SoftplusIntegralKnots const softplusIntegralKnots;

/// ∫ ln(1 + e^t) dt from −∞ to z for z ≤ 0 (positive z count as 0); 0 below −37.
[[nodiscard]] inline double softplusIntegral(double z) noexcept {
    if (!(z >= NegativeRangeKnots::lowest)) return 0.0;
    return softplusIntegralKnots.at(z);
}

/// The antiderivative of one rail's rounding, ln(1 + e^−|v|), in v: odd about v = 0 up to
/// the constant P(0), so that both sides meet with matching slope.
[[nodiscard]] inline double roundingIntegral(double v) noexcept {
    return v < 0.0 ? softplusIntegral(v) : 2.0 * softplusIntegral(0.0) - softplusIntegral(-v);
}

/// An antiderivative of softRails(x, low, high, knee) (low < high, knee > 0) in x.
[[nodiscard]] inline double softRailsIntegral(double x, double low, double high, double knee) noexcept {
    double clamped;
    if (x < low)
        clamped = low * x;
    else if (x <= high)
        clamped = 0.5 * (x * x + low * low);
    else
        clamped = high * x + 0.5 * (low * low - high * high);
    double const perKnee = 1.0 / knee;
    return clamped +
           knee * knee * (roundingIntegral((x - low) * perKnee) - roundingIntegral((x - high) * perKnee));
}

}  // namespace detail

/// The mean of softRails(x, low, high, knee) as x moves in a straight line from `from` to
/// `to`: the curve's antiderivative anti-aliased (first order), its difference quotient.
/// Far from both rails the curve is x itself and the mean the midpoint; for a step too
/// short for the quotient to keep its precision, the curve at the midpoint. The same
/// conventions as softRails otherwise (NaN, crossed rails, knee ≤ 0). Pure; any thread.
[[nodiscard]] inline double softRailsMean(double from, double to, double low, double high,
                                          double knee) noexcept {
    double const mid = 0.5 * (from + to);
    double const reach = 37.0 * knee;
    double const lowest = std::min(from, to), highest = std::max(from, to);
    if (lowest - low > reach && high - highest > reach && knee > 0.0) return mid;
    double const step = to - from;
    if (!(std::abs(step) > 1e-6 * knee) || !(low < high) || !(knee > 0.0))
        return softRails(mid, low, high, knee);
    double const mean =
        (detail::softRailsIntegral(to, low, high, knee) - detail::softRailsIntegral(from, low, high, knee)) /
        step;
    return std::clamp(mean, low, high);
}

namespace detail {

/// The antiderivative of ln(1 + e^z) less its parabola max(z, 0)²/2: bounded (0 … π²/6),
/// so that its difference quotients keep their precision however deep into a rail z lies.
/// No look-up beyond ±37, where it is constant to double precision.
[[nodiscard]] inline double softplusIntegralRest(double z) noexcept {
    if (z <= 0.0) return softplusIntegral(z);
    return 2.0 * softplusIntegralKnots.values.back() - softplusIntegral(-z);
}

/// The mean of ln(1 + e^z) as z moves in a straight line from z0 to z1, given
/// softplusIntegralRest at both ends.
[[nodiscard]] inline double softplusMean(double z0, double z1, double rest0, double rest1) noexcept {
    constexpr double reach = -NegativeRangeKnots::lowest;
    if (z0 < -reach && z1 < -reach) return 0.0;
    double const step = z1 - z0;
    if (!(std::abs(step) > 1e-6)) {
        double const m = 0.5 * (z0 + z1);
        return std::max(m, 0.0) + softplusOfNegative(-std::abs(m));
    }
    if (z0 > reach && z1 > reach) return 0.5 * (z0 + z1);
    double parabola;  // the parabola's difference quotient, without cancellation
    if (z0 >= 0.0 && z1 >= 0.0)
        parabola = 0.5 * (z0 + z1);
    else if (z0 <= 0.0 && z1 <= 0.0)
        parabola = 0.0;
    else
        parabola = 0.5 * std::max(z0, z1) * std::max(z0, z1) / std::abs(step);
    return parabola + (rest1 - rest0) / step;
}

}  // namespace detail

/// The same mean when the low rail moves too, in a straight line from lowFrom to lowTo
/// (a transistor's saturation follows its emitter). softRails is x + knee·ln(1 + e^a) −
/// knee·ln(1 + e^b) with a = (low − x)/knee and b = (x − high)/knee, so the mean is the
/// midpoint plus each rail's rounding averaged over its distance as it moves: every part of
/// the curve lags by the same half step, and none switches between lagging and not as the
/// signal crosses into and out of a rail. Rails that cross (lowFrom or lowTo above high),
/// knee ≤ 0 and NaN as softRailsMean with the low rail at its midpoint. Pure; any thread.
[[nodiscard]] inline double softRailsMeanMovingLow(double from, double to, double lowFrom, double lowTo,
                                                   double high, double knee) noexcept {
    if (!(knee > 0.0) || !(lowFrom <= high) || !(lowTo <= high) || std::isnan(from) || std::isnan(to))
        return softRailsMean(from, to, 0.5 * (lowFrom + lowTo), high, knee);
    double const perKnee = 1.0 / knee;
    double const a0 = (lowFrom - from) * perKnee, a1 = (lowTo - to) * perKnee;
    double const b0 = (from - high) * perKnee, b1 = (to - high) * perKnee;
    double const mid = 0.5 * (from + to);
    constexpr double reach = -detail::NegativeRangeKnots::lowest;
    if (a0 < -reach && a1 < -reach && b0 < -reach && b1 < -reach) return mid;
    double const y = mid +
                     knee * detail::softplusMean(a0, a1, detail::softplusIntegralRest(a0),
                                                 detail::softplusIntegralRest(a1)) -
                     knee * detail::softplusMean(b0, b1, detail::softplusIntegralRest(b0),
                                                 detail::softplusIntegralRest(b1));
    return std::clamp(y, std::min(lowFrom, lowTo), high);
}

/// softRailsMeanMovingLow taken sample after sample, bit for bit: each rail's distance and
/// its antiderivative's rest at the previous sample are kept, so that a sample looks each
/// rail up at most once, and not at all beyond its reach. Plain data, one owner.
class SoftRailsRunningMean {
public:
    /// Forgets the steps so far: the next step starts from x with the low rail at low, for
    /// these rails and knee.
    void start(double x, double low, double high, double knee) noexcept {
        lastX = x;
        lastLow = low;
        top = high;
        rounding = knee;
        perKnee = knee > 0.0 ? 1.0 / knee : 0.0;
        lowDistance = (low - x) * perKnee;
        lowRest = detail::softplusIntegralRest(lowDistance);
        highDistance = (x - high) * perKnee;
        highRest = detail::softplusIntegralRest(highDistance);
    }
    /// The same with the rails and knee as they are and the last step kept: for a knee or
    /// high rail that changes between samples.
    void retake(double high, double knee) noexcept {
        if (high != top || knee != rounding) start(lastX, lastLow, high, knee);
    }

    /// The mean over the step from the last x and low to these.
    [[gnu::always_inline]] double next(double x, double low) noexcept {
        double const from = lastX, lowFrom = lastLow;
        double const a0 = lowDistance, b0 = highDistance, ra0 = lowRest, rb0 = highRest;
        double const a1 = (low - x) * perKnee, b1 = (x - top) * perKnee;
        constexpr double reach = -detail::NegativeRangeKnots::lowest;
        // Beyond both rails' reach at both ends (which no crossed rails, knee ≤ 0 or NaN
        // passes), where a stage spends most samples: no look-up, the rests are 0.
        if (a0 < -reach && a1 < -reach && b0 < -reach && b1 < -reach) {
            lastX = x;
            lastLow = low;
            lowDistance = a1;
            lowRest = 0.0;
            highDistance = b1;
            highRest = 0.0;
            return 0.5 * (from + x);
        }
        double const ra1 = detail::softplusIntegralRest(a1), rb1 = detail::softplusIntegralRest(b1);
        lastX = x;
        lastLow = low;
        lowDistance = a1;
        lowRest = ra1;
        highDistance = b1;
        highRest = rb1;
        return stepMean({from, lowFrom, a0, ra0, b0, rb0}, {x, low, a1, ra1, b1, rb1});
    }

    /// next taken count times, for xs[i] and lows[i] in turn, its answers written over xs,
    /// bit for bit; with AVX-512's registers, which only a processor that has them may
    /// call. Any count; the steps are taken side by side, since each needs only its ends.
    KV_TARGET_AVX512 void runWide(double* xs, double const* lows,
                                                               std::size_t count) noexcept;

private:
    /// One end of a step: the collector's argument, the low rail, and each rail's
    /// distance and its antiderivative's rest there.
    struct End {
        double x, low, lowDistance, lowRest, highDistance, highRest;
    };

    /// The mean over a step with neither end beyond both rails' reach.
    [[gnu::always_inline]] double stepMean(End const& from, End const& to) const noexcept {
        if (!(rounding > 0.0) || !(from.low <= top) || !(to.low <= top) || std::isnan(from.x) ||
            std::isnan(to.x))
            return softRailsMean(from.x, to.x, 0.5 * (from.low + to.low), top, rounding);
        double const mid = 0.5 * (from.x + to.x);
        double const y =
            mid + rounding * detail::softplusMean(from.lowDistance, to.lowDistance, from.lowRest, to.lowRest) -
            rounding * detail::softplusMean(from.highDistance, to.highDistance, from.highRest, to.highRest);
        return std::clamp(y, std::min(from.low, to.low), top);
    }

    /// runWide over at most 64 samples.
    KV_TARGET_AVX512 void runWideChunk(double* xs, double const* lows,
                                                                    std::size_t count) noexcept;

    double lastX = 0, lastLow = 0, top = 0, rounding = 0, perKnee = 0;
    double lowDistance = 0, lowRest = 0, highDistance = 0, highRest = 0;
};

}  // namespace kv::dsp::circuit

#include "kv/dsp/circuit/OpAmpNonInverting.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "CircuitDetail.h"
#include "kv/dsp/circuit/SoftRails.h"
#include "kv/dsp/circuit/StepWeight.h"

namespace kv::dsp::circuit {
namespace {

struct Companion {
    double g = 0, k = 0;  // conductance and history coefficient; g 0 for an open capacitor
};

/// A capacitor behind a resistance at rate fs, exponentially fitted.
Companion companion(double r, double c, double fs) noexcept {
    if (!(c * fs > 0.0)) return {};
    double const rcfs = r * c * fs;
    double const w = rcfs > 0.0 ? stepWeight(1.0 / rcfs) : 1.0;  // no resistance: backward Euler's limit
    return {c * fs / w, 1.0 / w - 1.0};
}

double nonNegative(double v) noexcept {
    return v > 0.0 ? v : 0.0;
}

}  // namespace

OpAmpNonInverting::Snapshot OpAmpNonInverting::components() const noexcept {
    return {{feedbackResistance, feedbackCap, legResistance1, legCap1, legResistance2, legCap2, gainBandwidth,
             slewRate, positiveSwing, negativeSwing, railKnee}};
}

bool OpAmpNonInverting::componentsChanged() const noexcept {
    Snapshot const now = components();
    for (int k = 0; k < 11; ++k)
        if (!(now.values[k] == used.values[k])) return true;
    return false;
}

void OpAmpNonInverting::prepare(double sampleRate) noexcept {
    rate = std::max(1.0, sampleRate);
    refreshNeeded = true;
    reset();
}

void OpAmpNonInverting::reset() noexcept {
    output = outputRate = 0.0;
    vf = iF = v1 = i1 = v2 = i2 = 0.0;
}

void OpAmpNonInverting::refresh() noexcept {
    double const fs = rate;
    double const rf = std::max(0.001, feedbackResistance);
    auto const feedback = companion(rf, feedbackCap, fs);
    gf = feedback.g;
    kf = feedback.k;
    double const yf = 1.0 / rf + gf;

    auto const leg = [fs](double r, double c, double& g, double& k, double& s, double& y) {
        r = nonNegative(r);
        auto const part = companion(r, nonNegative(c), fs);
        g = part.g;
        k = part.k;
        s = 1.0 / (r * g + 1.0);
        y = g * s;
    };
    leg(legResistance1, legCap1, g1, k1, s1, y1);
    leg(legResistance2, legCap2, g2, k2, s2, y2);

    zt = 1.0 / (y1 + yf + y2);
    beta = zt * yf;

    // The amplifier integrates its error at ωt; fitted to the closed loop's pole β·ωt.
    omegaT = 2.0 * std::numbers::pi * std::max(0.001, gainBandwidth);
    double const w = stepWeight(beta * omegaT / fs);
    a = w / fs;
    b = (1.0 - w) / fs;
    // The per-sample divisions' constant divisors, inverted once here.
    aOmegaT = a * omegaT;
    perLoop = 1.0 / (aOmegaT * beta + 1.0);
    perG1 = g1 > 0.0 ? 1.0 / g1 : 0.0;
    perG2 = g2 > 0.0 ? 1.0 / g2 : 0.0;

    double const knee = nonNegative(railKnee);
    upper = positiveSwing + 6.0 * knee;
    lower = std::min(upper, -negativeSwing - 6.0 * knee);
    slewLimit = nonNegative(slewRate);

    if (gf == 0.0) iF = 0.0;
    if (g1 == 0.0) i1 = 0.0;
    if (g2 == 0.0) i2 = 0.0;
    used = components();
    refreshNeeded = false;
}

double OpAmpNonInverting::process(double inputVoltage) noexcept {
    if (refreshNeeded || componentsChanged()) refresh();
    return step(inputVoltage);
}

void OpAmpNonInverting::process(double* __restrict values, std::size_t count) noexcept {
    if (refreshNeeded || componentsChanged()) refresh();
    for (std::size_t i = 0; i < count; ++i) values[i] = step(values[i]);
}

[[gnu::always_inline]] inline double OpAmpNonInverting::step(double inputVoltage) noexcept {
    // The network's history seen at the inverting input, and the error left to amplify.
    double const h1 = g1 * v1 + k1 * i1, n1 = s1 * h1;
    double const h2 = g2 * v2 + k2 * i2, n2 = s2 * h2;
    double const hf = gf * vf + kf * iF;
    double const y = (n1 + n2 - hf) * zt;
    double const d = detail::limitInput(inputVoltage) - y;

    double const previous = output + b * outputRate;
    double out = (aOmegaT * d + previous) * perLoop;
    double slope = (d - beta * out) * omegaT;
    if (std::abs(slope) > slewLimit) {
        slope = std::copysign(slewLimit, slope);
        out = a * slope + previous;
    }
    if (out > upper) {
        out = upper;
        slope = 0.0;
    } else if (out < lower) {
        out = lower;
        slope = 0.0;
    }
    output = detail::flushed(out);
    outputRate = detail::flushed(slope);

    double const vMinus = beta * out + y;
    vf = detail::flushed(out - vMinus);
    iF = detail::flushed(gf * vf - hf);
    if (g1 <= 0.0) {
        i1 = 0.0;
        v1 = detail::flushed(vMinus);
    } else {
        i1 = detail::flushed(y1 * vMinus - n1);
        v1 = detail::flushed((h1 + i1) * perG1);
    }
    if (g2 <= 0.0) {
        i2 = 0.0;
        v2 = detail::flushed(vMinus);
    } else {
        i2 = detail::flushed(y2 * vMinus - n2);
        v2 = detail::flushed((h2 + i2) * perG2);
    }
    return railKnee > 0.0 ? softRails(out, -negativeSwing, positiveSwing, railKnee) : out;
}

}  // namespace kv::dsp::circuit

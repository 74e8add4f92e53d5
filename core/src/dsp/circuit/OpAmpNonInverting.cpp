/*
 * Simulates a non-inverting op-amp stage sample by sample: a feedback resistor and capacitor, two
 * resistor-capacitor legs at the inverting input, and an amplifier of finite bandwidth. Each
 * process call passes through begin, which has refresh rework the coefficients if a component has
 * changed, then steps a Run taken from state and finishes with end and settle. The histories in
 * state only have meaning with the coefficients they were made with, so a refresh carries the
 * capacitors over as voltages and currents in charges.
 */
#include "kv/dsp/circuit/OpAmpNonInverting.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kv/dsp/circuit/CircuitGuards.h"
#include "kv/dsp/circuit/StepWeight.h"

namespace kv::dsp::circuit {
namespace {

struct Companion {
    double g = 0, k = 0;  // conductance and history coefficient; g 0 for an open capacitor
};

/// A capacitor behind a resistance at rate fs, exponentially fitted.
Companion companion(double r, double c, double fs) noexcept {
    // The negated test sends NaN to the open capacitor as well.
    if (!(c * fs > 0.0)) return {};
    double const rcfs = r * c * fs;
    // With r·c·fs = 1, w is about 0.582, which gives g = 1.718·c·fs and k = 0.718.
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
    // The bound must match the entries in components(). A NaN component never equals itself, so it
    // forces a refresh at each begin.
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
    state = {};
    charges = {};
    // Zero charges are already right, so the next refresh must not derive them from state.
    chargesCurrent = true;
}

void OpAmpNonInverting::settle() noexcept {
    for (double* v : {&state.output, &state.rate, &state.hf, &state.h1, &state.h2}) *v = detail::settled(*v);
}

void OpAmpNonInverting::refresh() noexcept {
    // Has to come first: chargesOf reads the old coefficients, which the lines below overwrite.
    if (!chargesCurrent) {
        charges = chargesOf(state);
        chargesCurrent = true;
    }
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
        // The resistance in series scales the companion by s; an open capacitor gives y = 0 and
        // the leg drops out.
        s = 1.0 / (r * g + 1.0);
        y = g * s;
    };
    leg(legResistance1, legCap1, g1, k1, s1, y1);
    leg(legResistance2, legCap2, g2, k2, s2, y2);

    zt = 1.0 / (y1 + yf + y2);
    // The share of the output fed back: 10 kΩ against legs totalling 1 mS gives 1/11, a gain of
    // 11; with both legs open it is 1, a follower.
    beta = zt * yf;

    // The amplifier integrates its error at ωt; fitted to the closed loop's pole β·ωt.
    omegaT = 2.0 * std::numbers::pi * std::max(0.001, gainBandwidth);
    double const w = stepWeight(beta * omegaT / fs);
    a = w / fs;
    b = (1.0 - w) / fs;
    double const perLoop = 1.0 / (a * omegaT * beta + 1.0);
    perG1 = g1 > 0.0 ? 1.0 / g1 : 0.0;
    perG2 = g2 > 0.0 ? 1.0 / g2 : 0.0;

    // The amplifier's implicit step out = (a·ωt·(u − y) + output + b·rate)·perLoop, spread
    // over the input and the states.
    c1 = s1 * zt;
    c2 = s2 * zt;
    outInput = perLoop * a * omegaT;
    // The leg histories raise v− and so lower the output; the feedback's history does the
    // opposite.
    outH1 = -outInput * c1;
    outH2 = -outInput * c2;
    outHf = outInput * zt;
    outOutput = perLoop;
    outRate = perLoop * b;
    wBeta = omegaT * beta;
    // A leg's history h = g·v + k·i moves to h + (1 + k)·i', where i' = y·v− − s·h; the
    // feedback's to (1 + kf)·gf·(out − v−) − kf·hf; with v− = β·out + y.
    r1 = 1.0 - (1.0 + k1) * s1;
    q1 = (1.0 + k1) * y1;
    q1Beta = q1 * beta;
    r2 = 1.0 - (1.0 + k2) * s2;
    q2 = (1.0 + k2) * y2;
    q2Beta = q2 * beta;
    pf = (1.0 + kf) * gf;
    pfOpen = pf * (1.0 - beta);

    double const knee = nonNegative(railKnee);
    upper = positiveSwing + 6.0 * knee;
    // Keeps lower ≤ upper even when the swings cross.
    lower = std::min(upper, -negativeSwing - 6.0 * knee);
    slewLimit = nonNegative(slewRate);

    if (gf == 0.0) charges.iF = 0.0;
    if (g1 == 0.0) charges.i1 = 0.0;
    if (g2 == 0.0) charges.i2 = 0.0;
    // Rebuilt from the kept voltages and currents with the new g and k, so that a component change
    // does not reset the capacitors.
    state.hf = gf * charges.vf + kf * charges.iF;
    state.h1 = g1 * charges.v1 + k1 * charges.i1;
    state.h2 = g2 * charges.v2 + k2 * charges.i2;
    used = components();
    refreshNeeded = false;
}

double OpAmpNonInverting::process(double inputVoltage) noexcept {
    Run run = begin();
    double const out = step(run, inputVoltage);
    end(run);
    settle();
    return out;
}

void OpAmpNonInverting::process(double* __restrict values, std::size_t count) noexcept {
    if (count == 0) return;
    Run run = begin();
    for (std::size_t i = 0; i < count; ++i) values[i] = step(run, values[i]);
    end(run);
    // Once per block, not per sample.
    settle();
}

OpAmpNonInverting::Run OpAmpNonInverting::begin() noexcept {
    if (refreshNeeded || componentsChanged()) refresh();
    return state;
}

OpAmpNonInverting::Charges OpAmpNonInverting::chargesOf(Run const& run) const noexcept {
    // From the last step's histories and inverting input, as that step's companions left them.
    double const vMinus = run.lastInverting;
    Charges c;
    c.vf = run.output - vMinus;
    c.iF = gf * c.vf - run.lastHf;
    auto const leg = [vMinus](double g, double y, double s, double perG, double h, double& v, double& i) {
        if (g <= 0.0) {
            i = 0.0;
            // No current means no drop across the resistance: the capacitor sees all of v−.
            v = vMinus;
        } else {
            i = y * vMinus - s * h;
            // The companion's i = g·v − h, solved for v.
            v = (h + i) * perG;
        }
    };
    leg(g1, y1, s1, perG1, run.lastH1, c.v1, c.i1);
    leg(g2, y2, s2, perG2, run.lastH2, c.v2, c.i2);
    return c;
}

}  // namespace kv::dsp::circuit

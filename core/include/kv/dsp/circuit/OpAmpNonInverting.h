#pragma once

#include <cmath>
#include <cstddef>

#include "kv/dsp/circuit/CircuitGuards.h"
#include "kv/dsp/circuit/SoftRails.h"

namespace kv::dsp::circuit {

/// A non-inverting op-amp gain stage: a single-pole amplifier of finite gain-bandwidth
/// whose output moves at most at the slew rate and stops at its swing limits, around a
/// frequency-dependent feedback network: Rf parallel Cf from the output to the inverting
/// input, and up to two legs (each a resistor in series with a capacitor) from there to
/// ground. Capacitors use exponentially fitted companion models, so time constants far
/// below the sample period stay stable.
///
/// The owner sets the component values directly, at any time; the next process notices a
/// change and recomputes the coefficients. One owner, on its audio thread: no member
/// allocates or locks.
class OpAmpNonInverting {
public:
    // Component values (ohms, farads, hertz, volts per second, volts). A leg whose
    // capacitance is 0 is open; negative R and C count as 0. The defaults: a gain of
    // about 22 above 34 Hz from a typical 9 V pedal op-amp.
    double feedbackResistance = 100e3;
    double feedbackCap = 100e-12;
    double legResistance1 = 4.7e3;
    double legCap1 = 1e-6;
    double legResistance2 = 0;
    double legCap2 = 0;
    double gainBandwidth = 3e6;
    double slewRate = 1.5e6;
    double positiveSwing = 3.5;
    double negativeSwing = 3.5;  // as a positive number of volts below 0
    double railKnee = 0;         // 0: a hard clamp at the swing limits

    /// rate: hertz (at least 1). Requests a refresh and clears the state.
    void prepare(double rate) noexcept;
    /// Clears the state (capacitors, output and its rate of change).
    void reset() noexcept;
    /// Sets states far below anything audible to exact zero. process does it after each
    /// call; an owner that steps the stage itself calls it now and then (once per sub-block).
    void settle() noexcept;
    /// Recomputes the coefficients from the component values (process does it when needed).
    void refresh() noexcept;
    /// inputVoltage: volts at the non-inverting input (clamped to ±1e6; NaN counts as 0).
    /// Returns the output voltage, never outside −negativeSwing … positiveSwing.
    double process(double inputVoltage) noexcept;
    /// The same for `count` inputs in a row, each replaced by its output; the component
    /// values are looked at once, before the first.
    void process(double* values, std::size_t count) noexcept;

    /// The state one sample hands the next, for an owner that runs the stage inside its own
    /// loop beside other stages (so that their chains of samples overlap): begin (which
    /// looks at the component values), step on one or more samples in a row, then end.
    /// Each capacitor appears as the one history its companion feeds the inverting input.
    struct Run {
        double output = 0, rate = 0;  ///< the amplifier's output and its rate of change
        double hf = 0, h1 = 0, h2 = 0;
        double lastHf = 0, lastH1 = 0, lastH2 = 0, lastInverting = 0;  ///< the last step's
    };
    Run begin() noexcept;
    /// One sample; the same arithmetic as process, as a linear update around the slew and
    /// rail clamps.
    [[gnu::always_inline]] double step(Run& run, double inputVoltage) const noexcept;
    /// Takes back the state after at least one step.
    void end(Run const& run) noexcept {
        state = run;
        chargesCurrent = false;
    }

private:
    struct Snapshot {
        double values[11] = {};
    };
    Snapshot components() const noexcept;
    bool componentsChanged() const noexcept;

    double rate = 48000;
    bool refreshNeeded = true;
    Snapshot used;
    // Derived: feedback and leg companion conductances and history coefficients, the
    // network's Thevenin impedance and feedback fraction, the amplifier's integration.
    double gf = 0, kf = 0;
    double g1 = 0, k1 = 0, s1 = 0, y1 = 0;
    double g2 = 0, k2 = 0, s2 = 0, y2 = 0;
    double zt = 0, beta = 1;
    double omegaT = 0, a = 0, b = 0;
    double perG1 = 0, perG2 = 0;
    double upper = 0, lower = 0, slewLimit = 0;
    // The update in terms of a Run: the inverting input's history y = c1·h1 + c2·h2 − zt·hf;
    // the output before its clamps from the input and every state at once; its rate
    // w·(u − y) − wBeta·out; each history's next value as its part without the output plus
    // a multiple of the output, so that only one multiply and one add wait for the output.
    double c1 = 0, c2 = 0;
    double outInput = 0, outH1 = 0, outH2 = 0, outHf = 0, outOutput = 0, outRate = 0;
    double wBeta = 0;
    double r1 = 0, q1 = 0, q1Beta = 0, r2 = 0, q2 = 0, q2Beta = 0, pf = 0, pfOpen = 0;
    // State. The capacitors' charges as voltage and current, which new component values
    // apply to, are worked out from the histories only when the values change.
    struct Charges {
        double vf = 0, iF = 0, v1 = 0, i1 = 0, v2 = 0, i2 = 0;
    };
    Charges chargesOf(Run const& run) const noexcept;
    Run state;
    Charges charges;
    bool chargesCurrent = true;  ///< charges hold the state (no step since they were worked out)
};

inline double OpAmpNonInverting::step(Run& run, double inputVoltage) const noexcept {
    double const u = detail::limitInput(inputVoltage);
    double const h1 = run.h1, h2 = run.h2, hf = run.hf;
    double const y = (c1 * h1 + c2 * h2) - zt * hf;
    double const previous = run.output + b * run.rate;
    double out = ((outInput * u + outH1 * h1) + (outH2 * h2 + outHf * hf)) +
                 (outOutput * run.output + outRate * run.rate);
    double slope = omegaT * (u - y) - wBeta * out;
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
    run.output = out;
    run.rate = slope;
    run.lastH1 = h1;
    run.lastH2 = h2;
    run.lastHf = hf;
    run.lastInverting = beta * out + y;
    run.h1 = (r1 * h1 + q1 * y) + q1Beta * out;
    run.h2 = (r2 * h2 + q2 * y) + q2Beta * out;
    run.hf = (-(pf * y) - kf * hf) + pfOpen * out;
    return railKnee > 0.0 ? softRails(out, -negativeSwing, positiveSwing, railKnee) : out;
}

}  // namespace kv::dsp::circuit

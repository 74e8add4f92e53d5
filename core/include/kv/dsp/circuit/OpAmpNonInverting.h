#pragma once

#include <cstddef>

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
    /// Recomputes the coefficients from the component values (process does it when needed).
    void refresh() noexcept;
    /// inputVoltage: volts at the non-inverting input (clamped to ±1e6; NaN counts as 0).
    /// Returns the output voltage, never outside −negativeSwing … positiveSwing.
    double process(double inputVoltage) noexcept;
    /// The same for `count` inputs in a row, each replaced by its output; the component
    /// values are looked at once, before the first.
    void process(double* values, std::size_t count) noexcept;

private:
    struct Snapshot {
        double values[11] = {};
    };
    Snapshot components() const noexcept;
    bool componentsChanged() const noexcept;
    /// One sample with the coefficients as they are.
    double step(double inputVoltage) noexcept;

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
    double aOmegaT = 0, perLoop = 1, perG1 = 0, perG2 = 0;
    double upper = 0, lower = 0, slewLimit = 0;
    // State.
    double output = 0, outputRate = 0;
    double vf = 0, iF = 0;
    double v1 = 0, i1 = 0, v2 = 0, i2 = 0;
};

}  // namespace kv::dsp::circuit

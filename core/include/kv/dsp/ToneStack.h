#pragma once

#include <cmath>

namespace kv::dsp {

/// The components of the passive three-knob tone network of a guitar amplifier: treble,
/// bass and middle pots, the slope resistor and three capacitors (ohms and farads). Each
/// amp voicing keeps its own values; a zeroed record designs a filter that outputs 0.
struct ToneStackParts {
    double treblePot = 0;      // R1: 220 kΩ … 1 MΩ in practice
    double bassPot = 0;        // R2: 250 kΩ … 1 MΩ
    double middlePot = 0;      // R3: 10 kΩ … 50 kΩ
    double slopeResistor = 0;  // R4: 33 kΩ … 100 kΩ
    double trebleCap = 0;      // C1: 100 pF … 500 pF
    double bassCap = 0;        // C2: 10 nF … 100 nF
    double middleCap = 0;      // C3: 22 nF … 47 nF
};

/// Knob positions 0 … 1 (values outside are clamped). Treble acts linearly, middle and
/// bass through the audio taper (100^x − 1)/99, as the pots of the real network do.
struct ToneStackKnobs {
    double treble = 0.5;
    double middle = 0.5;
    double bass = 0.5;
};

/// H(z) = (b0 + b1·z⁻¹ + b2·z⁻² + b3·z⁻³) / (1 + a1·z⁻¹ + a2·z⁻² + a3·z⁻³).
struct ToneStackCoefficients {
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    double a1 = 0, a2 = 0, a3 = 0;
};

/// The network at the knob positions, mapped to a third-order digital filter at the rate
/// by the bilinear transform without prewarping (the amp runs it oversampled, where the
/// warping is small). Pure and allocation-free, so the amp may call it on the audio
/// thread whenever a tone knob moves. A rate of 0 gives non-finite coefficients.
[[nodiscard]] ToneStackCoefficients designToneStack(ToneStackParts const& parts, ToneStackKnobs knobs,
                                                    double rate) noexcept;

/// Linear magnitude of the analogue network itself at the frequency (Hz).
[[nodiscard]] double toneStackMagnitude(ToneStackParts const& parts, ToneStackKnobs knobs,
                                        double frequencyHz) noexcept;

/// Linear magnitude of the digital filter at the frequency (Hz) and rate. Note the order:
/// frequency first, then rate.
[[nodiscard]] double magnitudeAt(ToneStackCoefficients const& coefficients, double frequencyHz,
                                 double rate) noexcept;

/// Runs tone-stack coefficients in direct form I over the last three inputs and outputs,
/// in double. New coefficients apply at once (the network has no state that would jump).
/// One owner; every member runs on its audio thread and never allocates.
class ToneStackFilter {
public:
    void setCoefficients(ToneStackCoefficients const& next) noexcept { c = next; }
    ToneStackCoefficients const& coefficients() const noexcept { return c; }

    /// x: any value; inputs beyond ±1e6 are clamped and NaN counts as 0, so that the
    /// state can never become non-finite.
    [[gnu::always_inline]] double process(double x) noexcept {
        x = x > inputLimit ? inputLimit : (x >= -inputLimit ? x : (x < 0 ? -inputLimit : 0.0));
        double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 + c.b3 * x3 - c.a1 * y1 - c.a2 * y2 - c.a3 * y3;
        x3 = x2;
        x2 = x1;
        x1 = x;
        // Flush a decayed tail to exact zero so that silence costs no denormal arithmetic.
        if (std::abs(y) < tiny && std::abs(y1) < tiny && std::abs(y2) < tiny) y = y1 = y2 = 0;
        y3 = y2;
        y2 = y1;
        y1 = y;
        return y;
    }
    /// process without the tail check: an owner running a stretch of samples this way calls
    /// settleTail after it.
    [[gnu::always_inline]] double processSteady(double x) noexcept {
        x = x > inputLimit ? inputLimit : (x >= -inputLimit ? x : (x < 0 ? -inputLimit : 0.0));
        double const y = c.b0 * x + c.b1 * x1 + c.b2 * x2 + c.b3 * x3 - c.a1 * y1 - c.a2 * y2 - c.a3 * y3;
        x3 = x2;
        x2 = x1;
        x1 = x;
        y3 = y2;
        y2 = y1;
        y1 = y;
        return y;
    }
    /// process's tail check on its own.
    void settleTail() noexcept {
        if (std::abs(y1) < tiny && std::abs(y2) < tiny && std::abs(y3) < tiny) y1 = y2 = y3 = 0;
    }
    void reset() noexcept { x1 = x2 = x3 = y1 = y2 = y3 = 0; }

private:
    static constexpr double tiny = 1e-30;
    static constexpr double inputLimit = 1e6;
    ToneStackCoefficients c;
    double x1 = 0, x2 = 0, x3 = 0, y1 = 0, y2 = 0, y3 = 0;
};

}  // namespace kv::dsp

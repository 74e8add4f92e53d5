#pragma once

// Shared by the drive pedal tests: a pedal on the shared rig, its gain for a sine, and an
// independent small-signal model of the pedals' parts (a common-emitter stage,
// first-order filters) worked out from their component values.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "Measures.h"
#include "ModuleRig.h"
#include "Signals.h"

namespace kv::test {

using Complex = std::complex<double>;

/// A drive pedal on the shared rig: one input, separate output buffers, prepared at
/// once, so parameters set and then a reset leave the circuit at rest at those values.
template <typename T>
struct Pedal : ModuleRig<T> {
    explicit Pedal(double rate = 48000.0, std::uint64_t maxBlock = 512, std::uint64_t outputs = 1)
        : ModuleRig<T>(rate, maxBlock, 1, outputs, Buffers::split) {
        this->prepare();
    }
    /// The first output for `input`, in blocks of blockFrames.
    std::vector<float> render(std::vector<float> const& input, std::uint64_t blockFrames = 256) {
        return this->renderMono(input, blockFrames);
    }
    /// The pedal's gain for a sine of `amplitude` at frequencyHz, measured after it has
    /// settled (its coupling capacitors and high-passes charge first).
    double gainDb(double frequencyHz, double amplitude, double settleSeconds = 0.3, double measureSeconds = 0.2) {
        double const rate = this->spec.sampleRate;
        auto const settle = static_cast<std::size_t>(settleSeconds * rate);
        auto const total = settle + static_cast<std::size_t>(measureSeconds * rate);
        std::vector<float> const in = sine(frequencyHz, rate, total, amplitude);
        std::vector<float> const out = render(in);
        std::vector<double> x(in.begin() + static_cast<std::ptrdiff_t>(settle), in.end());
        std::vector<double> y(out.begin() + static_cast<std::ptrdiff_t>(settle), out.end());
        return toDb(std::abs(toneAt(y, frequencyHz, rate) / toneAt(x, frequencyHz, rate)));
    }
};

/// A first-order low-pass made by the bilinear transform with its corner pre-warped, at
/// the circuit's rate fs: exactly what a trapezoidal one-pole does.
inline Complex lowPassAt(double f, double cornerHz, double fs) {
    double const ratio = std::tan(std::numbers::pi * f / fs) / std::tan(std::numbers::pi * cornerHz / fs);
    return 1.0 / Complex(1.0, ratio);
}
inline Complex highPassAt(double f, double cornerHz, double fs) {
    return 1.0 - lowPassAt(f, cornerHz, fs);
}

/// The component values of a common-emitter stage (ohms, farads, amperes, volts).
struct StageParts {
    double supply = 9.0;
    double biasTop = 470e3, biasBottom = 68e3;
    double collector = 10e3, emitter = 3.9e3;
    double inputCap = 0.22e-6;
    double emitterCap = 0.0;  ///< 0: no bypass
    double emitterCapResistor = 0.0;
    double saturationCurrent = 5e-7, thermalVoltage = 0.0259, beta = 90.0;
    double railKnee = 0.05;  ///< the collector's soft rails: the supply and the emitter + 0.1 V
};

/// The rest point without signal: the divider as a source behind R1 ∥ R2, the base
/// current Ie / (β + 1), the junction Is·(e^(Vbe/Vt) − 1). Found by bisection on Ie.
struct StageRest {
    double emitterCurrent;
    double collectorVoltage;  ///< the NPN view: supply minus the collector resistor's drop
};
inline StageRest restOf(StageParts const& s) {
    double const rth = 1.0 / (1.0 / s.biasTop + 1.0 / s.biasBottom);
    double const vth = s.supply * s.biasBottom / (s.biasTop + s.biasBottom);
    auto const excess = [&](double ie) {
        return vth - ie * rth / (s.beta + 1.0) - s.thermalVoltage * std::log(ie / s.saturationCurrent + 1.0) -
               s.emitter * ie;
    };
    double lo = 0.0, hi = vth / (s.emitter + rth / (s.beta + 1.0));
    for (int i = 0; i < 200; ++i) {
        double const mid = 0.5 * (lo + hi);
        (excess(mid) > 0.0 ? lo : hi) = mid;
    }
    double const ie = 0.5 * (lo + hi);
    return {ie, s.supply - s.collector * s.beta / (s.beta + 1.0) * ie};
}

/// The stage's small-signal voltage gain at f from an ideal source at the input capacitor
/// to the collector (inverting), with the junction's own resistance Vt / (Ie + Is). A
/// collector resting within a few knees of a rail loses gain by the slope of the rounded
/// clamp there: 1 − σ((x − supply)/knee) − σ((emitter + 0.1 − x)/knee).
inline Complex stageGainAt(StageParts const& s, double f) {
    StageRest const rest = restOf(s);
    Complex const jw(0.0, 2.0 * std::numbers::pi * f);
    double const rj = s.thermalVoltage / (rest.emitterCurrent + s.saturationCurrent);
    Complex ze = s.emitter;
    if (s.emitterCap > 0.0) {
        Complex const bypass = s.emitterCapResistor + 1.0 / (jw * s.emitterCap);
        ze = s.emitter * bypass / (s.emitter + bypass);
    }
    double const rth = 1.0 / (1.0 / s.biasTop + 1.0 / s.biasBottom);
    Complex const zin = (s.beta + 1.0) * (rj + ze);
    Complex const zb = rth * zin / (rth + zin);
    Complex const coupling = zb / (zb + 1.0 / (jw * s.inputCap));
    double const x = rest.collectorVoltage, high = s.supply;
    double const low = std::min(s.supply, s.emitter * rest.emitterCurrent + 0.1);
    auto const sigma = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    double const slope = 1.0 - sigma((x - high) / s.railKnee) - sigma((low - x) / s.railKnee);
    return -coupling * slope * (s.beta / (s.beta + 1.0)) * s.collector / (rj + ze);
}

/// The series resistor that gives a bypassed emitter the resistance `signalOhms` for
/// signals: nominal ∥ series = signalOhms.
inline double seriesFor(double signalOhms, double nominal = 3900.0) {
    return nominal * signalOhms / (nominal - signalOhms);
}

}  // namespace kv::test

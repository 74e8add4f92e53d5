#include "kv/modules/drive/DistortionCircuit.h"

#include <algorithm>
#include <cmath>

#include "kv/base/ProcessorFeatures.h"
#include "kv/dsp/circuit/AudioTaper.h"
#include "kv/modules/drive/KnobChange.h"

namespace kv::modules::drive {

namespace {
constexpr double seriesResistor = 2200.0;  ///< between the op-amp's output and the diodes
}

void DistortionCircuit::prepare(double rate, dsp::circuit::Precision const& precision) {
    sampleRate = std::max(1.0, rate);
    applied = Knobs{};
    // Two gain legs: 47 Ω and 560 Ω, each behind 4.7 µF, so the gain rises above about
    // 60 Hz and again above 720 Hz: the bass stays tighter than the mids.
    amplifier.feedbackCap = 1e-10;
    amplifier.legResistance1 = 47.0;
    amplifier.legCap1 = 4.7e-6;
    amplifier.legResistance2 = 560.0;
    amplifier.legCap2 = 4.7e-6;
    amplifier.gainBandwidth = 1e6;
    amplifier.slewRate = 5e5;
    amplifier.positiveSwing = 3.5;
    amplifier.negativeSwing = 3.5;
    amplifier.railKnee = 0.0;
    applyDrive();
    amplifier.prepare(sampleRate);
    clipper.prepare(sampleRate, 6.8e-9, dsp::circuit::silicon, precision);
    clipper.setResistance(seriesResistor);
    // The series resistor never moves, so the diodes read their answer from a table solved
    // for it alone.
    clipper.tabulatePresentImpedance();
    applyTone();
    wide = wideAllowed && processorHasAvx512();
    reset();
}

void DistortionCircuit::applyDrive() noexcept {
    // The op-amp notices the new value and recomputes its coefficients at its next sample.
    amplifier.feedbackResistance = dsp::circuit::audioTaper(applied.drive) * 100000.0 + 150.0;
}

void DistortionCircuit::applyTone() noexcept {
    double const t = applied.tone;
    double const corner = t >= 0.0 ? 220.0 * std::pow(16000.0 / 220.0, std::min(1.0, t)) : 220.0;
    toneLowPass.setCorner(corner, sampleRate);
}

void DistortionCircuit::set(Knobs const& next) noexcept {
    if (moved(applied.drive, next.drive)) applyDrive();
    if (moved(applied.tone, next.tone)) applyTone();
}

void DistortionCircuit::reset() noexcept {
    amplifier.reset();
    clipper.reset();
    toneLowPass.clear();
}

double DistortionCircuit::process(double x) noexcept {
    dsp::circuit::OpAmpNonInverting::Run amp = amplifier.begin();
    double const v = amplifier.step(amp, x);
    amplifier.end(amp);
    // The op-amp drives the diodes through the series resistor: as a Norton source, the
    // current v / R into R in parallel with the diodes and the capacitor.
    dsp::circuit::DiodeFeedback::Run diodes = clipper.begin();
    double const vd = clipper.step(diodes, v * (1.0 / seriesResistor));
    clipper.end(diodes);
    return toneLowPass.lowPass(vd);
}

void DistortionCircuit::process(double* values, std::size_t count) noexcept {
    if (count == 0) return;
    if (wide)
        runWide(values, count);
    else
        runPlain(values, count);
}

[[gnu::always_inline]] inline void DistortionCircuit::run(double* values, std::size_t count) noexcept {
    // The same arithmetic as the single sample's in one loop: the op-amp's chain from one
    // sample to the next and the diodes' are independent of each other, so the processor
    // overlaps them instead of running one after the other; the states stay in registers.
    dsp::circuit::OpAmpNonInverting::Run amp = amplifier.begin();
    dsp::circuit::DiodeFeedback::Run diodes = clipper.begin();
    PedalOnePole tone = toneLowPass;
    for (std::size_t i = 0; i < count; ++i) {
        double const v = amplifier.step(amp, values[i]);
        values[i] = tone.lowPass(clipper.step(diodes, v * (1.0 / seriesResistor)));
    }
    amplifier.end(amp);
    clipper.end(diodes);
    toneLowPass = tone;
}

void DistortionCircuit::runPlain(double* values, std::size_t count) noexcept {
    run(values, count);
}

// The same code with AVX-512's 32 vector registers (and without FMA contraction, as the
// build has it off: the same output), where the plain set of 16 spills the op-amp's and
// the diodes' states and constants.
KV_TARGET_AVX512 void DistortionCircuit::runWide(double* values,
                                                                                    std::size_t count) noexcept {
    run(values, count);
}

void DistortionCircuit::settle() noexcept {
    amplifier.settle();
    clipper.settle();
    toneLowPass.settle();
}

}  // namespace kv::modules::drive

/*
 * Passes a signal through one transistor stage, a 16 kHz low-pass, the boost gain, a treble shelf
 * and a 10 Hz high-pass that removes DC. Run prepare first: it sets the sample rate that every
 * filter corner is computed from. After that, set recomputes only what a moved knob affects, and
 * both process overloads continue from the same filter states.
 */
#include "kv/modules/drive/CleanBoostCircuit.h"

#include <algorithm>
#include <cmath>

#include "kv/dsp/Decibels.h"
#include "kv/modules/drive/KnobChange.h"

namespace kv::modules::drive {

void CleanBoostCircuit::prepare(double rate, dsp::circuit::Precision const& precision) noexcept {
    sampleRate = std::max(1.0, rate);
    // A stiff divider (100 k / 10 k) and an unbypassed 300 Ω emitter: about 29 times,
    // with plenty of headroom before the collector meets its rails.
    stage.supply = 9.0;
    stage.biasTop = 100e3;
    stage.biasBottom = 10e3;
    stage.collectorResistor = 10e3;
    stage.emitterResistor = 300.0;
    stage.inputCap = 0.47e-6;
    stage.emitterCap = 0.0;
    stage.emitterCapResistor = 0.0;
    stage.saturationCurrent = 1e-14;
    stage.thermalVoltage = 0.0259;
    stage.beta = 200.0;
    stage.railKnee = 0.05;
    stage.pnp = false;
    stage.prepare(sampleRate, precision);
    top.setCorner(16000.0, sampleRate);
    dcLowPass.setCorner(10.0, sampleRate);
    // The knobs return to their defaults and both apply calls run unconditionally, so nothing
    // computed for an earlier sample rate survives; call set again afterwards to restore knob
    // positions.
    applied = Knobs{};
    applyBoost();
    applyTone();
    reset();
}

void CleanBoostCircuit::applyBoost() noexcept {
    double const b = std::clamp(applied.boost, 0.0, 1.0);
    // Full boost gives 0.4; zero gives 21 dB less, about 0.036, so the knob never mutes.
    boost = 0.4 * dsp::dbToGain(-21.0 * (1.0 - b));
}

void CleanBoostCircuit::applyTone() noexcept {
    double const t = std::clamp(applied.tone, 0.0, 1.0);
    // Tone 0.5 gives a shelf of 1, which is flat; 1.0 gives +6 dB, about 2, with the corner near
    // 2.5 kHz.
    shelf = dsp::dbToGain((2.0 * t - 1.0) * 6.0);
    // The shelf's corner moves with its gain, so that the tilt pivots around 1.8 kHz.
    toneLowPass.setCorner(1800.0 * std::sqrt(shelf), sampleRate);
}

void CleanBoostCircuit::set(Knobs const& next) noexcept {
    if (moved(applied.boost, next.boost)) applyBoost();
    if (moved(applied.tone, next.tone)) applyTone();
}

void CleanBoostCircuit::reset() noexcept {
    stage.reset();
    top.clear();
    toneLowPass.clear();
    dcLowPass.clear();
}

double CleanBoostCircuit::process(double x) noexcept {
    double const s = stage.process(x);
    double const a = top.lowPass(-s);  // the stage inverts; the polarity comes back here
    double const b = a * boost;
    double const l = toneLowPass.lowPass(b);
    // Lows pass at unity and only the remainder above the corner is scaled.
    double const c = l + shelf * (b - l);
    return dcLowPass.highPass(c);
}

void CleanBoostCircuit::process(double* values, std::size_t count) noexcept {
    stage.process(values, count);
    // Filters run on local copies, so their states must be written back after the loop.
    PedalOnePole high = top, tone = toneLowPass, dc = dcLowPass;
    double const gain = boost, tilt = shelf;
    for (std::size_t i = 0; i < count; ++i) {
        double const b = high.lowPass(-values[i]) * gain;
        double const l = tone.lowPass(b);
        values[i] = dc.highPass(l + tilt * (b - l));
    }
    top = high;
    toneLowPass = tone;
    dcLowPass = dc;
}

void CleanBoostCircuit::settle() noexcept {
    top.settle();
    toneLowPass.settle();
    dcLowPass.settle();
}

}  // namespace kv::modules::drive

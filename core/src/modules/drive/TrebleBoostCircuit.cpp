/*
 * Models a treble booster built on a single PNP germanium stage, followed by a 12 kHz low-pass, a
 * halving of the level and a 20 Hz high-pass that removes DC. Boost changes the resistance in
 * series with the emitter capacitor, while tone changes the input capacitor. prepare() sets the
 * parts, solves the rest point and only then applies boost, whose law depends on it. It also
 * returns both knobs to their defaults.
 */
#include "kv/modules/drive/TrebleBoostCircuit.h"

#include <algorithm>
#include <cmath>

#include "kv/modules/drive/EmitterBypass.h"
#include "kv/modules/drive/KnobChange.h"

namespace kv::modules::drive {

void TrebleBoostCircuit::prepare(double rate, dsp::circuit::Precision const& precision) noexcept {
    sampleRate = std::max(1.0, rate);
    applied = Knobs{};
    stage.supply = 9.0;
    stage.biasTop = 470e3;
    stage.biasBottom = 68e3;
    stage.collectorResistor = 10e3;
    stage.emitterResistor = 3900.0;
    stage.emitterCap = 22e-6;
    stage.emitterCapResistor = 1e9;
    stage.saturationCurrent = 5e-7;
    stage.thermalVoltage = 0.0259;
    stage.beta = 90.0;
    stage.railKnee = 0.05;
    stage.pnp = true;
    // Fills in inputCap, which the stage needs before it is prepared.
    applyTone();
    stage.prepare(sampleRate, precision);
    // The knob law needs the transistor's own emitter resistance Vt / Ie at rest.
    double const ie = (stage.beta + 1.0) / stage.beta *
                      (stage.supply - std::abs(stage.restPoint().collectorVoltage)) / stage.collectorResistor;
    // The 1e-9 A floor keeps re finite, at most 25.9 MΩ, should the stage rest almost cut off.
    re = stage.thermalVoltage / std::max(1e-9, ie);
    nominalEmitter = 3900.0;
    smallestEmitter = 22.0;
    top.setCorner(12000.0, sampleRate);
    dcLowPass.setCorner(20.0, sampleRate);
    // Has to wait for re and the two emitter limits above; until then the 1e9 Ω placeholder keeps
    // the bypass nearly open.
    applyBoost();
    reset();
}

void TrebleBoostCircuit::applyBoost() noexcept {
    stage.emitterCapResistor = bypassSeriesResistor(applied.boost, re, nominalEmitter, smallestEmitter);
    stage.refresh();
}

void TrebleBoostCircuit::applyTone() noexcept {
    // 47 nF down to 2.2 nF, geometrically: the smaller the capacitor, the less bass
    // reaches the base.
    double const t = applied.tone;
    // At 0.5 the capacitor is the geometric mean, about 10.2 nF. Below 0 it stays at 47 nF, above
    // 1 at 2.2 nF.
    stage.inputCap = t >= 0.0 ? 4.7e-8 * std::pow(2.2e-9 / 4.7e-8, std::min(1.0, t)) : 4.7e-8;
    stage.refresh();
}

void TrebleBoostCircuit::set(Knobs const& next) noexcept {
    if (moved(applied.boost, next.boost)) applyBoost();
    if (moved(applied.tone, next.tone)) applyTone();
}

void TrebleBoostCircuit::reset() noexcept {
    stage.reset();
    top.clear();
    dcLowPass.clear();
}

double TrebleBoostCircuit::process(double x) noexcept {
    double const s = stage.process(x);
    double const a = top.lowPass(-s);  // the stage inverts; the polarity comes back here
    double const b = 0.5 * a;
    return dcLowPass.highPass(b);
}

void TrebleBoostCircuit::process(double* values, std::size_t count) noexcept {
    stage.process(values, count);
    // Same arithmetic as the single-sample form, on local filter copies. Both must be stored back
    // after the loop so that blocks join without a step.
    PedalOnePole high = top, dc = dcLowPass;
    for (std::size_t i = 0; i < count; ++i) values[i] = dc.highPass(0.5 * high.lowPass(-values[i]));
    top = high;
    dcLowPass = dc;
}

void TrebleBoostCircuit::settle() noexcept {
    top.settle();
    dcLowPass.settle();
}

}  // namespace kv::modules::drive

/*
 * Models a two-transistor fuzz as a chain: first stage, 7 kHz low-pass, second stage, scaling to a
 * tenth, tone low-pass, then a 20 Hz high-pass against DC. The fuzz knob acts on the first stage's
 * emitter bypass, bias on the second stage's base divider, tone on the last low-pass. prepare()
 * must run before any audio, and it puts the knobs back to their defaults, so set() has to follow
 * it. Both process() forms advance the same filter and stage states.
 */
#include "kv/modules/drive/FuzzCircuit.h"

#include <algorithm>
#include <cmath>

#include "kv/modules/drive/EmitterBypass.h"
#include "kv/modules/drive/KnobChange.h"

namespace kv::modules::drive {

namespace {

/// Germanium PNP values shared by both stages: a leaky, soft junction.
void setGermanium(dsp::circuit::TransistorStage& stage, double beta) noexcept {
    stage.supply = 9.0;
    stage.collectorResistor = 10e3;
    stage.emitterCap = 22e-6;
    stage.saturationCurrent = 5e-7;
    stage.thermalVoltage = 0.0259;
    stage.beta = beta;
    stage.railKnee = 0.05;
    stage.pnp = true;
}

}  // namespace

void FuzzCircuit::prepare(double rate, dsp::circuit::Precision const& precision) noexcept {
    sampleRate = std::max(1.0, rate);
    applied = Knobs{};

    setGermanium(first, 90.0);
    first.biasTop = 470e3;
    first.biasBottom = 68e3;
    first.emitterResistor = 3900.0;
    first.inputCap = 0.22e-6;
    // A gigaohm in series all but removes the bypass capacitor for now; applyFuzz() puts in the
    // real value once re is known.
    first.emitterCapResistor = 1e9;
    first.prepare(sampleRate, precision);
    // The knob law needs the transistor's own emitter resistance Vt / Ie at rest.
    dsp::circuit::TransistorStage::Rest const rest = first.restPoint();
    double const ie = (first.beta + 1.0) / first.beta * (first.supply - std::abs(rest.collectorVoltage)) /
                      first.collectorResistor;
    // If the collector rests at 6 V, 0.3 mA flows through the 10 kΩ, the emitter carries 91/90 of
    // that, and re is about 85 Ω. The floor of 1e-9 A keeps a stage that hardly conducts from
    // dividing by zero.
    re = first.thermalVoltage / std::max(1e-9, ie);
    nominalEmitter = 3900.0;
    smallestEmitter = 22.0;

    setGermanium(second, 70.0);
    second.emitterResistor = 2200.0;
    second.inputCap = 47e-9;
    second.emitterCapResistor = 0.0;
    // Has to come before second.prepare(), since it fills in the divider; no retune is needed at
    // this point.
    applyBias();
    second.prepare(sampleRate, precision);

    betweenStages.setCorner(7000.0, sampleRate);
    dcLowPass.setCorner(20.0, sampleRate);
    applyFuzz();
    applyTone();
    // Comes last because the reference it stores is the second stage's rest point, which depends
    // on the bias just applied.
    reset();
}

void FuzzCircuit::applyFuzz() noexcept {
    first.emitterCapResistor = bypassSeriesResistor(applied.fuzz, re, nominalEmitter, smallestEmitter);
    first.refresh();
}

void FuzzCircuit::applyBias() noexcept {
    double const b = applied.bias;
    // Geometric from 0.03 V at 0 to 0.03 × 41 = 1.23 V at 1; values outside that range are held at
    // the ends.
    double const p = b >= 0.0 ? 0.03 * std::pow(41.0, std::min(1.0, b)) : 0.03;
    // A source of p volts behind 22 kΩ, drawn as the divider that makes it.
    second.biasTop = 198000.0 / p;
    second.biasBottom = 198000.0 / (9.0 - p);
}

void FuzzCircuit::applyTone() noexcept {
    double const t = applied.tone;
    // Halfway round, the corner is the geometric mean of 1200 and 10000 Hz, about 3464 Hz.
    double const corner = t >= 0.0 ? 1200.0 * std::pow(10000.0 / 1200.0, std::min(1.0, t)) : 1200.0;
    toneLowPass.setCorner(corner, sampleRate);
}

void FuzzCircuit::set(Knobs const& next) noexcept {
    // The apply functions read applied and not next, so moved() must have stored the new value by
    // the time they run.
    if (moved(applied.fuzz, next.fuzz)) applyFuzz();
    if (moved(applied.bias, next.bias)) {
        applyBias();
        second.retune();
    }
    if (moved(applied.tone, next.tone)) applyTone();
}

void FuzzCircuit::reset() noexcept {
    first.reset();
    second.reset();
    // Must follow second.reset(); from here on the offset in process() is zero until the bias
    // changes.
    restReference = secondRest();
    betweenStages.clear();
    toneLowPass.clear();
    dcLowPass.clear();
}

double FuzzCircuit::process(double x) noexcept {
    double const y1 = first.process(x);
    double const y2 = betweenStages.lowPass(y1);
    double const u = second.process(y2);
    // u is the swing about the second stage's present rest point; a bias turned since the
    // last reset moved that point, and the step shows until the 20 Hz high-pass drains it.
    double const w = (u + secondRest() - restReference) * 0.1;
    double const w2 = toneLowPass.lowPass(w);
    return dcLowPass.highPass(w2);
}

void FuzzCircuit::process(double* values, std::size_t count) noexcept {
    first.process(values, count);
    // The filters run on local copies that must be written back, or the next block would start
    // from stale states. Running whole passes one after the other matches the per-sample form
    // because no later stage feeds an earlier one.
    PedalOnePole between = betweenStages;
    for (std::size_t i = 0; i < count; ++i) values[i] = between.lowPass(values[i]);
    betweenStages = between;
    second.process(values, count);
    // One offset serves the whole block, as only set() changes the bias.
    double const offset = secondRest() - restReference;
    PedalOnePole tone = toneLowPass, dc = dcLowPass;
    for (std::size_t i = 0; i < count; ++i) values[i] = dc.highPass(tone.lowPass((values[i] + offset) * 0.1));
    toneLowPass = tone;
    dcLowPass = dc;
}

void FuzzCircuit::settle() noexcept {
    betweenStages.settle();
    toneLowPass.settle();
    dcLowPass.settle();
}

}  // namespace kv::modules::drive

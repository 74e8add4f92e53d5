#include "kv/dsp/circuit/TransistorStage.h"

#include <algorithm>
#include <cmath>

#include "CircuitDetail.h"
#include "kv/dsp/circuit/ExpLinearRoot.h"
#include "kv/dsp/circuit/SoftRails.h"

namespace kv::dsp::circuit {
namespace {

double clampedIs(double is) noexcept {
    return std::max(1e-30, is);
}
double clampedVt(double vt) noexcept {
    return std::max(1e-4, vt);
}

}  // namespace

void TransistorStage::prepare(double sampleRate, Precision const& p) noexcept {
    rate = std::max(1.0, sampleRate);
    precision = p;
    reset();
}

TransistorStage::Rest TransistorStage::findRest() const noexcept {
    double const vcc = std::max(0.0, supply);
    double const g1 = 1.0 / std::max(0.001, biasTop), g2 = 1.0 / std::max(0.001, biasBottom);
    double const rth = 1.0 / (g1 + g2);
    double const vth = vcc * g1 * rth;
    double const betaUsed = std::max(1.0, beta);
    double const h = 1.0 / (betaUsed + 1.0);
    double const re = std::max(0.0, emitterResistor);
    double const is = clampedIs(saturationCurrent), vt = clampedVt(thermalVoltage);

    // The divider as a Thevenin source behind R1 ∥ R2; the base current is the emitter
    // current over β + 1, so the junction sees Rth/(β + 1) + Re.
    JunctionMemory fresh;
    auto const junction = solve({rth * h + re, is, vt, 0.0, 1.0}, vth, reference, fresh);
    double const ie = junction.current;

    Rest r;
    r.supply = vcc;
    r.biasConductance = g1 + g2;
    r.biasCurrent = vcc * g1;
    r.baseVoltage = (vcc * g1 - h * ie) * rth;
    r.emitterVoltage = re * ie;
    r.collectorVoltage = softRails(vcc - std::max(0.0, collectorResistor) * betaUsed * h * ie,
                                   std::min(vcc, r.emitterVoltage + 0.1), vcc, railKnee);
    r.junctionVoltage = junction.voltage;
    r.emitterCurrent = ie;
    r.junctionConductance = (is + ie) / vt;
    return r;
}

void TransistorStage::reset() noexcept {
    rest = findRest();
    inputCapVoltage = -rest.baseVoltage;
    inputCapCurrent = 0.0;
    emitterCapVoltage = rest.emitterVoltage;
    emitterCapCurrent = 0.0;
    memory = {rest.junctionVoltage, rest.emitterCurrent, rest.junctionConductance};
}

void TransistorStage::derive() noexcept {
    Derived& d = derived;
    d.inputCap = inputCap;
    d.emitterCap = emitterCap;
    d.emitterCapResistor = emitterCapResistor;
    d.emitterResistor = emitterResistor;
    d.beta = beta;
    d.collectorResistor = collectorResistor;
    d.saturationCurrent = saturationCurrent;
    d.thermalVoltage = thermalVoltage;
    d.biasConductance = rest.biasConductance;
    d.rate = rate;

    double const fs = rate;
    d.gin = 2.0 * fs * std::max(0.0, inputCap);
    d.gce = 2.0 * fs * std::max(0.0, emitterCap);
    double const rce = std::max(0.0, emitterCapResistor);
    double const re = std::max(0.0, emitterResistor);
    double const betaUsed = std::max(1.0, beta);
    d.h = 1.0 / (betaUsed + 1.0);
    // Base node: the input capacitor's companion and the bias divider as one Norton source;
    // emitter node: Re parallel to the bypass branch (its capacitor's companion behind Rce).
    d.zb = 1.0 / std::max(1e-15, rest.biasConductance + d.gin);
    d.branch = 1.0 / (rce * d.gce + 1.0);
    d.ze = re / (re * d.gce * d.branch + 1.0);
    d.collectorGain = d.h * betaUsed * std::max(0.0, collectorResistor);
    d.is = clampedIs(saturationCurrent);
    d.vt = clampedVt(thermalVoltage);
    d.junctionResistance = d.zb * d.h + d.ze;
    d.perVt = 1.0 / d.vt;
    d.k = d.junctionResistance * d.is * d.perVt;
    d.logK = d.k > 0.0 ? std::log(d.k) : 0.0;
    d.scale = d.junctionResistance > 0.0 ? d.vt / d.junctionResistance : 0.0;
}

double TransistorStage::process(double input) noexcept {
    Derived const& d = derived;
    if (!(d.inputCap == inputCap && d.emitterCap == emitterCap && d.emitterCapResistor == emitterCapResistor &&
          d.emitterResistor == emitterResistor && d.beta == beta && d.collectorResistor == collectorResistor &&
          d.saturationCurrent == saturationCurrent && d.thermalVoltage == thermalVoltage &&
          d.biasConductance == rest.biasConductance && d.rate == rate))
        derive();
    double const sign = pnp ? -1.0 : 1.0;
    if (d.gin == 0.0) inputCapCurrent = 0.0;
    if (d.gce == 0.0) emitterCapCurrent = 0.0;
    double const gin = d.gin, gce = d.gce, zb = d.zb, ze = d.ze, branch = d.branch, h = d.h;
    double const rce = std::max(0.0, emitterCapResistor);

    double const u = sign * detail::limitInput(input);
    double const nb = gin * u - (gin * inputCapVoltage + inputCapCurrent) + rest.biasCurrent;
    double const ne = branch * (gce * emitterCapVoltage + emitterCapCurrent);

    double const drive = zb * nb - ze * ne;
    double const t = drive * d.perVt + d.k + d.logK;
    double ie;
    double const stillResidual = d.junctionResistance * memory.current + memory.voltage - drive;
    if (!precision.exactExp && std::abs(stillResidual) <= 1e-13 * d.vt) {
        // Nothing moved since the last answer (a stage at rest): keep it, bit for bit, so
        // that silence stays exactly silent.
        ie = memory.current;
    } else if (!precision.exactExp && d.k > 0.0 && expLinearRootServes(t)) {
        // In thermal-voltage units w = v/Vt + ln k solves w + e^w = t, so e^w is t − w:
        // the table's answer (within 1e-11) gives the current without an exponential or a
        // Newton step, whose division would sit on the path from one sample to the next.
        double const w = expLinearRootGuess(t);
        double const e = std::max(0.0, t - w);
        ie = d.scale * e - d.is;
        memory = {(w - d.logK) * d.vt, ie, d.scale * e * d.perVt};
    } else {
        ie = solve({d.junctionResistance, d.is, d.vt, 0.0, 1.0}, drive, precision, memory).current;
    }

    double const vin = u - (nb - h * ie) * zb;
    inputCapCurrent = detail::flushed(gin * vin - (gin * inputCapVoltage + inputCapCurrent));
    inputCapVoltage = vin;
    double const ve = (ne + ie) * ze;
    emitterCapCurrent = detail::flushed(gce * branch * ve - ne);
    emitterCapVoltage = ve - rce * emitterCapCurrent;

    double const vc =
        softRails(rest.supply - d.collectorGain * ie, std::min(rest.supply, ve + 0.1), rest.supply, railKnee);
    return sign * (vc - rest.collectorVoltage);
}

}  // namespace kv::dsp::circuit

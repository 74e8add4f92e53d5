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
    derive();
    restartPosition();
}

void TransistorStage::derive() noexcept {
    Derived& d = derived;
    double const fs = rate;
    d.gin = 2.0 * fs * std::max(0.0, inputCap);
    d.gce = 2.0 * fs * std::max(0.0, emitterCap);
    // A capacitor that is not there carries no current.
    if (d.gin == 0.0) inputCapCurrent = 0.0;
    if (d.gce == 0.0) emitterCapCurrent = 0.0;
    d.rce = std::max(0.0, emitterCapResistor);
    double const re = std::max(0.0, emitterResistor);
    double const betaUsed = std::max(1.0, beta);
    d.h = 1.0 / (betaUsed + 1.0);
    // Base node: the input capacitor's companion and the bias divider as one Norton source;
    // emitter node: Re parallel to the bypass branch (its capacitor's companion behind Rce).
    d.zb = 1.0 / std::max(1e-15, rest.biasConductance + d.gin);
    d.branch = 1.0 / (d.rce * d.gce + 1.0);
    d.ze = re / (re * d.gce * d.branch + 1.0);
    d.collectorGain = d.h * betaUsed * std::max(0.0, collectorResistor);
    d.is = clampedIs(saturationCurrent);
    d.vt = clampedVt(thermalVoltage);
    d.junctionResistance = d.zb * d.h + d.ze;
    d.perVt = 1.0 / d.vt;
    d.k = d.junctionResistance * d.is * d.perVt;
    d.logK = d.k > 0.0 ? std::log(d.k) : 0.0;
    d.scale = d.junctionResistance > 0.0 ? d.vt / d.junctionResistance : 0.0;

    // t = (zb·nb − ze·ne)/Vt + k + ln k with nb = gin·u − gin·Vci − Ici + Ib and
    // ne = branch·(gce·Vce + Ice), spelled out per state.
    double const zbt = d.zb * d.perVt, zet = d.ze * d.branch * d.perVt;
    d.t = {-zbt * d.gin, -zbt, -zet * d.gce, -zet, zbt * d.gin, zbt * rest.biasCurrent + d.k + d.logK};
    // With the junction's current Ie = scale·e − Is: vin = u − (nb − h·Ie)·zb, the input
    // capacitor's current gin·vin − (gin·Vci + Ici), ve = (ne + Ie)·ze, the bypass current
    // gce·branch·ve − ne and its capacitor's voltage ve − Rce·current.
    d.vinPerE = d.zb * d.h * d.scale;
    d.icPerE = d.gin * d.vinPerE;
    d.vePerE = d.ze * d.scale;
    d.iePerE = d.gce * d.branch * d.vePerE;
    d.vcePerE = d.vePerE - d.rce * d.iePerE;

    // The same t as the table's position. A running stage whose position's terms stay as
    // they were goes on bit for bit as if nothing had been derived.
    Derived::Linear const before = d.position;
    double const perEBefore = d.positionPerE;
    double const perUnit = detail::ExpLinearRootSegments::perUnit;
    d.position = {d.t.fromInputCapVoltage * perUnit,
                  d.t.fromInputCapCurrent * perUnit,
                  d.t.fromEmitterCapVoltage * perUnit,
                  d.t.fromEmitterCapCurrent * perUnit,
                  d.t.fromInput * perUnit,
                  expLinearRootPosition(d.t.constant)};
    Derived::Linear const& p = d.position;
    d.positionPerE = (p.fromInputCapVoltage * d.vinPerE + p.fromInputCapCurrent * d.icPerE) +
                     (p.fromEmitterCapVoltage * d.vcePerE + p.fromEmitterCapCurrent * d.iePerE);
    if (!(p == before) || d.positionPerE != perEBefore) restartPosition();
}

void TransistorStage::restartPosition() noexcept {
    Derived::Linear const& p = derived.position;
    positionBase = ((p.fromInputCapVoltage * inputCapVoltage + p.fromInputCapCurrent * inputCapCurrent) +
                    (p.fromEmitterCapVoltage * emitterCapVoltage + p.fromEmitterCapCurrent * emitterCapCurrent)) +
                   p.constant;
    lastE = 0.0;
}

double TransistorStage::process(double input) noexcept {
    return step(input);
}

[[gnu::always_inline]] inline double TransistorStage::step(double input) noexcept {
    Derived const& d = derived;
    double const sign = pnp ? -1.0 : 1.0;
    double const u = sign * detail::limitInput(input);
    // The junction's argument t, as the table's position: the part from the states and the
    // input is known before the last sample's junction, so only its e^w's share waits.
    double const position = (positionBase + d.position.fromInput * u) + d.positionPerE * lastE;
    if (precision.exactExp || !(d.k > 0.0) || !(position < detail::ExpLinearRootSegments::segments))
        return sign * processSolved(u);
    double const t = position / detail::ExpLinearRootSegments::perUnit + detail::ExpLinearRootSegments::lowest;
    // Silence into a stage at rest (nothing moved since the last answer): keep the answer,
    // bit for bit, so that silence stays exactly silent.
    if (u == 0.0 && std::abs(d.junctionResistance * memory.current + memory.voltage -
                             (t - d.k - d.logK) * d.vt) <= 1e-13 * d.vt)
        return sign * settle(u, memory.current);

    // In thermal-voltage units w = v/Vt + ln k solves w + e^w = t: the table gives e^w
    // (within 2e-10), and with it the current, without an exponential or a Newton step.
    // Everything else the next sample needs is a part known before the junction plus a
    // multiple of e^w.
    double const e = expOfExpLinearRootAt(position);
    double const ie = d.scale * e - d.is;
    memory = {(t - e - d.logK) * d.vt, ie, d.scale * e * d.perVt};

    double const history = d.gin * inputCapVoltage + inputCapCurrent;
    double const nb = d.gin * u - history + rest.biasCurrent;
    double const ne = d.branch * (d.gce * emitterCapVoltage + emitterCapCurrent);
    double const vinBase = u - nb * d.zb - d.zb * d.h * d.is;
    double const veBase = (ne - d.is) * d.ze;
    double const icBase = d.gin * vinBase - history;
    double const ieBase = d.gce * d.branch * veBase - ne;
    double const vcBase = veBase - d.rce * ieBase;
    Derived::Linear const& p = d.position;
    positionBase = ((p.fromInputCapVoltage * vinBase + p.fromInputCapCurrent * icBase) +
                    (p.fromEmitterCapVoltage * vcBase + p.fromEmitterCapCurrent * ieBase)) +
                   p.constant;
    lastE = e;

    double const ve = veBase + d.vePerE * e;
    inputCapVoltage = vinBase + d.vinPerE * e;
    inputCapCurrent = detail::flushed(icBase + d.icPerE * e);
    emitterCapCurrent = detail::flushed(ieBase + d.iePerE * e);
    emitterCapVoltage = vcBase + d.vcePerE * e;

    double const vc = softRails(rest.supply - d.collectorGain * ie, std::min(rest.supply, ve + 0.1), rest.supply,
                                railKnee);
    return sign * (vc - rest.collectorVoltage);
}

double TransistorStage::processSolved(double u) noexcept {
    Derived const& d = derived;
    double const nb = d.gin * u - (d.gin * inputCapVoltage + inputCapCurrent) + rest.biasCurrent;
    double const ne = d.branch * (d.gce * emitterCapVoltage + emitterCapCurrent);
    double const drive = d.zb * nb - d.ze * ne;
    return settle(u, solve({d.junctionResistance, d.is, d.vt, 0.0, 1.0}, drive, precision, memory).current);
}

double TransistorStage::settle(double u, double ie) noexcept {
    Derived const& d = derived;
    double const gin = d.gin, gce = d.gce, zb = d.zb, ze = d.ze, branch = d.branch, h = d.h;
    double const nb = gin * u - (gin * inputCapVoltage + inputCapCurrent) + rest.biasCurrent;
    double const ne = branch * (gce * emitterCapVoltage + emitterCapCurrent);

    double const vin = u - (nb - h * ie) * zb;
    inputCapCurrent = detail::flushed(gin * vin - (gin * inputCapVoltage + inputCapCurrent));
    inputCapVoltage = vin;
    double const ve = (ne + ie) * ze;
    emitterCapCurrent = detail::flushed(gce * branch * ve - ne);
    emitterCapVoltage = ve - d.rce * emitterCapCurrent;

    restartPosition();

    double const vc = softRails(rest.supply - d.collectorGain * ie, std::min(rest.supply, ve + 0.1), rest.supply,
                                railKnee);
    return vc - rest.collectorVoltage;
}

}  // namespace kv::dsp::circuit

#include "kv/dsp/TriodeStage.h"

#include "circuit/CircuitDetail.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kv::dsp {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// The same input guard and state flush as the pedal circuits.
using circuit::detail::flushed;
using circuit::detail::limitInput;

/// Narrows a Newton bracket and picks the next estimate: the Newton step when it stays
/// inside the bracket, else the bracket's midpoint (finite whenever it is used, since a
/// step can only leave the bracket once both ends are set).
double guardedNext(double v, double next, double residual, double& low, double& high) noexcept {
    if (residual > 0.0)
        high = v;
    else
        low = v;
    return (low < next && next < high) ? next : 0.5 * (low + high);
}

TriodeStage::Step stepFor(double f, double cc, double ck, double rk, double rg, double rst,
                          double cin) noexcept {
    TriodeStage::Step s;
    s.gc = 2.0 * cc * f;
    s.gk = 2.0 * ck * f;
    // The grid node's input capacitance behind the stopper is integrated exponentially, so
    // that a stopper pole far above the rate stays stable and exact for held inputs.
    double const n = 1.0 / (f * rst * cin);
    double const decayed = std::exp(-n);
    double const o = -std::expm1(-n) / n;
    s.kg = (1.0 / (1.0 - o) - 1.0) / rst;
    s.kh = (o - decayed) / (1.0 - o);
    s.ra = 1.0 / (1.0 / rst + s.gc + 1.0 / rg);
    s.zg = 1.0 / ((s.gc + 1.0 / rg) * s.ra / rst + s.kg);
    s.zk = 1.0 / (1.0 / rk + s.gk);
    return s;
}

}  // namespace

void TriodeStage::prepare(double rate, TriodeStageParts const& parts, TriodeLoadLine const& loadLine) {
    line = &loadLine;
    supplyVoltage = loadLine.supplyVoltage();
    plateConductance = 1.0 / loadLine.plateLoad();
    double const rk = std::max(1.0, parts.cathodeResistor);
    double const rg = std::max(1.0, parts.gridLeak);
    double const rst = std::max(1.0, parts.gridStopper);
    double const rdc = rg + rst;
    stopperConductance = 1.0 / rst;

    // Operating point: the grid-to-cathode voltage at which the grid leak and stopper drop
    // of the grid current and the cathode resistor's drop of the total current balance.
    double v = -1.0, low = -infinity, high = infinity;
    for (int round = 0; round < 64; ++round) {
        auto const p = loadLine.at(v);
        double const ip = (supplyVoltage - p.plateVoltage) * plateConductance;
        double const f = v + p.gridCurrent * rdc + (ip + p.gridCurrent) * rk;
        double const slope = 1.0 + p.gridSlope * rdc + (p.gridSlope - p.plateSlope * plateConductance) * rk;
        double const next = v - f / slope;
        if (next == v) break;
        v = guardedNext(v, next, f, low, high);
    }
    auto const p = loadLine.at(v);

    // The small-signal gain at 1 kHz sets the Miller multiplication of the grid-to-plate
    // capacitance; the cathode capacitor's bypass is partial at that frequency.
    double const a = std::max(0.0, -p.plateSlope);
    double const ck = std::max(0.0, parts.cathodeCap);
    double const wrc = 2.0 * std::numbers::pi * 1000.0 * rk * ck;
    double const degeneration = 1.0 + a * plateConductance * rk;
    gain1k = a * std::sqrt((1.0 + wrc * wrc) / (degeneration * degeneration + wrc * wrc));
    auto const& tube = loadLine.model();
    double const cin = std::max(1e-15, tube.cgk + (1.0 + gain1k) * tube.cgp);
    double const cc = std::max(1e-12, parts.couplingCap);
    double const fs = std::max(1.0, rate);
    fullStep = stepFor(fs, cc, ck, rk, rg, rst, cin);
    halfStep = stepFor(2.0 * fs, cc, ck, rk, rg, rst, cin);
    refineScale = fullStep.zg * a;

    double const ik = (supplyVoltage - p.plateVoltage) * plateConductance + p.gridCurrent;
    rest = State{};
    rest.couplingVoltage = p.gridCurrent * rg;
    rest.cathodeVoltage = ik * rk;
    rest.gridVoltage = -rdc * p.gridCurrent;
    rest.gridCathodeVoltage = v;
    rest.plateVoltage = p.plateVoltage;
    rest.plateSlope = p.plateSlope;
    rest.gridCurrent = p.gridCurrent;
    rest.gridSlope = p.gridSlope;
    rest.dropIntegral = p.dropIntegral;
    restPlateVoltage = p.plateVoltage;
    reset();
}

void TriodeStage::reset() noexcept {
    live = rest;
    previousVgk = rest.gridCathodeVoltage;
    previousInput = 0.0;
}

double TriodeStage::advance(State& s, double x, Step const& step, double guess) const noexcept {
    double const bPlus = supplyVoltage, gp = plateConductance;
    double const uC = step.gc * s.couplingVoltage + s.couplingCurrent;
    double const tG = step.kg * s.gridVoltage + step.kh * s.gridHistory;
    double const drive = step.ra * (step.gc * x - uC) * stopperConductance + tG;
    double const wK = step.gk * s.cathodeVoltage + s.cathodeCurrent;

    // Newton on the grid-to-cathode voltage b. The residual is monotone in b (its slope is
    // at least 1), so a bracket kept from the signs of the residual catches overshoots.
    double b = guess, low = -infinity, high = infinity;
    TriodeLoadLine::Point p;
    for (int evaluation = 1;; ++evaluation) {
        p = line->at(b);
        double const residual = ((bPlus - p.plateVoltage) * gp + wK + p.gridCurrent) * step.zk + b -
                                (drive - p.gridCurrent) * step.zg;
        double const slope = p.gridSlope * step.zg + 1.0 + (p.gridSlope - p.plateSlope * gp) * step.zk;
        double const z = -residual / slope;
        if (std::abs(z) < 1e-3) {
            // Close enough: finish the last step along the tangents instead of looking up again.
            // Within a millivolt the tangents' error (the step squared times the curvature)
            // stays about 80 dB below the signal, and most samples take one look-up less.
            b += z;
            p.gridCurrent += z * p.gridSlope;
            p.dropIntegral += (bPlus - p.plateVoltage) * z;
            p.plateVoltage += z * p.plateSlope;
            break;
        }
        if (evaluation == 9) break;
        b = guardedNext(b, b + z, residual, low, high);
    }

    // First-order antiderivative anti-aliasing: the mean plate voltage over the step is the
    // supply minus the mean drop, the drop integral's difference over the Vgk step. Near a
    // zero step the quotient is ill-conditioned; the trapezoid with a slope correction is
    // the same mean to third order.
    double const delta = b - s.gridCathodeVoltage;
    double const y = std::abs(delta) > 0.01 ? bPlus - (p.dropIntegral - s.dropIntegral) / delta
                                            : (s.plateVoltage + p.plateVoltage) / 2.0 +
                                                  delta * (s.plateSlope - p.plateSlope) / 12.0;

    double const vg = (drive - p.gridCurrent) * step.zg;
    s.couplingVoltage = x - step.ra * (step.gc * x - uC + vg * stopperConductance);
    s.couplingCurrent = flushed(step.gc * s.couplingVoltage - uC);
    s.cathodeVoltage = ((bPlus - p.plateVoltage) * gp + wK + p.gridCurrent) * step.zk;
    s.cathodeCurrent = flushed(step.gk * s.cathodeVoltage - wK);
    s.gridVoltage = vg;
    s.gridHistory = flushed(step.kg * vg - tG);
    s.gridCathodeVoltage = b;
    s.plateVoltage = p.plateVoltage;
    s.plateSlope = p.plateSlope;
    s.gridCurrent = p.gridCurrent;
    s.gridSlope = p.gridSlope;
    s.dropIntegral = p.dropIntegral;
    return y;
}

double TriodeStage::process(double x) noexcept {
    if (line == nullptr) return 0.0;
    x = limitInput(x);
    double const a = live.gridCathodeVoltage;
    State trial = live;
    double y = advance(trial, x, fullStep, 2.0 * a - previousVgk);

    // A step that bends sharply (the slopes changed a lot over a long Vgk move) is redone
    // as two half steps, which keeps the Newton start close and the ADAA mean accurate.
    double const bend = (std::abs(trial.gridSlope - live.gridSlope) * refineScale +
                         std::abs(trial.plateSlope - live.plateSlope)) *
                        std::abs(trial.gridCathodeVoltage - a);
    if (bend > 0.1) {
        double const c = trial.gridCathodeVoltage;
        trial = live;
        double const y1 = advance(trial, 0.5 * (previousInput + x), halfStep, 0.5 * (a + c));
        double const y2 = advance(trial, x, halfStep, c);
        y = 0.5 * (y1 + y2);
    }
    previousVgk = a;
    live = trial;
    previousInput = x;
    return y - restPlateVoltage;
}

}  // namespace kv::dsp

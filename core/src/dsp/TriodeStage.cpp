#include "kv/dsp/TriodeStage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace kv::dsp {
namespace {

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
    double v = -1.0, low = -std::numeric_limits<double>::infinity(), high = -low;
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
    rest.keep(p);
    restPlateVoltage = p.plateVoltage;

    // The full step's table input after a full step, expanded in the step's drive, input,
    // histories, grid current and grid-to-cathode voltage: the grid node's voltage is
    // zg·(drive − Ig), the coupling capacitor's x − ra·(gc·x − uC) − ra·g·vg, the cathode's
    // vg − b, and each trapezoidal history is twice the conductance times the new voltage
    // less the old history.
    Step const& f = fullStep;
    double const g = stopperConductance;
    inputGain = f.zg * f.ra * g * f.gc;
    double const byGridVoltage =
        f.zg * f.kg * (1.0 + f.kh) + 2.0 * f.zg * f.gc * f.ra * f.ra * g * g - 2.0 * f.zk * f.gk;
    carriedTerms = {.drive = f.zg * byGridVoltage,
                    .grid = -f.zg * f.kh,
                    .input = -2.0 * f.zg * f.ra * g * f.gc * (1.0 - f.ra * f.gc),
                    .coupling = f.zg * f.ra * g * (1.0 - 2.0 * f.ra * f.gc),
                    .cathode = f.zk,
                    .gridCathode = 2.0 * f.zk * f.gk};
    rest.carried = carriedFrom(rest);

    // Each step length's solutions, with a node where the stage at rest reads them.
    double const halfRest =
        halfStep.zg * (halfStep.kg * rest.gridVoltage + halfStep.kh * rest.gridHistory -
                       halfStep.ra * g * (halfStep.gc * rest.couplingVoltage + rest.couplingCurrent)) -
        halfStep.zk * (halfStep.gk * rest.cathodeVoltage + rest.cathodeCurrent);
    fullTable = TriodeStepTable::shared(loadLine, fullStep.zg, fullStep.zk, rest.carried);
    halfTable = TriodeStepTable::shared(loadLine, halfStep.zg, halfStep.zk, halfRest);
    fullStep.table = fullTable.get();
    halfStep.table = halfTable.get();
    reset();
}

void TriodeStage::reset() noexcept {
    live = rest;
    previousInput = 0.0;
}

}  // namespace kv::dsp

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

    // Each step length's solutions, with a node where the stage at rest reads them.
    auto const restDrive = [&](Step const& step) {
        double const uC = step.gc * rest.couplingVoltage + rest.couplingCurrent;
        double const tG = step.kg * rest.gridVoltage + step.kh * rest.gridHistory;
        double const drive = step.ra * (-uC) * stopperConductance + tG;
        double const wK = step.gk * rest.cathodeVoltage + rest.cathodeCurrent;
        return drive * step.zg - wK * step.zk;
    };
    fullTable =
        std::make_shared<TriodeStepTable const>(loadLine, fullStep.zg, fullStep.zk, restDrive(fullStep));
    halfTable =
        std::make_shared<TriodeStepTable const>(loadLine, halfStep.zg, halfStep.zk, restDrive(halfStep));
    fullStep.table = fullTable.get();
    halfStep.table = halfTable.get();
    reset();
}

void TriodeStage::reset() noexcept {
    live = rest;
    previousInput = 0.0;
}

}  // namespace kv::dsp

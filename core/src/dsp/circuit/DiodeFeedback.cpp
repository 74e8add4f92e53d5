#include "kv/dsp/circuit/DiodeFeedback.h"

#include <algorithm>
#include <cmath>

#include "CircuitDetail.h"
#include "kv/dsp/circuit/FastExp.h"

namespace kv::dsp::circuit {

void DiodeFeedback::prepare(double rate, double capacitance, Diode const& d, Precision const& p) noexcept {
    diode = d;
    precision = p;
    capConductance = 2.0 * std::max(1.0, rate) * std::max(0.0, capacitance);
    impedance = 1.0 / (capConductance + resistorConductance);
    perVolt = 1.0 / diode.emissionVoltage;
    table = precision.exactExp ? nullptr : &DiodePairTable::shared();
    placeInTable();
    reset();
}

void DiodeFeedback::placeInTable() noexcept {
    scaledImpedance = impedance * diode.saturationCurrent * perVolt;
    rows = table != nullptr && scaledImpedance > 0.0 ? DiodePairTable::rowsFor(scaledImpedance)
                                                     : DiodePairTable::Rows{};
}

void DiodeFeedback::setResistance(double ohms) noexcept {
    resistorConductance = 1.0 / std::max(0.001, ohms);
    impedance = 1.0 / (resistorConductance + capConductance);
    placeInTable();
}

void DiodeFeedback::reset() noexcept {
    history = 0.0;
    memory = {};
}

double DiodeFeedback::process(double current) noexcept {
    // The resistor and the capacitor's companion conductance form one Norton source that
    // the symmetric pair loads: solve the pair against its Thevenin equivalent.
    double const drive = impedance * (detail::limitInput(current) + history);
    FedJunction const pair{impedance, diode.saturationCurrent, diode.emissionVoltage, diode.saturationCurrent,
                           diode.emissionVoltage};
    double v;
    double const s = std::abs(drive) * perVolt;
    if (rows.inRange && s < 0x1p16) {
        // In emission-voltage units: u + 2k·sinh(u) = s. One Newton step from the table's
        // guess; the same step's current and slope keep the full solve's memory warm.
        double const k = scaledImpedance;
        double const u = table->guess(rows, k, s);
        // The step (u + k(e − 1/e) − s) / (1 + k(e + 1/e)) with both sides times e: one
        // division where the sample waits for the answer, not two.
        double const e = fastExp(u);
        v = (u - ((u - s + k * e) * e - k) / (e + k * (e * e + 1.0))) * diode.emissionVoltage;
        double const r = 1.0 / e;
        double const is = diode.saturationCurrent;
        memory = {u * diode.emissionVoltage, is * (e - r), is * (e + r) * perVolt};
        if (drive < 0.0) {
            v = -v;
            memory = detail::mirrored(memory);
        }
    } else if (drive >= 0.0) {
        v = solve(pair, drive, precision, memory).voltage;
    } else {
        memory = detail::mirrored(memory);
        v = -solve(pair, -drive, precision, memory).voltage;
        memory = detail::mirrored(memory);
    }
    history = detail::flushed(2.0 * capConductance * v - history);
    return v;
}

}  // namespace kv::dsp::circuit

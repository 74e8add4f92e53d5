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
    DiodePairTable::Rows const rows = table != nullptr && scaledImpedance > 0.0
                                          ? DiodePairTable::rowsFor(scaledImpedance)
                                          : DiodePairTable::Rows{};
    inTable = rows.inRange;
    if (inTable && row.k != scaledImpedance) table->blend(rows, scaledImpedance, row);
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
    if (inTable && s < 0x1p16) {
        // In emission-voltage units: u + 2k·sinh(u) = s. One Newton step from the table's
        // guess, dividing by the residual's slope through the table's du/ds rather than
        // by a division the next sample would wait for; the same step's current and slope
        // keep the full solve's memory warm.
        DiodePairTable::Guess const g = DiodePairTable::guess(row, s);
        double const u = g.u;
        double const e = fastExp(u), r = fastExp(-u);
        double const k = scaledImpedance;
        v = (u - (u + k * (e - r) - s) * g.slope) * diode.emissionVoltage;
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

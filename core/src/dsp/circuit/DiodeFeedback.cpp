#include "kv/dsp/circuit/DiodeFeedback.h"

#include <algorithm>
#include <cmath>

#include "CircuitDetail.h"
#include "kv/dsp/circuit/FastExp.h"

namespace kv::dsp::circuit {
namespace {

struct SinhCosh {
    double twiceSinh = 0;
    double twiceCosh = 0;
};

/// 2·sinh(u) and 2·cosh(u), each within about 1e-13 relative. Below half a unit, where a
/// played note keeps the pair most of the time, from their series (a few multiply-adds
/// on the path to the next sample); above, from two exponentials.
SinhCosh twoSinhCosh(double u) noexcept {
    if (std::abs(u) < 0.5) {
        double const w = u * u, w2 = w * w;
        double const oddLow = 1.0 + w * (1.0 / 6.0) + w2 * (1.0 / 120.0 + w * (1.0 / 5040.0));
        double const oddHigh = 1.0 / 362880.0 + w * (1.0 / 39916800.0);
        double const evenLow = 1.0 + w * (1.0 / 2.0) + w2 * (1.0 / 24.0 + w * (1.0 / 720.0));
        double const evenHigh = 1.0 / 40320.0 + w * (1.0 / 3628800.0 + w * (1.0 / 479001600.0));
        double const w4 = w2 * w2;
        return {2.0 * u * (oddLow + w4 * oddHigh), 2.0 * (evenLow + w4 * evenHigh)};
    }
    double const e = fastExp(u), r = fastExp(-u);
    return {e - r, e + r};
}

}  // namespace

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

inline double DiodeFeedback::step(double current, double& capHistory, JunctionMemory& solverMemory) const noexcept {
    // The resistor and the capacitor's companion conductance form one Norton source that
    // the symmetric pair loads: solve the pair against its Thevenin equivalent.
    double const drive = impedance * (detail::limitInput(current) + capHistory);
    FedJunction const pair{impedance, diode.saturationCurrent, diode.emissionVoltage, diode.saturationCurrent,
                           diode.emissionVoltage};
    double const s = std::abs(drive) * perVolt;
    if (inTable && s < 0x1p16) {
        // In emission-voltage units: u + 2k·sinh(u) = s. One Newton step from the table's
        // guess, dividing by the residual's slope through the table's du/ds rather than
        // by a division the next sample would wait for; the same step's current and slope
        // keep the full solve's memory warm. The step is gathered as v = a − b·2sinh(u),
        // and the capacitor's next history likewise, so that only two multiply-adds wait
        // for the sinh.
        DiodePairTable::Guess const g = DiodePairTable::guess(row, s);
        double const u = g.u;
        SinhCosh const h = twoSinhCosh(u);
        double const sign = drive < 0.0 ? -diode.emissionVoltage : diode.emissionVoltage;
        double const a = sign * (u - (u - s) * g.slope);
        double const b = sign * scaledImpedance * g.slope;
        double const twice = 2.0 * capConductance;
        double const sinh2 = h.twiceSinh;
        double const v = a - b * sinh2;
        capHistory = detail::flushed((twice * a - capHistory) - (twice * b) * sinh2);
        double const is = diode.saturationCurrent;
        solverMemory = {u * diode.emissionVoltage, is * sinh2, is * h.twiceCosh * perVolt};
        if (drive < 0.0) solverMemory = detail::mirrored(solverMemory);
        return v;
    }
    // Through a copy, so that the caller's memory never has its address taken and can stay
    // in registers on the table's path.
    JunctionMemory solved = drive >= 0.0 ? solverMemory : detail::mirrored(solverMemory);
    double v = solve(pair, std::abs(drive), precision, solved).voltage;
    if (drive >= 0.0) {
        solverMemory = solved;
    } else {
        v = -v;
        solverMemory = detail::mirrored(solved);
    }
    capHistory = detail::flushed(2.0 * capConductance * v - capHistory);
    return v;
}

double DiodeFeedback::process(double current) noexcept {
    return step(current, history, memory);
}

void DiodeFeedback::process(double* values, std::size_t count) noexcept {
    double h = history;
    JunctionMemory m = memory;
    for (std::size_t i = 0; i < count; ++i) values[i] = step(values[i], h, m);
    history = h;
    memory = m;
}

}  // namespace kv::dsp::circuit

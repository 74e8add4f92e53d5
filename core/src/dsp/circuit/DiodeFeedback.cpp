/*
 * Steps a diode pair with a resistor and capacitor across it, current in and voltage out, with the
 * capacitor folded into one impedance. prepare chooses the table, so it comes before the tabulate
 * calls, which do nothing without one. Changes of impedance go through followImpedance, which
 * rescales the carried state and selects the fine row, the coarse row or neither.
 */
#include "kv/dsp/circuit/DiodeFeedback.h"

#include <algorithm>

namespace kv::dsp::circuit {

void DiodeFeedback::prepare(double rate, double capacitance, Diode const& d, Precision const& p) noexcept {
    diode = d;
    precision = p;
    // The trapezoidal rule's conductance for a capacitor, 2·C·rate: 100 nF at 48 kHz gives 0.0096
    // S.
    capConductance = 2.0 * std::max(1.0, rate) * std::max(0.0, capacitance);
    impedance = 1.0 / (capConductance + resistorConductance);
    perVolt = 1.0 / diode.emissionVoltage;
    table = precision.exactExp ? nullptr : &DiodePairTable::shared();
    followImpedance();
    reset();
}

void DiodeFeedback::followImpedance() noexcept {
    // The capacitor's history is kept as the drive it adds, so it follows the impedance.
    double const before = scaledZ;
    scaledZ = impedance * perVolt;
    // Halving the impedance halves the stored drive, so the capacitor's state itself does not
    // jump. Without an earlier positive value there is no ratio to take.
    if (before > 0.0) {
        double const ratio = scaledZ / before;
        history *= ratio;
        carry.product *= ratio;
        carry.before *= ratio;
    }
    historyPerVolt = 2.0 * capConductance * scaledZ;
    historyPerEmission = historyPerVolt * diode.emissionVoltage;
    voltsPerHistory = historyPerVolt > 0.0 ? 1.0 / historyPerVolt : 0.0;
    scaledImpedance = impedance * diode.saturationCurrent * perVolt;
    DiodePairTable::Rows const rows = table != nullptr && scaledImpedance > 0.0
                                          ? DiodePairTable::rowsFor(scaledImpedance)
                                          : DiodePairTable::Rows{};
    // When k lies outside the rows, blendFine leaves fine.k as it was, so the comparison below
    // fails and the coarse row serves instead.
    if (table != nullptr && fineRows && fineRows->count > 0 && fine.k != scaledImpedance)
        DiodePairTable::blendFine(*fineRows, scaledImpedance, fine);
    inFine = table != nullptr && !fine.segments.empty() && fine.k == scaledImpedance;
    carriedFine = inFine && historyPerVolt > 0.0;
    // The coarse row only where the fine one does not serve; it is blended when it next does.
    inTable = rows.inRange;
    if (inTable && !inFine && row.k != scaledImpedance) table->blend(rows, scaledImpedance, row);
}

// Solves the fine row exactly for the impedance as it stands, which allocates. The span's rows are
// dropped, so a later change of resistance falls back to the coarse row.
void DiodeFeedback::tabulatePresentImpedance() {
    if (table == nullptr || !(scaledImpedance > 0.0)) return;
    fineRows.reset();
    DiodePairTable::solveFine(scaledImpedance, fine);
    inFine = true;
    carriedFine = historyPerVolt > 0.0;
}

void DiodeFeedback::tabulateResistances(double lowestOhms, double highestOhms) {
    if (table == nullptr || !(lowestOhms > 0.0) || !(highestOhms >= lowestOhms)) return;
    auto const k = [this](double ohms) {
        double const z = 1.0 / (1.0 / std::max(0.001, ohms) + capConductance);
        return z * diode.saturationCurrent * perVolt;
    };
    // k grows with the resistance, so the lowest ohms give the span's lower end.
    fineRows = DiodePairTable::sharedFineRows(k(lowestOhms), k(highestOhms));
    // Sized here because blendFine refuses a row of the wrong size; this also zeroes its k, so
    // followImpedance blends it afresh.
    DiodePairTable::sizeFine(fine);
    followImpedance();
}

void DiodeFeedback::setResistance(double ohms) noexcept {
    resistorConductance = 1.0 / std::max(0.001, ohms);
    impedance = 1.0 / (resistorConductance + capConductance);
    followImpedance();
}

void DiodeFeedback::reset() noexcept {
    history = 0.0;
    memory = {};
    carry = {};
}

DiodeFeedback::Apart DiodeFeedback::respondApart(double drive, JunctionMemory solverMemory) const noexcept {
    // From no history, the next history is the answer's part alone.
    Run run{0.0, solverMemory};
    double const v = respond(run, drive);
    return {v, run.history, run.memory};
}

double DiodeFeedback::process(double current) noexcept {
    Run run = begin();
    double const v = step(run, current);
    end(run);
    settle();
    return v;
}

// Works in place: currents are overwritten by voltages, with one Run carrying the state across the
// block.
void DiodeFeedback::process(double* values, std::size_t count) noexcept {
    Run run = begin();
    for (std::size_t i = 0; i < count; ++i) values[i] = step(run, values[i]);
    end(run);
    settle();
}

}  // namespace kv::dsp::circuit

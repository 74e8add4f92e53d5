#pragma once

#include <cmath>
#include <cstddef>

#include "kv/dsp/circuit/CircuitGuards.h"
#include "kv/dsp/circuit/DiodePairTable.h"
#include "kv/dsp/circuit/Junction.h"
#include "kv/dsp/circuit/TwoSinhCosh.h"

namespace kv::dsp::circuit {

/// A resistor, a capacitor and a symmetric diode pair in parallel, driven by a current:
/// the clipping network in an op-amp's feedback loop. The capacitor is trapezoidal; a
/// negative drive is solved as the mirrored positive one, so both halves clip alike.
///
/// With the fast exponential the pair is not searched from the last sample's answer: a
/// table (its rows for the present resistance blended whenever that changes) gives the
/// answer to about 1e-4 and its slope, and one Newton step polishes it; drives beyond
/// the table and the exact exponential take the full solve.
///
/// One owner, on its audio thread: no member allocates or locks. prepare (which builds the
/// shared table on its first call anywhere), then setResistance (default 51 kΩ), before
/// the first process.
class DiodeFeedback {
public:
    /// rate: hertz (at least 1); capacitance: farads (negative counts as 0). Clears the state.
    void prepare(double rate, double capacitance, Diode const& diode, Precision const& precision) noexcept;
    /// ohms, at least 0.001; may change between samples.
    void setResistance(double ohms) noexcept;
    /// Empties the capacitor and forgets the solver's last point.
    void reset() noexcept;
    /// current: amperes (clamped to ±1e6; NaN counts as 0). Returns the network's voltage.
    double process(double current) noexcept;
    /// The same for `count` currents in a row, each replaced by its voltage: the state
    /// stays in registers from one sample to the next.
    void process(double* values, std::size_t count) noexcept;

    /// The state one sample hands the next, for an owner that runs the network inside its
    /// own loop beside other stages: begin, step on each sample in a row, then end.
    struct Run {
        double history = 0;  ///< the capacitor's
        JunctionMemory memory;
    };
    Run begin() const noexcept { return {history, memory}; }
    /// One sample, as process.
    [[gnu::always_inline]] double step(Run& run, double current) const noexcept;
    void end(Run const& run) noexcept {
        history = run.history;
        memory = run.memory;
    }

private:
    /// Where the table serves the present impedance, in its units.
    void placeInTable() noexcept;

    Diode diode = silicon;
    Precision precision = shipping;
    double capConductance = 0;
    double resistorConductance = 1.0 / 51e3;
    double impedance = 51e3;
    double history = 0;
    JunctionMemory memory;
    DiodePairTable const* table = nullptr;  ///< null: every sample takes the full solve
    bool inTable = false;                   ///< the table serves the present impedance
    DiodePairTable::Row row;                ///< the table's two rows around it, blended
    double scaledImpedance = 0;             ///< k = Z·Is / nVt
    double perVolt = 1;                     ///< 1 / nVt
};

inline double DiodeFeedback::step(Run& run, double current) const noexcept {
    double& capHistory = run.history;
    JunctionMemory& solverMemory = run.memory;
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
        detail::SinhCosh const h = detail::twoSinhCosh(u);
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

}  // namespace kv::dsp::circuit

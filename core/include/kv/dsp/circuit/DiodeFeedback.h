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
/// the table and the exact exponential take the full solve. A network whose resistance
/// never moves can have a finer table solved for its impedance alone and read the answer
/// from it directly.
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
    /// Solves a finer table for the present resistance alone, from which each sample reads
    /// its answer without a Newton step for as long as the impedance stays (a network whose
    /// resistance never moves). Allocates: control thread, after setResistance.
    void tabulatePresentImpedance();
    /// The same for every resistance from lowestOhms to highestOhms (0 < lowest ≤ highest):
    /// rows solved for impedances across the span, which setResistance blends for the
    /// present one (some tens of microseconds) instead of the coarse table. Allocates and
    /// takes milliseconds: control thread, after prepare.
    void tabulateResistances(double lowestOhms, double highestOhms);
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
        double history = 0;  ///< the capacitor's, as the drive it adds (emission-voltage units)
        JunctionMemory memory;
    };
    Run begin() const noexcept { return {history, memory}; }
    /// One sample, as process.
    [[gnu::always_inline]] double step(Run& run, double current) const noexcept;
    void end(Run const& run) noexcept {
        history = run.history;
        memory = run.memory;
    }
    /// Sets a capacitor charge far below anything audible to exact zero. process does it
    /// after each call; an owner that steps the network itself calls it now and then (once
    /// per sub-block).
    void settle() noexcept {
        history = detail::settled(history);
        carry.product = detail::settled(carry.product);
        carry.before = detail::settled(carry.before);
    }

    /// The network stepped in a second form, for an owner whose loop has each sample's
    /// current at hand long before the last sample's answer: the capacitor's part of that
    /// answer is carried apart from the history it took over, so that the next drive waits
    /// for one add after the answer instead of two, and that part is summed from terms
    /// scaled while the table's row is still loading. The same network to rounding; its
    /// state is its own (reset, settle and a moving impedance treat it alike), and a
    /// network is stepped in one form only.
    struct Carry {
        double product = 0;  ///< the last answer's part of the next history
        double before = 0;   ///< the history the last sample took over
        JunctionMemory memory;
    };
    Carry beginCarried() const noexcept { return carry; }
    /// One sample, as process.
    [[gnu::always_inline]] double stepCarried(Carry& run, double current) const noexcept;
    void endCarried(Carry const& run) noexcept { carry = run; }

private:
    /// What follows the impedance: the scales, the history in its units and where the
    /// table serves it.
    void followImpedance() noexcept;
    /// The network's voltage for a drive (in emission-voltage units), with run.history
    /// replaced by the next sample's.
    [[gnu::always_inline]] double respond(Run& run, double drive) const noexcept;
    /// respond from no history, for the carried form's drives that its table does not
    /// serve: the voltage, the answer's part of the next history and the solver's memory
    /// (all by value, so that the caller's state never has its address taken).
    struct Apart {
        double voltage = 0;
        double product = 0;
        JunctionMemory memory;
    };
    Apart respondApart(double drive, JunctionMemory solverMemory) const noexcept;

    Diode diode = silicon;
    Precision precision = shipping;
    double capConductance = 0;
    double resistorConductance = 1.0 / 51e3;
    double impedance = 51e3;
    double history = 0;
    JunctionMemory memory;
    Carry carry;
    DiodePairTable const* table = nullptr;  ///< null: every sample takes the full solve
    bool inTable = false;                   ///< the table serves the present impedance
    DiodePairTable::Row row;                ///< the table's two rows around it, blended
    DiodePairTable::FineRow fine;           ///< solved for one impedance alone, or empty
    std::shared_ptr<DiodePairTable::FineRows const> fineRows;  ///< what fine is blended from, or none
    bool inFine = false;                    ///< fine serves the present impedance
    bool carriedFine = false;               ///< and the carried form, which needs a capacitor
    double scaledImpedance = 0;             ///< k = Z·Is / nVt
    double perVolt = 1;                     ///< 1 / nVt
    double scaledZ = 0;                     ///< Z / nVt: a current's drive
    double historyPerVolt = 0;              ///< 2·gC·Z / nVt: the history a volt across the capacitor leaves
    double historyPerEmission = 0;          ///< the same per emission voltage
    double voltsPerHistory = 0;             ///< 1 / historyPerVolt where that is above 0
};

inline double DiodeFeedback::step(Run& run, double current) const noexcept {
    // The resistor and the capacitor's companion conductance form one Norton source that
    // the symmetric pair loads: solve the pair against its Thevenin equivalent, whose
    // voltage in emission-voltage units is the drive here; the capacitor's history is
    // kept in the same units, so that one add stands between it and the next drive.
    return respond(run, run.history + detail::limitInput(current) * scaledZ);
}

inline double DiodeFeedback::stepCarried(Carry& run, double current) const noexcept {
    // The history this sample takes over is product − before; the drive adds the product
    // last, as the rest is known early.
    double const drive = run.product + (detail::limitInput(current) * scaledZ - run.before);
    run.before = run.product - run.before;
    double const s = std::abs(drive);
    if (carriedFine && s < 0x1p16) [[likely]] {
        // The answer from the fine table as its part of the next history, summed from the
        // cubic's four terms, each scaled (by the history per emission voltage, signed as
        // the drive) while the segment loads: the next drive then waits for one multiply
        // and three adds after the load. The voltage is that part scaled back. Below the
        // table's first knot (quiet passages, silence) the answer is the linear one.
        double const h = std::copysign(historyPerEmission, drive);
        if (s >= 0x1p-6) [[likely]] {
            DiodePairTable::FinePlace const at = DiodePairTable::finePlace(DiodePairTable::fineStart(fine), drive);
            double const t = at.t, tt = t * t;
            double const ht = h * t, htt = h * tt, httt = ht * tt;
            DiodePairTable::Segment const& c = *at.segment;
            run.product = (h * c.c0 + ht * c.c1) + (htt * c.c2 + httt * c.c3);
        } else {
            run.product = h * (s * fine.linearSlope);
        }
        return run.product * voltsPerHistory;
    }
    Apart const apart = respondApart(drive, run.memory);
    run.product = apart.product;
    run.memory = apart.memory;
    return apart.voltage;
}

inline double DiodeFeedback::respond(Run& run, double drive) const noexcept {
    double const s = std::abs(drive);
    if (inFine && s < 0x1p16) {
        // The answer itself from the fine table: the next sample waits only for its cubic.
        // The full solve's memory is left as it was; it starts from there should a drive
        // ever leave the table.
        double const sign = drive < 0.0 ? -diode.emissionVoltage : diode.emissionVoltage;
        double const u = DiodePairTable::fineAnswer(fine, s);
        run.history = (historyPerVolt * sign) * u - run.history;
        return sign * u;
    }
    if (inTable && s < 0x1p16) {
        // u + 2k·sinh(u) = s. One Newton step from the table's guess, dividing by the
        // residual's slope through the table's du/ds rather than by a division the next
        // sample would wait for; the same step's current and slope keep the full solve's
        // memory warm. The step is gathered as v = a − b·2sinh(u), and the capacitor's
        // next history likewise, so that only a multiply and an add wait for the sinh.
        DiodePairTable::Guess const g = DiodePairTable::guess(row, s);
        double const u = g.u;
        detail::SinhCosh const h = detail::twoSinhCosh(u);
        double const sign = drive < 0.0 ? -diode.emissionVoltage : diode.emissionVoltage;
        double const a = sign * (u - (u - s) * g.slope);
        double const b = sign * scaledImpedance * g.slope;
        double const sinh2 = h.twiceSinh;
        double const v = a - b * sinh2;
        run.history = (historyPerVolt * a - run.history) - (historyPerVolt * b) * sinh2;
        double const is = diode.saturationCurrent;
        run.memory = {u * diode.emissionVoltage, is * sinh2, is * h.twiceCosh * perVolt};
        if (drive < 0.0) run.memory = detail::mirrored(run.memory);
        return v;
    }
    FedJunction const pair{impedance, diode.saturationCurrent, diode.emissionVoltage, diode.saturationCurrent,
                           diode.emissionVoltage};
    // Through a copy, so that the caller's memory never has its address taken and can stay
    // in registers on the table's path.
    JunctionMemory solved = drive >= 0.0 ? run.memory : detail::mirrored(run.memory);
    double v = solve(pair, s * diode.emissionVoltage, precision, solved).voltage;
    if (drive >= 0.0) {
        run.memory = solved;
    } else {
        v = -v;
        run.memory = detail::mirrored(solved);
    }
    run.history = historyPerVolt * v - run.history;
    return v;
}

}  // namespace kv::dsp::circuit

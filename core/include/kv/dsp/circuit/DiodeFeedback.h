#pragma once

#include <cstddef>

#include "kv/dsp/circuit/DiodePairTable.h"
#include "kv/dsp/circuit/Junction.h"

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

private:
    /// Where the table serves the present impedance, in its units.
    void placeInTable() noexcept;
    /// One sample against the given capacitor history and solver memory.
    double step(double current, double& capHistory, JunctionMemory& solverMemory) const noexcept;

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

}  // namespace kv::dsp::circuit

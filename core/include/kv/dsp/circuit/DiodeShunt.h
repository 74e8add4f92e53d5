#pragma once

#include "kv/dsp/circuit/Junction.h"

namespace kv::dsp::circuit {

/// A series resistor into an antiparallel diode pair to ground: clipping diodes after a
/// source. Each polarity may stack its own number of diodes in series (asymmetric
/// clipping), modelled as one diode with that multiple of the emission voltage.
///
/// One owner, on its audio thread: no member allocates or locks.
class DiodeShunt {
public:
    /// resistance: ohms (at least 0.001); positiveCount and negativeCount: diodes in
    /// series for each polarity (at least 0.001; fractions allowed). Clears the state.
    void prepare(double resistance, Diode const& diode, Precision const& precision, double positiveCount,
                 double negativeCount) noexcept;
    /// Forgets the solver's last point.
    void reset() noexcept { memory = {}; }
    /// sourceVoltage: volts (clamped to ±1e6; NaN counts as 0). Returns the voltage across
    /// the diodes.
    double process(double sourceVoltage) noexcept;

private:
    Precision precision = shipping;
    double resistance = 1e3;
    double saturationCurrent = silicon.saturationCurrent;
    double positiveVoltage = silicon.emissionVoltage;
    double negativeVoltage = silicon.emissionVoltage;
    JunctionMemory memory;
};

}  // namespace kv::dsp::circuit

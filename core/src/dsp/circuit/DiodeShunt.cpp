/*
 * Solves a resistor feeding two opposed diode strings, returning the voltage across them. Each
 * answer warm-starts from the junction memory that the previous sample left.
 */
#include "kv/dsp/circuit/DiodeShunt.h"

#include <algorithm>

#include "kv/dsp/circuit/CircuitGuards.h"

namespace kv::dsp::circuit {

void DiodeShunt::prepare(double ohms, Diode const& diode, Precision const& p, double positiveCount,
                         double negativeCount) noexcept {
    precision = p;
    resistance = std::max(0.001, ohms);
    saturationCurrent = diode.saturationCurrent;
    // Diodes in series share the voltage, so two of them double the emission voltage.
    positiveVoltage = diode.emissionVoltage * std::max(0.001, positiveCount);
    negativeVoltage = diode.emissionVoltage * std::max(0.001, negativeCount);
    reset();
}

double DiodeShunt::process(double sourceVoltage) noexcept {
    double const x = detail::limitInput(sourceVoltage);
    if (x >= 0.0)
        return solve({resistance, saturationCurrent, positiveVoltage, saturationCurrent, negativeVoltage}, x,
                     precision, memory)
            .voltage;
    // The negative half is the positive one with the two sides' diodes swapped.
    memory = detail::mirrored(memory);
    double const v =
        solve({resistance, saturationCurrent, negativeVoltage, saturationCurrent, positiveVoltage}, -x,
              precision, memory)
            .voltage;
    memory = detail::mirrored(memory);
    return -v;
}

}  // namespace kv::dsp::circuit

#include "kv/dsp/circuit/DiodeFeedback.h"

#include <algorithm>

#include "CircuitDetail.h"

namespace kv::dsp::circuit {

void DiodeFeedback::prepare(double rate, double capacitance, Diode const& d, Precision const& p) noexcept {
    diode = d;
    precision = p;
    capConductance = 2.0 * std::max(1.0, rate) * std::max(0.0, capacitance);
    impedance = 1.0 / (capConductance + resistorConductance);
    reset();
}

void DiodeFeedback::setResistance(double ohms) noexcept {
    resistorConductance = 1.0 / std::max(0.001, ohms);
    impedance = 1.0 / (resistorConductance + capConductance);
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
    if (drive >= 0.0) {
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

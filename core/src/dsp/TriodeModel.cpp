/*
 * Computes a triode's plate and grid currents as power laws of a softplus-smoothed drive, so that
 * both set in gradually instead of at a corner.
 */
#include "kv/dsp/TriodeModel.h"

#include <cmath>

namespace kv::dsp {

double detail::softplus(double z) noexcept {
    // Above 36 the neglected part, about exp(−z), is below 2.4e-16, and exp cannot overflow.
    return z > 36.0 ? z : std::log1p(std::exp(z));
}

double TriodeModel::plateCurrent(double plateVoltage, double gridCathodeVoltage) const noexcept {
    if (!(plateVoltage > 0.0)) return 0.0;
    double const z = kp * (1.0 / mu + gridCathodeVoltage / std::sqrt(plateVoltage * plateVoltage + kvb));
    double const e1 = plateVoltage * detail::softplus(z) / kp;
    return e1 > 0.0 ? std::pow(e1, ex) / kg1 : 0.0;
}

double TriodeModel::gridCurrent(double gridCathodeVoltage) const noexcept {
    double const q = detail::softplus(gridKnee * gridCathodeVoltage) / gridKnee;
    return q > 0.0 ? gridScale * std::pow(q, gridExponent) + gridLeakage : gridLeakage;
}

}  // namespace kv::dsp

#include "kv/dsp/circuit/Junction.h"

#include <algorithm>
#include <cmath>

#include "kv/dsp/circuit/FastExp.h"

namespace kv::dsp::circuit {

JunctionSolution solve(FedJunction const& junction, double x, Precision const& precision,
                       JunctionMemory& memory) noexcept {
    double const r = junction.resistance;
    double const is1 = junction.forwardCurrent, n1 = junction.forwardVoltage;
    double const is2 = junction.reverseCurrent, n2 = junction.reverseVoltage;
    bool const pair = is2 > 0.0;
    bool const symmetric = pair && n1 == n2 && !precision.exactExp;
    if (pair && x <= 0.0) {
        memory = {0.0, 0.0, is1 / n1 + is2 / n2};
        return {0.0, 0.0};
    }
    auto const exponential = [exact = precision.exactExp](double z) {
        z = std::clamp(z, -700.0, 700.0);
        return exact ? std::exp(z) : fastExp(z);
    };

    // The voltage that would carry the whole drive through the forward diode: above the
    // answer for x > 0, and a safe place to restart when a step is wild.
    double const rIs = r * is1;
    auto const logGuess = [&] {
        if (x <= 0.0) return rIs + x;
        if (rIs > 0.0) return std::min(n1 * std::log1p(x / rIs), x);
        return x;
    };
    double const upper = pair ? x : x + rIs;

    // Warm start: the previous linearisation solved exactly. When the drive jumped far up
    // the exponential, the log guess is safer than the tangent.
    double const warm =
        memory.voltage - (r * memory.current + memory.voltage - x) / (r * memory.conductance + 1.0);
    bool damping = !(warm - memory.voltage > 2.0 * n1);
    double v = std::min(upper, damping ? warm : logGuess());
    if (pair) v = std::max(v, 0.0);

    double const reciprocal = pair ? std::max(1.0 / n1, 1.0 / n2) : 1.0 / n1;
    double i = memory.current + memory.conductance * (v - memory.voltage);
    for (int iteration = 0; iteration < precision.maxIterations; ++iteration) {
        double const e1 = exponential(v / n1);
        i = is1 * (e1 - 1.0);
        double slope = is1 * e1 / n1;
        if (pair) {
            // A symmetric pair's second exponential is the first one's reciprocal: a
            // division costs far less than another exponential.
            double const e2 = symmetric ? 1.0 / e1 : exponential(-v / n2);
            i -= is2 * (e2 - 1.0);
            slope += is2 * e2 / n2;
        }
        double const delta = (r * i + v - x) / (r * slope + 1.0);
        if (damping && !(delta >= -2.0 * n1 && delta <= n1 / 2.0)) {
            // A long step: stop damping; from above the answer a Newton step on this
            // convex curve is safe, anything else restarts from the log guess.
            damping = false;
            if (!(delta >= 0.0 && v - delta <= logGuess())) {
                v = logGuess();
                continue;
            }
        }
        memory = {v, i, slope};
        i -= slope * delta;
        v -= delta;
        if (delta * delta * reciprocal <= (std::abs(v) + n1) * 2.0 * precision.tolerance) break;
    }
    return {v, i};
}

}  // namespace kv::dsp::circuit

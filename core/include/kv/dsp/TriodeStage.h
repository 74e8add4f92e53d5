#pragma once

#include <cmath>
#include <limits>

#include "kv/dsp/TriodeLoadLine.h"

namespace kv::dsp {

/// The components around one common-cathode triode (ohms and farads). Typical preamp
/// values: 1.5 kΩ, 22 µF, 22 nF, 1 MΩ, 68 kΩ.
struct TriodeStageParts {
    double cathodeResistor = 1.5e3;  // Rk; at least 1 Ω
    double cathodeCap = 22e-6;       // Ck, the bypass capacitor; 0 leaves the cathode unbypassed
    double couplingCap = 22e-9;      // Cc, from the stage's input to the grid node; at least 1 pF
    double gridLeak = 1e6;           // Rg, grid node to ground; at least 1 Ω
    double gridStopper = 68e3;       // Rst, grid node to the grid; at least 1 Ω
};

/// One common-cathode triode gain stage as in guitar preamps: coupling capacitor, grid
/// leak, grid stopper, Miller input capacitance and a bypassed cathode resistor around a
/// tube on a shared load line. Solved per sample by a guarded Newton iteration on the
/// grid-to-cathode voltage, started from a linear prediction, with a curvature test that
/// splits a sharply bending step into two half steps, and an output anti-aliased by the
/// antiderivative of the plate drop (first-order ADAA).
///
/// One owner. prepare on the control thread; process, reset and advance on the owner's
/// audio thread, where they never allocate or lock. The load line is borrowed and must
/// outlive the stage.
class TriodeStage {
public:
    /// The companion-model coefficients of one step length.
    struct Step {
        double gc = 0;  // trapezoidal conductance of the coupling capacitor
        double kg = 0;  // grid node: exponential integration of the input capacitance
        double kh = 0;
        double gk = 0;  // trapezoidal conductance of the cathode capacitor
        double ra = 0;  // the coupling capacitor, grid leak and grid stopper seen from the grid
        double zg = 0;
        double zk = 0;  // the cathode's impedance
    };

    /// Everything that carries from one sample to the next.
    struct State {
        double couplingVoltage = 0;  // across Cc
        double couplingCurrent = 0;  // Cc's trapezoidal history current
        double cathodeVoltage = 0;
        double cathodeCurrent = 0;  // Ck's history current
        double gridVoltage = 0;
        double gridHistory = 0;  // history term of the input capacitance
        double gridCathodeVoltage = 0;
        double plateVoltage = 0;
        double plateSlope = 0;
        double gridCurrent = 0;
        double gridSlope = 0;
        double dropIntegral = 0;

        /// Takes the load line's reading for this sample's grid-to-cathode voltage.
        void keep(TriodeLoadLine::Point const& point) noexcept {
            plateVoltage = point.plateVoltage;
            plateSlope = point.plateSlope;
            gridCurrent = point.gridCurrent;
            gridSlope = point.gridSlope;
            dropIntegral = point.dropIntegral;
        }
    };

    // Control thread.
    /// rate: hertz, at least 1. Finds the operating point, sets the step coefficients for
    /// the rate and for twice the rate, and resets the state to the operating point.
    void prepare(double rate, TriodeStageParts const& parts, TriodeLoadLine const& line);

    // Audio thread: no allocation, locks or waits.
    /// Back to the operating point without recomputing it.
    void reset() noexcept;
    /// x: the voltage at the coupling capacitor's input (clamped to ±1e6 V; NaN counts as
    /// 0). Returns the plate voltage's swing about the operating point: it falls as x
    /// rises, and is 0 at rest. An unprepared stage returns 0.
    double process(double x) noexcept;
    /// One step of the circuit from state with input x: Newton from guess, at most nine
    /// table look-ups. Returns the mean plate voltage over the step and updates state.
    double advance(State& state, double x, Step const& step, double guess) const noexcept;

    bool isPrepared() const noexcept { return line != nullptr; }
    State const& restState() const noexcept { return rest; }
    State const& liveState() const noexcept { return live; }
    Step const& fullStepCoefficients() const noexcept { return fullStep; }
    Step const& halfStepCoefficients() const noexcept { return halfStep; }
    /// The stage's small-signal voltage gain at 1 kHz at the operating point (positive;
    /// the stage inverts). Sets the Miller input capacitance.
    double smallSignalGain() const noexcept { return gain1k; }

private:
    /// The same input guard as the pedal circuits: ±1e6 and NaN as 0.
    static double limitedInput(double x) noexcept {
        constexpr double limit = 1e6;
        if (std::isnan(x)) return 0.0;
        return x > limit ? limit : (x < -limit ? -limit : x);
    }
    /// Recursive states below 1e-30 set to exact zero, so that a decayed tail never runs on
    /// denormal arithmetic.
    static double flushed(double v) noexcept { return (v < 1e-30 && v > -1e-30) ? 0.0 : v; }
    /// Narrows a Newton bracket and picks the next estimate: the Newton step when it stays
    /// inside the bracket, else the bracket's midpoint (finite whenever it is used, since a
    /// step can only leave the bracket once both ends are set).
    static double guardedNext(double v, double next, double residual, double& low, double& high) noexcept {
        if (residual > 0.0)
            high = v;
        else
            low = v;
        return (low < next && next < high) ? next : 0.5 * (low + high);
    }

    TriodeLoadLine const* line = nullptr;
    double stopperConductance = 0;
    double plateConductance = 0;
    double supplyVoltage = 0;
    State rest;
    double restPlateVoltage = 0;
    Step fullStep;
    Step halfStep;
    double refineScale = 0;
    double gain1k = 0;
    State live;
    double previousVgk = 0;
    double previousInput = 0;
};

// process and advance run on every oversampled sample of every stage: inline, so that an
// owner running several stages side by side lets the processor overlap them.

inline double TriodeStage::advance(State& s, double x, Step const& step, double guess) const noexcept {
    double const bPlus = supplyVoltage, gp = plateConductance;
    double const uC = step.gc * s.couplingVoltage + s.couplingCurrent;
    double const tG = step.kg * s.gridVoltage + step.kh * s.gridHistory;
    double const drive = step.ra * (step.gc * x - uC) * stopperConductance + tG;
    double const wK = step.gk * s.cathodeVoltage + s.cathodeCurrent;

    // Newton on the grid-to-cathode voltage b. The residual is monotone in b (its slope is
    // at least 1), so a bracket kept from the signs of the residual catches overshoots.
    double b = guess, low = -std::numeric_limits<double>::infinity(), high = -low;
    TriodeLoadLine::Point p;
    for (int evaluation = 1;; ++evaluation) {
        p = line->at(b);
        double const residual = ((bPlus - p.plateVoltage) * gp + wK + p.gridCurrent) * step.zk + b -
                                (drive - p.gridCurrent) * step.zg;
        double const slope = p.gridSlope * step.zg + 1.0 + (p.gridSlope - p.plateSlope * gp) * step.zk;
        double const z = -residual / slope;
        if (std::abs(z) < 1e-3) {
            // Close enough: finish the last step along the tangents instead of looking up again.
            // Within a millivolt the tangents' error (the step squared times the curvature)
            // stays about 80 dB below the signal, and most samples take one look-up less.
            b += z;
            p.gridCurrent += z * p.gridSlope;
            p.dropIntegral += (bPlus - p.plateVoltage) * z;
            p.plateVoltage += z * p.plateSlope;
            break;
        }
        if (evaluation == 9) break;
        b = guardedNext(b, b + z, residual, low, high);
    }

    // First-order antiderivative anti-aliasing: the mean plate voltage over the step is the
    // supply minus the mean drop, the drop integral's difference over the Vgk step. Near a
    // zero step the quotient is ill-conditioned; the trapezoid with a slope correction is
    // the same mean to third order.
    double const delta = b - s.gridCathodeVoltage;
    double const y = std::abs(delta) > 0.01 ? bPlus - (p.dropIntegral - s.dropIntegral) / delta
                                            : (s.plateVoltage + p.plateVoltage) / 2.0 +
                                                  delta * (s.plateSlope - p.plateSlope) / 12.0;

    double const vg = (drive - p.gridCurrent) * step.zg;
    s.couplingVoltage = x - step.ra * (step.gc * x - uC + vg * stopperConductance);
    s.couplingCurrent = flushed(step.gc * s.couplingVoltage - uC);
    s.cathodeVoltage = ((bPlus - p.plateVoltage) * gp + wK + p.gridCurrent) * step.zk;
    s.cathodeCurrent = flushed(step.gk * s.cathodeVoltage - wK);
    s.gridVoltage = vg;
    s.gridHistory = flushed(step.kg * vg - tG);
    s.gridCathodeVoltage = b;
    s.keep(p);
    return y;
}

inline double TriodeStage::process(double x) noexcept {
    if (line == nullptr) return 0.0;
    x = limitedInput(x);
    double const a = live.gridCathodeVoltage;
    State trial = live;
    double y = advance(trial, x, fullStep, 2.0 * a - previousVgk);

    // A step that bends sharply (the slopes changed a lot over a long Vgk move) is redone
    // as two half steps, which keeps the Newton start close and the ADAA mean accurate.
    double const bend = (std::abs(trial.gridSlope - live.gridSlope) * refineScale +
                         std::abs(trial.plateSlope - live.plateSlope)) *
                        std::abs(trial.gridCathodeVoltage - a);
    if (bend > 0.1) {
        double const c = trial.gridCathodeVoltage;
        trial = live;
        double const y1 = advance(trial, 0.5 * (previousInput + x), halfStep, 0.5 * (a + c));
        double const y2 = advance(trial, x, halfStep, c);
        y = 0.5 * (y1 + y2);
    }
    previousVgk = a;
    live = trial;
    previousInput = x;
    return y - restPlateVoltage;
}

}  // namespace kv::dsp

#pragma once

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

}  // namespace kv::dsp

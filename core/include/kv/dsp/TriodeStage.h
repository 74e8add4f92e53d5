#pragma once

#include <bit>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <limits>
#include <memory>

#include "kv/dsp/TriodeLoadLine.h"
#include "kv/dsp/TriodeStepTable.h"

namespace kv::dsp {

/// The components around one common-cathode triode (ohms and farads). Typical preamp
/// values: 1.5 kΩ, 22 µF, 22 nF, 1 MΩ, 68 kΩ.
struct TriodeStageParts {
    double cathodeResistor = 1.5e3;  // Rk; at least 1 Ω
    double cathodeCap = 22e-6;       // Ck, the bypass capacitor; 0 leaves the cathode unbypassed
    double couplingCap = 22e-9;      // Cc, from the stage's input to the grid node; at least 1 pF
    double gridLeak = 1e6;           // Rg, grid node to ground; at least 1 Ω
    double gridStopper = 68e3;       // Rst, grid node to the grid; at least 1 Ω

    bool operator==(TriodeStageParts const&) const = default;
};

/// One common-cathode triode gain stage as in guitar preamps: coupling capacitor, grid
/// leak, grid stopper, Miller input capacitance and a bypassed cathode resistor around a
/// tube on a shared load line. Each step's implicit equation is read off a table of its
/// solutions built at prepare (TriodeStepTable), with a curvature test that splits a
/// sharply bending step into two half steps, and an output anti-aliased by the
/// antiderivative of the plate drop (first-order ADAA).
///
/// prepare on the control thread; process, reset and advance on the owner's audio thread,
/// where they never allocate or lock. Copies share the immutable tables, so a prepared
/// stage can be copied on the audio thread as long as another copy keeps them alive. The
/// load line is borrowed and must outlive the stage.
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
        double zk = 0;                           // the cathode's impedance
        TriodeStepTable const* table = nullptr;  // the step's solutions, owned by the stage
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
        /// The next full step's table input less its input term (the input times the
        /// stage's input gain): what the capacitors carry into it.
        double carried = 0;

        /// Takes the load line's reading for this sample's grid-to-cathode voltage.
        void keep(TriodeLoadLine::Point const& point) noexcept {
            plateVoltage = point.plateVoltage;
            plateSlope = point.plateSlope;
            gridCurrent = point.gridCurrent;
            gridSlope = point.gridSlope;
            dropIntegral = point.dropIntegral;
        }
        void keep(TriodeStepTable::Reading const& r) noexcept {
            gridCathodeVoltage = r.gridCathodeVoltage;
            plateVoltage = r.plateVoltage;
            plateSlope = r.plateSlope;
            gridCurrent = r.gridCurrent;
            gridSlope = r.gridSlope;
            dropIntegral = r.dropIntegral;
        }
    };

    // Control thread.
    /// rate: hertz, at least 1. Finds the operating point, sets the step coefficients for
    /// the rate and for twice the rate, and resets the state to the operating point.
    void prepare(double rate, TriodeStageParts const& parts, TriodeLoadLine const& line);

    // Audio thread: no allocation, locks or waits.
    /// Back to the operating point without recomputing it.
    void reset() noexcept;
    /// Sets the histories that have decayed below 1e-30 to exact zero, so that a decayed
    /// tail never runs on subnormal arithmetic. Their decay takes thousands of samples per
    /// factor of ten, so once per control tick is often enough, and it keeps the check out
    /// of the per-sample work.
    void flushTails() noexcept {
        live.couplingCurrent = flushed(live.couplingCurrent);
        live.cathodeCurrent = flushed(live.cathodeCurrent);
        live.gridHistory = flushed(live.gridHistory);
    }
    /// x: the voltage at the coupling capacitor's input (clamped to ±1e6 V; NaN counts as
    /// 0). Returns the plate voltage's swing about the operating point: it falls as x
    /// rises, and is 0 at rest. An unprepared stage returns 0.
    [[gnu::always_inline]] double process(double x) noexcept {
        Lane lane = currentLane();
        double const y = process(lane, x);
        keepLane(lane);
        return y;
    }

    /// What process carries from one sample to the next. An owner running many samples
    /// may hold it in a local for the run (so that the compiler keeps it in registers
    /// instead of storing it back on every sample) and keep it afterwards.
    struct Lane {
        State state;
        double previousInput = 0;
    };
    Lane currentLane() const noexcept { return {live, previousInput}; }
    void keepLane(Lane const& lane) noexcept {
        live = lane.state;
        previousInput = lane.previousInput;
    }
    /// process on a lane taken from this stage; the stage itself is left as it was.
    [[gnu::always_inline]] double process(Lane& lane, double x) const noexcept;
    /// One step of the circuit from state with input x: one table reading. Returns the mean
    /// plate voltage over the step and updates state.
    [[gnu::always_inline]] double advance(State& state, double x, Step const& step) const noexcept {
        double const y = solve<false>(state, x, step);
        state.carried = carriedFrom(state);
        return y;
    }

    /// The full step's table input is inputGain·x + carried. After a full step, carried is
    /// a sum of products of the step's drive, histories and input (known before the table
    /// is read) and of its grid current and grid-to-cathode voltage, with these weights
    /// (derived in prepare from the companion models' updates).
    struct CarriedTerms {
        double drive = 0;  // also the grid current's, negated
        double grid = 0;
        double input = 0;
        double coupling = 0;
        double cathode = 0;
        double gridCathode = 0;
    };
    /// The plain numbers a full step uses besides its Step, for owners that step several
    /// stages side by side in vector lanes (with the table's Layout); such an owner hands a
    /// step that reads outside the table or bends sharply back to process.
    struct Constants {
        double stopperConductance = 0;
        double supplyVoltage = 0;
        double restPlateVoltage = 0;
        double refineScale = 0;  // a step bends sharply where the bend measure exceeds 0.1
        double inputGain = 0;
        CarriedTerms carried;
    };
    Constants constants() const noexcept {
        return {stopperConductance, supplyVoltage, restPlateVoltage, refineScale, inputGain, carriedTerms};
    }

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
    static double flushed(double v) noexcept { return std::abs(v) < 1e-30 ? 0.0 : v; }
    /// a where |v| > limit, else b, without a branch: a branch on a condition that flips at
    /// random costs more than both sides.
    static double pickBeyond(double v, double limit, double a, double b) noexcept {
#if defined(__SSE2__)
        __m128d const mask = _mm_cmpgt_sd(_mm_andnot_pd(_mm_set_sd(-0.0), _mm_set_sd(v)), _mm_set_sd(limit));
        return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(mask, _mm_set_sd(a)), _mm_andnot_pd(mask, _mm_set_sd(b))));
#else
        std::uint64_t const mask = 0 - static_cast<std::uint64_t>(std::abs(v) > limit);
        return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) |
                                     (std::bit_cast<std::uint64_t>(b) & ~mask));
#endif
    }
    /// One step; with Carried, a full step whose table input comes from state.carried,
    /// which it also sets for the next full step. Then the chain from one sample to the next
    /// runs only through the table and a few products; the capacitors' own updates, which
    /// the step after next needs, run beside it.
    template <bool Carried>
    [[gnu::always_inline]] double solve(State& state, double x, Step const& step) const noexcept;
    /// The step from the lane's state to x redone as two half steps into next; returns the
    /// mean of their outputs. Rare, so kept out of line, away from the common path's
    /// registers.
    [[gnu::noinline]] double inHalves(Lane const& from, State& next, double x) const noexcept {
        next = from.state;
        double const y1 = advance(next, 0.5 * (from.previousInput + x), halfStep);
        double const y2 = advance(next, x, halfStep);
        return 0.5 * (y1 + y2);
    }
    /// state.carried from the capacitors' states, for the full step.
    double carriedFrom(State const& state) const noexcept {
        Step const& f = fullStep;
        double const uC = f.gc * state.couplingVoltage + state.couplingCurrent;
        double const tG = f.kg * state.gridVoltage + f.kh * state.gridHistory;
        double const wK = f.gk * state.cathodeVoltage + state.cathodeCurrent;
        return f.zg * (tG - f.ra * stopperConductance * uC) - f.zk * wK;
    }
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
    double inputGain = 0;
    CarriedTerms carriedTerms;
    double gain1k = 0;
    std::shared_ptr<TriodeStepTable const> fullTable;
    std::shared_ptr<TriodeStepTable const> halfTable;
    State live;
    double previousInput = 0;
};

// process and advance run on every oversampled sample of every stage: inline, so that an
// owner running several stages side by side lets the processor overlap them.

template <bool Carried>
inline double TriodeStage::solve(State& s, double x, Step const& step) const noexcept {
    double const bPlus = supplyVoltage;
    double const uC = step.gc * s.couplingVoltage + s.couplingCurrent;
    double const tG = step.kg * s.gridVoltage + step.kh * s.gridHistory;
    double const drive = step.ra * (step.gc * x - uC) * stopperConductance + tG;
    double const wK = step.gk * s.cathodeVoltage + s.cathodeCurrent;
    double const input = Carried ? inputGain * x + s.carried : drive * step.zg - wK * step.zk;
    auto const r = step.table->at(input);
    double const b = r.gridCathodeVoltage;
    if constexpr (Carried) {
        CarriedTerms const& c = carriedTerms;
        double const early = c.drive * drive + c.grid * tG + c.input * x + c.coupling * uC + c.cathode * wK;
        s.carried = early - c.drive * r.gridCurrent + c.gridCathode * b;
    }

    // First-order antiderivative anti-aliasing: the mean plate voltage over the step is the
    // supply minus the mean drop, the drop integral's difference over the Vgk step. Near a
    // zero step the quotient is ill-conditioned; the trapezoid with a slope correction is
    // the same mean to third order.
    // Both are computed and one is picked, as a guitar's steps cross the threshold at random.
    double const delta = b - s.gridCathodeVoltage;
    double const quotient = bPlus - (r.dropIntegral - s.dropIntegral) / pickBeyond(delta, 0.01, delta, 1.0);
    double const trapezoid =
        (s.plateVoltage + r.plateVoltage) * 0.5 + delta * (s.plateSlope - r.plateSlope) * (1.0 / 12.0);
    double const y = pickBeyond(delta, 0.01, quotient, trapezoid);

    // The grid sits behind the stopper at vg, and the cathode b below it.
    double const vg = (drive - r.gridCurrent) * step.zg;
    s.couplingVoltage = x - step.ra * (step.gc * x - uC + vg * stopperConductance);
    s.couplingCurrent = step.gc * s.couplingVoltage - uC;
    s.cathodeVoltage = vg - b;
    s.cathodeCurrent = step.gk * s.cathodeVoltage - wK;
    s.gridVoltage = vg;
    s.gridHistory = step.kg * vg - tG;
    s.keep(r);
    return y;
}

inline double TriodeStage::process(Lane& lane, double x) const noexcept {
    if (line == nullptr) return 0.0;
    x = limitedInput(x);
    State next = lane.state;
    double y = solve<true>(next, x, fullStep);

    // A step that bends sharply (the slopes changed a lot over a long Vgk move) is redone
    // as two half steps, which keeps the ADAA mean accurate.
    double const bend = (std::abs(next.gridSlope - lane.state.gridSlope) * refineScale +
                         std::abs(next.plateSlope - lane.state.plateSlope)) *
                        std::abs(next.gridCathodeVoltage - lane.state.gridCathodeVoltage);
    if (bend > 0.1) y = inHalves(lane, next, x);
    lane.state = next;
    lane.previousInput = x;
    return y - restPlateVoltage;
}

}  // namespace kv::dsp

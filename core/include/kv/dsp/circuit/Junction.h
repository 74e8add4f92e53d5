#pragma once

namespace kv::dsp::circuit {

/// A diode's saturation current Is (A) and emission voltage nVt (V: the emission
/// coefficient times the thermal voltage).
struct Diode {
    double saturationCurrent = 2.52e-9;
    double emissionVoltage = 0.0453;
};

/// A small-signal silicon diode.
inline constexpr Diode silicon{2.52e-9, 0.0453};

/// How hard the junction solver works.
struct Precision {
    int maxIterations = 16;
    double tolerance = 1e-9;
    bool exactExp = false;  // the library exponential; else the solver's fast one
};

/// What the pedals run per sample.
inline constexpr Precision shipping{16, 1e-9, false};
/// Bias-point searches and reference renders.
inline constexpr Precision reference{100, 1e-16, true};

/// A junction fed from a Thevenin source through `resistance`: one diode (reverseCurrent
/// ≤ 0) with current Is1·(e^(v/nVt1) − 1), or an antiparallel pair that adds
/// −Is2·(e^(−v/nVt2) − 1).
struct FedJunction {
    double resistance = 0;
    double forwardCurrent = 0;
    double forwardVoltage = 1;
    double reverseCurrent = 0;
    double reverseVoltage = 1;
};

/// The last Newton linearisation (voltage, current, conductance), which starts the next
/// solve close to its answer: audio moves little between samples at oversampled rates.
struct JunctionMemory {
    double voltage = 0;
    double current = 0;
    double conductance = 0;
};

struct JunctionSolution {
    double voltage = 0;
    double current = 0;
};

/// Finds the junction voltage v with v + R·i(v) = x by damped Newton, warm-started from
/// memory, and updates memory. A pair is only solved for x > 0 (x ≤ 0 returns 0): callers
/// mirror negative drives, so one code path serves both polarities. Exponents are
/// clamped to ±700; without convergence within maxIterations the last estimate is
/// returned (with maxIterations 0, the starting estimate). Allocation-free; any thread.
[[nodiscard]] JunctionSolution solve(FedJunction const& junction, double x, Precision const& precision,
                                     JunctionMemory& memory) noexcept;

}  // namespace kv::dsp::circuit

#pragma once

#include <cstddef>

#include "kv/base/ProcessorFeatures.h"
#include "kv/dsp/circuit/Junction.h"

namespace kv::dsp::circuit {

/// A one-transistor common-emitter stage: divider bias (R1 from the supply to the base,
/// R2 from the base to ground), an input coupling capacitor, an emitter resistor bypassed
/// by a capacitor (with its own series resistor) and a collector load. The base-emitter
/// junction is solved per sample; the collector runs softly into the supply (cut-off)
/// and into the emitter voltage + 0.1 V (saturation). PNP stages are the NPN stage on the
/// negated input with the output negated. With the fast exponential the junction's current
/// comes straight from a tabulated root.
///
/// The owner sets the component values directly; after changing bias components it calls
/// retune (new rest point, running state kept) or reset (state at rest), after changing
/// any other it calls refresh. One owner, on its audio thread: no member allocates or locks.
class TransistorStage {
public:
    /// The operating point without signal, and the bias network's Norton equivalent.
    struct Rest {
        double supply = 0;
        double biasConductance = 0;  // 1/R1 + 1/R2
        double biasCurrent = 0;      // supply/R1
        double baseVoltage = 0;
        double emitterVoltage = 0;
        double collectorVoltage = 0;
        double junctionVoltage = 0;  // Vbe
        double emitterCurrent = 0;
        double junctionConductance = 0;  // (Is + Ie)/Vt
    };

    // Component values: volts, ohms, farads, amperes; beta a current gain.
    double supply = 9.0;
    double biasTop = 470e3;
    double biasBottom = 68e3;
    double collectorResistor = 10e3;
    double emitterResistor = 3.9e3;
    double inputCap = 5e-9;
    double emitterCap = 47e-6;      // 0: no bypass
    double emitterCapResistor = 0;  // in series with the bypass capacitor; 1e9 practically removes it
    double saturationCurrent = 1e-14;
    double thermalVoltage = 0.0259;
    double beta = 200;
    double railKnee = 0.05;
    bool pnp = false;

    /// rate: hertz (at least 1). Stores the rate and the solver precision, then resets.
    void prepare(double rate, Precision const& precision) noexcept;
    /// Finds the rest point and puts the capacitors and the solver memory there.
    void reset() noexcept;
    /// The rest point for the current component values, solved with the reference precision.
    [[nodiscard]] Rest findRest() const noexcept;
    /// Recomputes the rest point after component changes, keeping the running state.
    void retune() noexcept {
        rest = findRest();
        derive();
    }
    /// Takes component values that do not move the rest point (the capacitors, their
    /// resistors), keeping the running state.
    void refresh() noexcept { derive(); }
    /// input: volts at the coupling capacitor (clamped to ±1e6; NaN counts as 0). Returns the
    /// collector voltage's swing about its rest value (sign-corrected for PNP); 0 at rest.
    double process(double input) noexcept;
    /// The same for `count` inputs in a row, each replaced by its output.
    void process(double* values, std::size_t count) noexcept;

    Rest const& restPoint() const noexcept { return rest; }

private:
    /// What process derives from the component values, kept until the owner changes one:
    /// a knob moves them only now and then, and the divisions would cost every sample.
    struct Derived {
        double gin = 0, gce = 0, zb = 0, branch = 0, ze = 0, h = 0, collectorGain = 0, is = 0, vt = 0,
               rce = 0;
        // The junction's Thevenin resistance and, in thermal-voltage units, k = R·Is/Vt.
        double junctionResistance = 0, perVt = 1, k = 0, logK = 0;
        double scale = 0;  ///< Is / k: the current per unit of e^w
        /// The stage as a linear update around the junction: t (the root's argument) from the
        /// four capacitor states and the input, and each next state as a part known before
        /// the junction plus a multiple of its e^w.
        struct Linear {
            double fromInputCapVoltage = 0, fromInputCapCurrent = 0, fromEmitterCapVoltage = 0,
                   fromEmitterCapCurrent = 0, fromInput = 0, constant = 0;
            bool operator==(Linear const&) const = default;
        } t;
        double vinPerE = 0, icPerE = 0, vePerE = 0, iePerE = 0, vcePerE = 0;
        /// t as the table's position (64·t + 2048): its part from the states, its input's
        /// share and the share of the last sample's e^w.
        Linear position;
        double positionPerE = 0;
    };
    void derive() noexcept;
    /// One sample as process takes it.
    double step(double input) noexcept;
    /// Whether runs take the junction from the table (the shipping precision, a junction
    /// that conducts).
    bool runsTabulated() const noexcept;
    /// A run of samples with the junction from the table, bit for bit as step takes them.
    /// Without an emitter bypass (bypass false) the emitter's terms, all zero, are left out.
    template <bool bypass>
    class Run;
    template <bool bypass>
    void runTabulated(double* values, std::size_t count) noexcept;
    /// The same where the processor has AVX-512: its 32 registers hold the run's state and
    /// constants without spilling; the arithmetic, scalar and unfused, is the same.
    template <bool bypass>
    KV_TARGET_AVX512 void runTabulatedWide(double* values, std::size_t count) noexcept;
    template <bool bypass>
    void runTabulatedBody(double* values, std::size_t count) noexcept;
    /// The junction's memory as step leaves it for the table's position and e^w there,
    /// which a run keeps only once, at its end. Not inlined: the run's state stays in
    /// scalar registers rather than being paired for these stores.
    [[gnu::noinline]] void rememberJunction(double position, double e) noexcept;
    /// The sample with the junction solved in full (the reference precision, or a drive
    /// beyond the table).
    double processSolved(double u) noexcept;
    /// Moves the capacitors on for the junction's current ie; the collector's swing.
    double settle(double u, double ie) noexcept;
    /// The next position's part from the states as they are, none from e^w.
    void restartPosition() noexcept;

    Derived derived;
    double rate = 192000;
    Precision precision = shipping;
    Rest rest;
    double inputCapVoltage = 0, inputCapCurrent = 0;      // voltage and trapezoidal history current
    double emitterCapVoltage = 0, emitterCapCurrent = 0;  // voltage and branch current
    JunctionMemory memory;
    /// The next sample's table position is positionBase + its input's share + lastE times
    /// positionPerE: from one look-up to the next only a multiply-add.
    double positionBase = 0, lastE = 0;
};

}  // namespace kv::dsp::circuit

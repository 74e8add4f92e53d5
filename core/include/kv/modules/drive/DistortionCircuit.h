#pragma once

#include <cstddef>

#include "kv/base/ProcessorFeatures.h"
#include "kv/dsp/circuit/DiodeFeedback.h"
#include "kv/dsp/circuit/Junction.h"
#include "kv/dsp/circuit/OpAmpNonInverting.h"
#include "kv/modules/drive/PedalOnePole.h"

namespace kv::modules::drive {

/// The distortion's circuit: a non-inverting op-amp stage of up to about 67 dB that runs
/// into its gain-bandwidth product, slew rate and ±3.5 V swing, then two silicon diodes
/// to ground behind 2.2 kΩ (with 6.8 nF across them), then a low-pass tone control. Runs
/// at the oversampled rate inside PedalHost; one owner, on its audio thread after prepare.
class DistortionCircuit {
public:
    struct Knobs {
        double drive = 0.5;  ///< 0 … 1: feedback resistor 150 Ω … 100.15 kΩ (audio taper)
        double tone = 0.5;   ///< 0 … 1: low-pass 220 Hz … 16 kHz
    };
    static constexpr double targetRate = 352800.0;

    /// rate: the oversampled rate in Hz (at least 1). Knobs at 0.5, state at rest. Solves
    /// the diodes' table for the rate (allocates: control thread).
    void prepare(double rate, dsp::circuit::Precision const& precision);
    /// Recomputes what depends on each position that differs from the last applied one.
    void set(Knobs const& next) noexcept;
    void reset() noexcept;
    /// x: volts at the input. Returns the voltage after the tone control.
    double process(double x) noexcept;
    /// The same for a run of samples, each replaced by its output, stage by stage.
    void process(double* values, std::size_t count) noexcept;
    /// Sets decayed filter states to exact zero; the host calls it once per sub-block.
    void settle() noexcept;
    static double outputTrimDb() noexcept { return -16.0; }

    /// Whether runs may take AVX-512's registers where the processor has them (the default;
    /// the same output either way). Takes effect at the next prepare.
    void allowWideRun(bool allow) noexcept { wideAllowed = allow; }

    Knobs const& knobs() const noexcept { return applied; }
    dsp::circuit::OpAmpNonInverting const& opAmp() const noexcept { return amplifier; }

private:
    void applyDrive() noexcept;
    void applyTone() noexcept;
    void run(double* values, std::size_t count) noexcept;
    void runPlain(double* values, std::size_t count) noexcept;
    KV_TARGET_AVX512 void runWide(double* values, std::size_t count) noexcept;

    double sampleRate = 1.0;
    Knobs applied;
    dsp::circuit::OpAmpNonInverting amplifier;
    dsp::circuit::DiodeFeedback clipper;  ///< the diodes to ground, fed through 2.2 kΩ
    PedalOnePole toneLowPass;
    bool wideAllowed = true;
    bool wide = false;  ///< runs take AVX-512's registers
};

}  // namespace kv::modules::drive

#pragma once

#include <cstddef>

#include "kv/dsp/circuit/Junction.h"
#include "kv/dsp/circuit/TransistorStage.h"
#include "kv/modules/drive/PedalOnePole.h"

namespace kv::modules::drive {

/// The treble boost's circuit: one germanium PNP stage fed through a small input
/// capacitor (the tone knob), so only the top of the guitar is boosted; the boost knob
/// bypasses its emitter resistor. A 12 kHz low-pass and a 20 Hz high-pass follow. Runs at
/// the oversampled rate inside PedalHost; one owner, on its audio thread after prepare.
class TrebleBoostCircuit {
public:
    struct Knobs {
        double boost = 0.5;  ///< 0 … 1: emitter resistance for signals 3.9 kΩ … 22 Ω
        double tone = 0.5;   ///< 0 … 1: input capacitor 47 nF … 2.2 nF
    };
    static constexpr double targetRate = 176400.0;

    /// rate: the oversampled rate in Hz (at least 1). Knobs at 0.5, the stage at rest.
    void prepare(double rate, dsp::circuit::Precision const& precision) noexcept;
    /// Recomputes what depends on each position that differs from the last applied one.
    /// Neither knob moves the bias point.
    void set(Knobs const& next) noexcept;
    void reset() noexcept;
    /// x: volts at the input. Returns the output's change from rest, in volts.
    double process(double x) noexcept;
    /// The same for a run of samples, each replaced by its output.
    void process(double* values, std::size_t count) noexcept;
    /// Sets decayed filter states to exact zero; the host calls it once per sub-block.
    void settle() noexcept;
    static double outputTrimDb() noexcept { return -14.5; }

    Knobs const& knobs() const noexcept { return applied; }
    /// The transistor's own emitter resistance at rest, ohms.
    double restEmitterResistance() const noexcept { return re; }
    dsp::circuit::TransistorStage const& transistorStage() const noexcept { return stage; }

private:
    void applyBoost() noexcept;
    void applyTone() noexcept;

    double sampleRate = 1.0;
    Knobs applied;
    double nominalEmitter = 3900.0;
    double re = 0.0;
    double smallestEmitter = 22.0;
    dsp::circuit::TransistorStage stage;
    PedalOnePole top;        ///< 12 kHz low-pass
    PedalOnePole dcLowPass;  ///< 20 Hz, subtracted: the output's high-pass
};

}  // namespace kv::modules::drive

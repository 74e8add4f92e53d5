#pragma once

#include <cstddef>

#include "kv/dsp/circuit/Junction.h"
#include "kv/dsp/circuit/TransistorStage.h"
#include "kv/modules/drive/PedalOnePole.h"

namespace kv::modules::drive {

/// The fuzz's circuit: two germanium PNP stages in a row with a 7 kHz low-pass between
/// them, a low-pass tone control and a 20 Hz high-pass. The fuzz knob bypasses the first
/// stage's emitter resistor (more gain); the bias knob sets the second stage's base
/// voltage, starving it into a gated sputter at the low end. Runs at the oversampled
/// rate inside PedalHost; one owner, on its audio thread after prepare.
class FuzzCircuit {
public:
    struct Knobs {
        double fuzz = 0.5;  ///< 0 … 1: first stage's emitter resistance for signals 3.9 kΩ … 22 Ω
        double bias = 0.5;  ///< 0 … 1: second stage's base source 0.03 V … 1.23 V
        double tone = 0.5;  ///< 0 … 1: low-pass 1.2 kHz … 10 kHz
    };
    static constexpr double targetRate = 352800.0;

    /// rate: the oversampled rate in Hz (at least 1). Knobs at 0.5, both stages at rest.
    void prepare(double rate, dsp::circuit::Precision const& precision) noexcept;
    /// Recomputes what depends on each position that differs from the last applied one; a
    /// new bias solves the second stage's rest point anew and keeps its running state.
    void set(Knobs const& next) noexcept;
    /// Both stages at their bias points, the rest reference taken there, filters empty.
    void reset() noexcept;
    /// x: volts at the input. Returns the output's change from rest, in volts.
    double process(double x) noexcept;
    /// The same for a run of samples, each replaced by its output.
    void process(double* values, std::size_t count) noexcept;
    /// Sets decayed filter states to exact zero; the host calls it once per sub-block.
    void settle() noexcept;
    static double outputTrimDb() noexcept { return -5.5; }

    Knobs const& knobs() const noexcept { return applied; }
    /// The first stage's own emitter resistance at rest, ohms.
    double restEmitterResistance() const noexcept { return re; }
    dsp::circuit::TransistorStage const& firstStage() const noexcept { return first; }
    dsp::circuit::TransistorStage const& secondStage() const noexcept { return second; }

private:
    void applyFuzz() noexcept;
    void applyBias() noexcept;
    void applyTone() noexcept;
    /// The second stage's present rest collector voltage (negative: the stage is PNP).
    double secondRest() const noexcept { return -second.restPoint().collectorVoltage; }

    double sampleRate = 1.0;
    Knobs applied;
    double nominalEmitter = 3900.0;
    double re = 0.0;
    double smallestEmitter = 22.0;
    double restReference = 0.0;  ///< the second stage's rest collector voltage at the last reset
    dsp::circuit::TransistorStage first;
    PedalOnePole betweenStages;  ///< 7 kHz low-pass
    dsp::circuit::TransistorStage second;
    PedalOnePole toneLowPass;
    PedalOnePole dcLowPass;  ///< 20 Hz, subtracted: the output's high-pass
};

}  // namespace kv::modules::drive

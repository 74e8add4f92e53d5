#pragma once

#include <cstddef>

#include "kv/dsp/circuit/Junction.h"
#include "kv/dsp/circuit/TransistorStage.h"
#include "kv/modules/drive/PedalOnePole.h"

namespace kv::modules::drive {

/// The clean boost's circuit: one silicon NPN stage of clean gain (its collector rounds
/// off against the rails when driven hard), a 16 kHz low-pass, the boost gain, a
/// first-order treble shelf and a 10 Hz high-pass. Runs at the oversampled rate inside
/// PedalHost; one owner, on its audio thread after prepare.
class CleanBoostCircuit {
public:
    struct Knobs {
        double boost = 0.5;  ///< 0 … 1: -29 dB … -8 dB after the stage
        double tone = 0.5;   ///< 0 … 1: the shelf from -6 dB to +6 dB
    };
    static constexpr double targetRate = 176400.0;

    /// rate: the oversampled rate in Hz (at least 1). Knobs at 0.5, state at rest.
    void prepare(double rate, dsp::circuit::Precision const& precision) noexcept;
    /// Recomputes what depends on each position that differs from the last applied one.
    void set(Knobs const& next) noexcept;
    /// The stage at its bias point, the filters empty.
    void reset() noexcept;
    /// x: volts at the input. Returns the output's change from rest, in volts.
    double process(double x) noexcept;
    /// The same for a run of samples, each replaced by its output.
    void process(double* values, std::size_t count) noexcept;
    /// Sets decayed filter states to exact zero; the host calls it once per sub-block.
    void settle() noexcept;
    static double outputTrimDb() noexcept { return -8.8; }

    Knobs const& knobs() const noexcept { return applied; }
    double boostGain() const noexcept { return boost; }
    double shelfGain() const noexcept { return shelf; }

private:
    void applyBoost() noexcept;
    void applyTone() noexcept;

    double sampleRate = 1.0;
    Knobs applied;
    double boost = 0.11941530475671838;
    dsp::circuit::TransistorStage stage;
    PedalOnePole top;  ///< 16 kHz low-pass
    PedalOnePole toneLowPass;
    double shelf = 1.0;
    PedalOnePole dcLowPass;  ///< 10 Hz, subtracted: the output's high-pass
};

}  // namespace kv::modules::drive

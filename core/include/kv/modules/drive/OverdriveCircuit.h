#pragma once

#include <cstddef>
#include <cstdint>

#include "kv/dsp/circuit/DiodeFeedback.h"
#include "kv/dsp/circuit/Junction.h"
#include "kv/dsp/circuit/RailsCurve.h"
#include "kv/modules/drive/PedalOnePole.h"

namespace kv::modules::drive {

/// The overdrive's circuit: a non-inverting op-amp stage with two silicon diodes (and
/// 51 pF) across its drive resistance, so the clean signal passes at unity and only the
/// part gained up above the gain leg's corner is clipped; two first-order tone shelves and
/// a 9 kHz low-pass follow. The voice position p (0 Warm, 1 Clear) glides over 30 ms and
/// moves the input and gain-leg high-passes, the shelves' corner and the clean signal
/// mixed back in. Runs at the oversampled rate inside PedalHost; one owner, on its audio
/// thread after prepare.
class OverdriveCircuit {
public:
    struct Knobs {
        double drive = 0.5;  ///< 0 … 1: drive resistance 51 kΩ … 551 kΩ (audio taper)
        double tone = 0.5;   ///< 0 … 1: both shelves together -25 dB … +1 dB
    };
    static constexpr double targetRate = 176400.0;

    /// rate: the oversampled rate in Hz (at least 1). Knobs at 0.5, Warm, state at rest.
    /// Builds the output's rail curve and solves the diodes' tables (allocates and takes
    /// milliseconds: control thread).
    void prepare(double rate, dsp::circuit::Precision const& precision);
    /// Recomputes what depends on each position that differs from the last applied one.
    void set(Knobs const& next) noexcept;
    /// The voice the position glides toward from the next sample: Clear or Warm.
    void chooseVoice(bool clearVoice) noexcept { clear = clearVoice; }
    /// Snaps the voice position to the chosen voice and empties every filter and the
    /// diode network.
    void reset() noexcept;
    /// x: volts at the input (limited to ±4 V; NaN counts as 0). Returns the output
    /// voltage's change from rest.
    double process(double x) noexcept;
    /// The same for up to 256 samples in a row, each replaced by its output: in one
    /// skewed loop while the voice holds still.
    void process(double* values, std::size_t count) noexcept;
    /// Whether that loop may take AVX-512's registers where the processor has them (the
    /// default; the same output either way). Takes effect at the next prepare.
    void allowWideRun(bool allow) noexcept { wideAllowed = allow; }
    /// Sets decayed filter states to exact zero; the host calls it once per sub-block.
    void settle() noexcept;
    /// -10.3 dB for Warm, -15.2 dB for Clear: the louder clear voice is brought back level.
    double outputTrimDb() const noexcept { return clear ? -15.2 : -10.3; }

    Knobs const& knobs() const noexcept { return applied; }
    bool isClear() const noexcept { return clear; }
    double voicePosition() const noexcept { return position; }
    double cleanMix() const noexcept { return mix; }
    /// Samples between glide steps, and the size of each step.
    std::int32_t glideInterval() const noexcept { return interval; }
    double glideStep() const noexcept { return step; }

private:
    void applyDrive() noexcept;
    void applyTone() noexcept;
    /// Everything that follows the voice position.
    void applyVoice() noexcept;

    /// The filters' outputs written so that each waits for one multiply and one add after
    /// its input (the states' own updates are PedalOnePole's): a sample's way through the
    /// input's and the output's passes stays short.
    static double highPass(PedalOnePole& p, double x) noexcept {
        double const y = (1.0 - p.coefficient) * (x - p.state);
        p.state = p.keep * p.state + 2.0 * p.coefficient * x;
        return y;
    }
    static double lowPass(PedalOnePole& p, double x) noexcept {
        double const y = p.coefficient * x + (1.0 - p.coefficient) * p.state;
        p.state = p.keep * p.state + 2.0 * p.coefficient * x;
        return y;
    }
    struct Shelf {
        PedalOnePole lowPass;
        double gain = 1.0;
        /// l + gain·(x − l) for l the low-pass output c·x + (1 − c)·s, gathered per term;
        /// set with the corner and the gain.
        double direct = 1.0, fromState = 0.0;
        void derive() noexcept {
            double const c = lowPass.coefficient;
            direct = gain + (1.0 - gain) * c;
            fromState = (1.0 - gain) * (1.0 - c);
        }
        double process(double x) noexcept {
            double const y = direct * x + fromState * lowPass.state;
            lowPass.state = lowPass.keep * lowPass.state + 2.0 * lowPass.coefficient * x;
            return y;
        }
    };

    struct Stages;
    static constexpr std::size_t most = 256;
    void run(double* values, std::size_t count) noexcept;
    void runPlain(double* values, std::size_t count) noexcept;
    void runWide(double* values, std::size_t count) noexcept;

    bool wideAllowed = true;
    bool wide = false;  ///< the skewed loop takes AVX-512's registers
    double sampleRate = 1.0;
    Knobs applied;
    bool clear = false;
    double position = 0.0;
    double step = 0.0;
    std::int32_t interval = 1;
    std::int32_t countdown = 0;
    double mix = 0.0;
    PedalOnePole inputLowPass;  ///< subtracted: the input's high-pass
    PedalOnePole legLowPass;    ///< subtracted: the gain leg's capacitor
    dsp::circuit::DiodeFeedback network;
    Shelf shelves[2];
    PedalOnePole outputLowPass;  ///< 9 kHz
    dsp::circuit::RailsCurve outputRails;
};

}  // namespace kv::modules::drive

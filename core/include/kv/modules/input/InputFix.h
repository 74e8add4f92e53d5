#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// Gives back the treble that a computer's mic or line input takes from a guitar plugged
/// straight in: a peaking lift at 3750 Hz (Q 1.4), set by hand or, in automatic mode,
/// from the measured balance of treble (2650..5300 Hz) against lows (82.4..329.6 Hz)
/// over loud playing, compared with the -13 dB of a proper guitar input. A hiss guard
/// fades the lift out when the band holds only hiss.
///
/// Threads: prepare on the control thread; reset and process on the audio thread (no
/// allocation); read and the accessors from any thread (they copy published floats).
class InputFix {
public:
    static ModuleInfo const info;
    static std::array<std::string_view, 4> const tags;
    static std::array<ReadingSpec, 1> const readingSpecs;

    struct Params {
        BoolParam automatic{{.id = "auto", .name = "Auto", .defaultValue = 1}};
        FloatParam amount{
            {.id = "amount", .name = "Amount", .max = 24, .defaultValue = 12, .unit = ParamUnit::decibels}};
    };

    /// One biquad section in transposed direct form II with 64-bit states.
    struct Section {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        double s1 = 0.0, s2 = 0.0;

        double process(double x) noexcept {
            double const y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return y;
        }
        void clear() noexcept { s1 = s2 = 0.0; }
        void settle() noexcept {
            if (std::abs(s1) + std::abs(s2) < 1e-25) clear();
        }
    };

    /// A fourth-order Butterworth high-pass then low-pass: the measuring bands.
    struct Band {
        std::array<Section, 4> sections{};

        void design(double rate, double lowHz, double highHz) noexcept;
        double process(double x) noexcept {
            for (Section& s : sections) x = s.process(x);
            return x;
        }
        void clear() noexcept {
            for (Section& s : sections) s.clear();
        }
        void settle() noexcept {
            for (Section& s : sections) s.settle();
        }
    };

    Params params;

    // Control thread.
    void prepare(ProcessSpec const& spec);

    // Audio thread.
    void reset() noexcept;
    void process(ProcessContext& context) noexcept;
    void tick(bool automatic, float amount) noexcept;
    void endHissFrame() noexcept;
    void updateMeasurement() noexcept;
    void endMeasureFrame() noexcept;
    void clearHissGuard() noexcept;
    void clearMeasurement() noexcept;

    // Any thread.
    void read(std::span<float> out) const;
    float amountDb() const noexcept { return shownLift.load(std::memory_order_relaxed); }
    float measuredTrebleBalanceDb() const noexcept { return shownBalance.load(std::memory_order_relaxed); }
    double measuredSeconds() const noexcept { return shownSeconds.load(std::memory_order_relaxed); }
    /// The lift automatic mode aims for now (audio thread or tests).
    float automaticTargetDb() const noexcept { return autoTarget; }

    /// The boost of a lift of `amountDb` at `hz`, in dB.
    static double responseDb(double amountDb, double hz) noexcept;
    /// How much a lift changes the measured treble balance, in dB.
    static double balanceChangeFor(double amountDb) noexcept;
    /// The lift (0..24 dB, in 0.5 dB steps) that makes up a treble loss of `lossDb`.
    static double amountForLoss(double lossDb) noexcept;
    /// The automatic lift for a measured balance, engaging at a 5 dB loss.
    static double amountForBalance(double balanceDb) noexcept;

private:
    static constexpr std::size_t hissFrames = 12;
    static constexpr std::size_t bins = 50;

    struct Bin {
        double low = 0.0;
        double treble = 0.0;
        std::uint32_t frames = 0;
    };

    std::uint64_t tickLength = 1;
    std::uint64_t measureLength = 1;
    std::uint64_t hissLength = 1;
    double measureSeconds = 0.0;
    float manualChangePerTick = 0.0f;
    float autoChangePerTick = 0.0f;
    float peakDecay = 0.0f;
    float gateOpen = 0.0f;
    float gateClose = 0.0f;
    Section correction;
    bool active = false;
    bool autoWasOn = false;
    std::uint64_t tickCountdown = 0;
    float liftDb = 0.0f;
    double boost = 0.0;
    double boostEnd = 0.0;
    double boostStep = 0.0;
    // Hiss guard.
    std::array<double, hissFrames> hissRing{};
    std::size_t hissFilled = 0;
    std::size_t hissWrite = 0;
    double hissSum = 0.0;
    std::uint64_t hissCount = 0;
    double hissFloor = 0.0;
    float gateOffset = 0.0f;
    float gateScale = 0.0f;
    float peak = 0.0f;
    float gate = 1.0f;
    // Measurement.
    Band lowBand;
    Band trebleBand;
    std::array<Bin, bins> histogram{};
    double frameInput = 0.0;
    double frameLow = 0.0;
    double frameTreble = 0.0;
    float framePeak = 0.0f;
    std::uint64_t frameCount = 0;
    std::uint32_t framesUntilUpdate = 10;
    // Results.
    float balanceDb = -13.0f;
    double playedSeconds = 0.0;
    float autoTarget = 0.0f;
    bool engaged = false;
    std::atomic<float> shownLift{0.0f};
    std::atomic<float> shownBalance{-13.0f};
    std::atomic<double> shownSeconds{0.0};
};

}  // namespace kv::modules

#pragma once

#include <array>
#include <span>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/dsp/Biquad.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/dynamics/HeldReduction.h"

namespace kv::modules {

/// "core.dynamics.compressor": a stereo feed-forward compressor. A peak detector (through
/// an optional side-chain high-pass, so that low notes do not pump the gain) drives a
/// soft-knee gain computer; the gain change is smoothed with separate attack and release
/// times, make-up gain is added and one gain is applied to both channels. The framework
/// adds "mix", which makes parallel compression possible.
///
/// Threads: prepare on the control thread; process and reset on the thread that runs the
/// graph; read on the control thread while process may run. The deepest gain reduction
/// since the last reading is the one value both sides touch: the audio thread lowers it
/// once per block, the reader takes it with a single exchange against 0.
class Compressor {
public:
    static constexpr std::string_view tags[] = {"compressor", "dynamics", "sustain"};
    static constexpr ReadingSpec readingSpecs[] = {dynamics::reductionReading};
    static ModuleInfo const info;

    struct Params {
        FloatParam threshold{{.id = "threshold",
                              .name = "Threshold",
                              .min = -60,
                              .max = 0,
                              .defaultValue = -20,
                              .unit = ParamUnit::decibels}};
        FloatParam ratio{{.id = "ratio",
                          .name = "Ratio",
                          .min = 1,
                          .max = 20,
                          .mapping = ParamMapping::logarithmic,
                          .defaultValue = 4,
                          .unit = ParamUnit::ratio}};
        FloatParam attack{{.id = "attack",
                           .name = "Attack",
                           .min = 0.1f,
                           .max = 100,
                           .mapping = ParamMapping::logarithmic,
                           .defaultValue = 10,
                           .unit = ParamUnit::milliseconds}};
        FloatParam release{{.id = "release",
                            .name = "Release",
                            .min = 10,
                            .max = 1000,
                            .mapping = ParamMapping::logarithmic,
                            .defaultValue = 120,
                            .unit = ParamUnit::milliseconds}};
        FloatParam knee{{.id = "knee",
                         .name = "Knee",
                         .min = 0,
                         .max = 12,
                         .defaultValue = 6,
                         .unit = ParamUnit::decibels}};
        FloatParam makeup{{.id = "makeup",
                           .name = "Makeup",
                           .min = 0,
                           .max = 24,
                           .defaultValue = 0,
                           .unit = ParamUnit::decibels,
                           .smoothingSeconds = 0.02}};
        FloatParam sidechain{{.id = "sidechain",
                              .name = "Sidechain HPF",
                              .min = 20,
                              .max = 500,
                              .mapping = ParamMapping::logarithmic,
                              .defaultValue = 20,
                              .unit = ParamUnit::hertz}};
    };
    Params params;

    /// The static gain change in dB (0 or less) for a detector level in dB: no change
    /// below the knee, a quadratic blend across it and (1/ratio − 1) dB per dB above it.
    /// Ratios below 1 count as 1; a knee of 0 is hard.
    static float gainComputer(float levelDb, float thresholdDb, float ratio, float kneeDb) noexcept;

    // Control thread.
    void prepare(ProcessSpec const& spec);
    /// Writes the deepest gain reduction (dB, 0 or less) since the last call and clears it.
    void read(std::span<float> out) const;

    // Audio thread: no allocation, locks or waits.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    double sampleRate = 48000.0;
    std::array<dsp::Biquad, 2> detectorFilters;  ///< side-chain high-pass per channel
    float envelope = 0.0f;                       ///< linear peak
    float envelopeFall = 0.0f;                   ///< per-frame factor of the 20 ms fall
    float gainChangeDb = 0.0f;                   ///< smoothed, never above 0
    mutable dynamics::HeldReduction heldReduction;
};

}  // namespace kv::modules

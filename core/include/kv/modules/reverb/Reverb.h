#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/dsp/DelayLine.h"
#include "kv/dsp/OnePole.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/MixParam.h"
#include "kv/modules/pitch/PitchVoice.h"
#include "kv/modules/reverb/Fdn.h"
#include "kv/modules/reverb/Plate.h"
#include "kv/modules/reverb/Spring.h"

namespace kv::modules {

/// The reverb: the input summed to mono, cut below Low Cut, pre-delayed and fed to a room,
/// hall, plate or spring tank; a shimmer loop shifts the tank's output an octave up and
/// feeds it back, so the shimmer climbs in octaves. Type changes fade the old tank out
/// and a cleared new one in over 20 ms each. Mixes dry and wet itself; rings on after
/// bypass for `tailSeconds`.
/// prepare: control thread; process, reset and tailSeconds: audio thread.
class Reverb {
public:
    static std::array<std::string_view, 4> const tags;
    static std::array<std::string_view, 4> const types;
    /// Per type, so that the four tanks sound about equally loud at the same Mix.
    static constexpr std::array<float, 4> wetTrim{1.15f, 1.36f, 0.73f, 1.06f};
    static ModuleInfo const info;

    struct Params {
        ChoiceParam type{{.id = "type", .name = "Type", .defaultValue = 1.0f, .choices = types}};
        FloatParam decay{{.id = "decay",
                          .name = "Decay",
                          .min = 0.2f,
                          .max = 10.0f,
                          .mapping = ParamMapping::logarithmic,
                          .defaultValue = 1.8f,
                          .unit = ParamUnit::seconds}};
        FloatParam predelay{{.id = "predelay",
                             .name = "Pre-delay",
                             .max = 200.0f,
                             .defaultValue = 10.0f,
                             .unit = ParamUnit::milliseconds,
                             .smoothingSeconds = 0.1}};
        FloatParam tone{{.id = "tone",
                         .name = "Tone",
                         .min = 1500.0f,
                         .max = 16000.0f,
                         .mapping = ParamMapping::logarithmic,
                         .defaultValue = 6000.0f,
                         .unit = ParamUnit::hertz}};
        FloatParam modulation{
            {.id = "modulation", .name = "Modulation", .defaultValue = 0.3f, .unit = ParamUnit::percent}};
        FloatParam lowCut{{.id = "lowCut",
                           .name = "Low Cut",
                           .min = 20.0f,
                           .max = 500.0f,
                           .mapping = ParamMapping::logarithmic,
                           .defaultValue = 100.0f,
                           .unit = ParamUnit::hertz}};
        FloatParam mix{mixParamSpec(0.3f)};
        FloatParam shimmer{
            {.id = "shimmer", .name = "Shimmer", .unit = ParamUnit::percent, .smoothingSeconds = 0.02}};
    };
    Params params;

    void prepare(ProcessSpec const& spec);  // allocates the four tanks, the pre-delay and the shimmer voice

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;
    /// (Shimmer + 1) × Decay × 1.5 + Pre-delay, from the set values.
    double tailSeconds() const noexcept;

    void resetTank(int type) noexcept;
    void runTank(int type, float in, float& left, float& right) noexcept;

private:
    double sampleRate = 48000.0;
    dsp::DelayLine preDelay;
    dsp::OnePole lowCutFilter;  ///< its low-pass, subtracted
    reverb::Fdn room, hall;
    reverb::Plate plate;
    reverb::Spring spring;
    pitch::PitchVoice shimmerVoice;
    dsp::OnePole shimmerHigh;  ///< 7 kHz low-pass
    dsp::OnePole shimmerLow;   ///< 350 Hz, subtracted
    float lastShimmer = 0.0f;
    int currentType = 1;
    float fadeGain = 1.0f;
    float fadeStep = 0.0f;
};

}  // namespace kv::modules

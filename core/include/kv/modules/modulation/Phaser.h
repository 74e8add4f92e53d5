#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/MixParam.h"
#include "kv/modules/modulation/LfoParams.h"
#include "kv/modules/modulation/SyncedLfo.h"
#include "kv/modules/modulation/TempoSync.h"

namespace kv::modules {

/// A phaser: 2 to 8 first-order allpass stages whose common corner a sine sweeps around
/// Centre, with feedback from the chain's end to its start; a change of stage count
/// crossfades between the two taps over 20 ms. Fixed arrays only: nothing is allocated.
/// prepare: control thread; process, reset: audio thread.
class Phaser {
public:
    static std::array<std::string_view, 3> const tags;
    static std::array<std::string_view, 4> const stageChoices;
    static ModuleInfo const info;

    struct Params {
        FloatParam rate{modulation::rateParamSpec(0.03f, 8.0f, 0.5f)};
        FloatParam depth{modulation::depthParamSpec(0.7f)};
        FloatParam centre{{.id = "centre",
                           .name = "Centre",
                           .min = 200.0f,
                           .max = 3000.0f,
                           .mapping = ParamMapping::logarithmic,
                           .defaultValue = 800.0f,
                           .unit = ParamUnit::hertz,
                           .smoothingSeconds = 0.05}};
        FloatParam feedback{{.id = "feedback",
                             .name = "Feedback",
                             .max = 0.9f,
                             .defaultValue = 0.3f,
                             .unit = ParamUnit::percent,
                             .smoothingSeconds = 0.02}};
        ChoiceParam stages{{.id = "stages", .name = "Stages", .defaultValue = 1.0f, .choices = stageChoices}};
        FloatParam mix{mixParamSpec(0.5f)};
        FloatParam spread{modulation::spreadParamSpec(0.25f)};
        ChoiceParam sync{modulation::syncParamSpec};
    };
    Params params;

    void prepare(ProcessSpec const& spec);

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    static constexpr std::uint64_t maxStages = 8;
    void takeStageCount() noexcept;

    double sampleRate = 48000.0;
    modulation::SyncedLfo lfo;
    std::array<std::array<float, maxStages>, 2> stageStates{};
    std::array<float, 2> lastWet{};
    std::uint64_t stagesInUse = 4;
    std::uint64_t stagesBefore = 4;
    float fadeValue = 1.0f, fadeTarget = 1.0f, fadeStep = 0.0f;
    std::uint64_t fadeRemaining = 0;
    std::uint64_t fadeLength = 0;
    bool started = false;
};

}  // namespace kv::modules

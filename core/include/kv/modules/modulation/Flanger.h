#pragma once

#include <array>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/MixParam.h"
#include "kv/modules/modulation/LfoParams.h"
#include "kv/modules/modulation/SweptLines.h"
#include "kv/modules/modulation/TempoSync.h"

namespace kv::modules {

/// A flanger: a very short delayed copy, swept by a triangle in equal steps per octave
/// around Manual, with feedback through tanh so that the loop stays bounded at any
/// setting. Mixes dry and wet itself. prepare: control thread; process, reset: audio thread.
class Flanger {
public:
    static std::array<std::string_view, 3> const tags;
    static ModuleInfo const info;

    struct Params {
        FloatParam rate{modulation::rateParamSpec(0.03f, 5.0f, 0.25f)};
        FloatParam depth{modulation::depthParamSpec(0.7f)};
        FloatParam manual{{.id = "manual",
                           .name = "Manual",
                           .min = 0.3f,
                           .max = 5.0f,
                           .mapping = ParamMapping::logarithmic,
                           .defaultValue = 1.5f,
                           .unit = ParamUnit::milliseconds,
                           .smoothingSeconds = 0.05}};
        FloatParam feedback{{.id = "feedback",
                             .name = "Feedback",
                             .min = -0.95f,
                             .max = 0.95f,
                             .defaultValue = 0.5f,
                             .unit = ParamUnit::percent,
                             .smoothingSeconds = 0.02}};
        FloatParam mix{mixParamSpec(0.5f)};
        FloatParam spread{modulation::spreadParamSpec(0.25f)};
        ChoiceParam sync{modulation::syncParamSpec};
    };
    Params params;

    void prepare(ProcessSpec const& spec);  // allocates the two 20 ms lines

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    modulation::SweptLines swept;
    std::array<float, 2> lastWet{};  ///< per channel; feeds back
};

}  // namespace kv::modules

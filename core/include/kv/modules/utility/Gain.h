#pragma once

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/PolarityRamp.h"

namespace kv::modules {

/// Turns the signal up or down (−48..+24 dB, smoothed over 20 ms) and can flip its
/// polarity with a 5 ms crossfade. prepare: control thread; process and reset: audio thread.
class Gain {
public:
    static ModuleInfo const info;

    struct Params {
        FloatParam gain{{.id = "gain",
                         .name = "Gain",
                         .min = -48,
                         .max = 24,
                         .unit = ParamUnit::decibels,
                         .smoothingSeconds = 0.02}};
        BoolParam invert{{.id = "invert", .name = "Invert"}};
    };

    Params params;

    void prepare(ProcessSpec const& spec);
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    PolarityRamp polarity;
};

}  // namespace kv::modules

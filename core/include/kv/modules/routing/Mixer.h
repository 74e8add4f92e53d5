#pragma once

#include <cstdint>
#include <vector>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/PolarityRamp.h"

namespace kv::modules {

/// Joins two stereo paths (input port A in channels 0–1, port B in 2–3) into one, each
/// with a level, balance, polarity and an aligning delay of up to 30 ms.
/// prepare: control thread; process and reset: audio thread.
class Mixer {
public:
    static ModuleInfo const info;

    struct Params {
        FloatParam levelA{{.id = "levelA",
                           .name = "A Level",
                           .min = -60,
                           .max = 12,
                           .unit = ParamUnit::decibels,
                           .smoothingSeconds = 0.02}};
        FloatParam panA{{.id = "panA",
                         .name = "A Balance",
                         .min = -1,
                         .max = 1,
                         .smoothingSeconds = 0.02,
                         .decimals = 2}};
        BoolParam invertA{{.id = "invertA", .name = "A Invert"}};
        FloatParam delayA{{.id = "delayA",
                           .name = "A Delay",
                           .max = 30,
                           .unit = ParamUnit::milliseconds,
                           .smoothingSeconds = 0.05,
                           .decimals = 2}};
        FloatParam levelB{{.id = "levelB",
                           .name = "B Level",
                           .min = -60,
                           .max = 12,
                           .unit = ParamUnit::decibels,
                           .smoothingSeconds = 0.02}};
        FloatParam panB{{.id = "panB",
                         .name = "B Balance",
                         .min = -1,
                         .max = 1,
                         .smoothingSeconds = 0.02,
                         .decimals = 2}};
        BoolParam invertB{{.id = "invertB", .name = "B Invert"}};
        FloatParam delayB{{.id = "delayB",
                           .name = "B Delay",
                           .max = 30,
                           .unit = ParamUnit::milliseconds,
                           .smoothingSeconds = 0.05,
                           .decimals = 2}};
    };

    /// One branch's four parameters.
    struct Controls {
        FloatParam& level;
        FloatParam& balance;
        BoolParam& invert;
        FloatParam& delay;
    };

    /// A delay line long enough for 30 ms, read with linear interpolation.
    struct DelayLane {
        std::vector<float> buffer;
        std::uint64_t mask = 0;
        std::uint64_t write = 0;    ///< index of the newest sample
        std::uint64_t longest = 0;  ///< the longest delay in samples
    };

    struct Branch {
        PolarityRamp polarity;
        DelayLane left;
        DelayLane right;
    };

    Params params;

    void prepare(ProcessSpec const& spec);
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    void mixBranch(Branch& branch, Controls controls, ConstAudioBlock input, std::uint64_t firstChannel,
                   std::uint64_t channels, AudioBlock output, bool add) noexcept;

    double sampleRate = 48000.0;
    Branch branchA;
    Branch branchB;
};

}  // namespace kv::modules

#pragma once

#include <array>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/modulation/LfoParams.h"
#include "kv/modules/modulation/SweptLines.h"
#include "kv/modules/modulation/TempoSync.h"

namespace kv::modules {

/// A vibrato: the signal read through a delay of 1 sample to 1 sample + 4 ms that a sine
/// sweeps. Fully wet; the framework's mix blends in the dry signal.
/// prepare: control thread; process, reset: audio thread.
class Vibrato {
public:
    static std::array<std::string_view, 3> const tags;
    static ModuleInfo const info;

    struct Params {
        FloatParam rate{modulation::rateParamSpec(0.5f, 12.0f, 5.0f)};
        FloatParam depth{modulation::depthParamSpec(0.4f)};
        FloatParam spread{modulation::spreadParamSpec(0.0f)};
        ChoiceParam sync{modulation::syncParamSpec};
    };
    Params params;

    void prepare(ProcessSpec const& spec);  // allocates the two 4 ms lines

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    modulation::SweptLines swept;
};

}  // namespace kv::modules

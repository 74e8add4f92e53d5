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

/// A chorus: each channel mixed with a copy whose delay a sine sweeps around 12 ms; the
/// right channel's sweep leads the left's by up to half a cycle. Mixes dry and wet itself.
/// prepare: control thread; process, reset: audio thread.
class Chorus {
public:
    static std::array<std::string_view, 3> const tags;
    static ModuleInfo const info;

    struct Params {
        FloatParam rate{modulation::rateParamSpec(0.05f, 8.0f, 0.8f)};
        FloatParam depth{modulation::depthParamSpec(0.5f)};
        FloatParam mix{mixParamSpec(0.5f)};
        FloatParam spread{modulation::spreadParamSpec(0.5f)};
        ChoiceParam sync{modulation::syncParamSpec};
    };
    Params params;

    void prepare(ProcessSpec const& spec);  // allocates the two 17 ms lines

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    modulation::SweptLines swept;
};

}  // namespace kv::modules

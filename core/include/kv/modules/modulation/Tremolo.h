#pragma once

#include <array>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/modulation/LfoParams.h"
#include "kv/modules/modulation/SyncedLfo.h"
#include "kv/modules/modulation/TempoSync.h"

namespace kv::modules {

/// A tremolo: the level pulsed by a sine, triangle or rounded square LFO between 1 and
/// 1 − Depth; with Stereo up the further channels' LFO is offset, up to opposite phase
/// (an auto-pan). No buffers. prepare: control thread; process, reset: audio thread.
class Tremolo {
public:
    static std::array<std::string_view, 3> const tags;
    static std::array<std::string_view, 3> const waves;
    static ModuleInfo const info;

    struct Params {
        FloatParam rate{modulation::rateParamSpec(0.5f, 15.0f, 5.0f)};
        FloatParam depth{modulation::depthParamSpec(0.6f)};
        ChoiceParam wave{{.id = "wave", .name = "Wave", .choices = waves}};
        FloatParam spread{modulation::spreadParamSpec(0.0f)};
        ChoiceParam sync{modulation::syncParamSpec};
    };
    Params params;

    void prepare(ProcessSpec const& spec);

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    double sampleRate = 48000.0;
    modulation::SyncedLfo lfo;
};

}  // namespace kv::modules

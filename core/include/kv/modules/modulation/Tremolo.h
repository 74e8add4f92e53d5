#pragma once

#include <array>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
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
        FloatParam rate{{.id = "rate",
                         .name = "Rate",
                         .min = 0.5f,
                         .max = 15.0f,
                         .mapping = ParamMapping::logarithmic,
                         .defaultValue = 5.0f,
                         .unit = ParamUnit::hertz,
                         .flags = {.tempoSyncable = true}}};
        FloatParam depth{{.id = "depth",
                          .name = "Depth",
                          .defaultValue = 0.6f,
                          .unit = ParamUnit::percent,
                          .smoothingSeconds = 0.02}};
        ChoiceParam wave{{.id = "wave", .name = "Wave", .choices = waves}};
        FloatParam spread{
            {.id = "spread", .name = "Stereo", .unit = ParamUnit::percent, .smoothingSeconds = 0.05}};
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

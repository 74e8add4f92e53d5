#pragma once

#include <array>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/dsp/DelayLine.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/modulation/SyncedLfo.h"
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
        FloatParam rate{{.id = "rate",
                         .name = "Rate",
                         .min = 0.05f,
                         .max = 8.0f,
                         .mapping = ParamMapping::logarithmic,
                         .defaultValue = 0.8f,
                         .unit = ParamUnit::hertz,
                         .flags = {.tempoSyncable = true}}};
        FloatParam depth{{.id = "depth",
                          .name = "Depth",
                          .defaultValue = 0.5f,
                          .unit = ParamUnit::percent,
                          .smoothingSeconds = 0.02}};
        FloatParam mix{{.id = "mix",
                        .name = "Mix",
                        .defaultValue = 0.5f,
                        .unit = ParamUnit::percent,
                        .smoothingSeconds = 0.02}};
        FloatParam spread{{.id = "spread",
                           .name = "Stereo",
                           .defaultValue = 0.5f,
                           .unit = ParamUnit::percent,
                           .smoothingSeconds = 0.05}};
        ChoiceParam sync{modulation::syncParamSpec};
    };
    Params params;

    void prepare(ProcessSpec const& spec);  // allocates the two 17 ms lines

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    double sampleRate = 48000.0;
    modulation::SyncedLfo lfo;
    std::array<dsp::DelayLine, 2> lines;
};

}  // namespace kv::modules

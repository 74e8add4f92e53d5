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

/// A vibrato: the signal read through a delay of 1 sample to 1 sample + 4 ms that a sine
/// sweeps. Fully wet; the framework's mix blends in the dry signal.
/// prepare: control thread; process, reset: audio thread.
class Vibrato {
public:
    static std::array<std::string_view, 3> const tags;
    static ModuleInfo const info;

    struct Params {
        FloatParam rate{{.id = "rate",
                         .name = "Rate",
                         .min = 0.5f,
                         .max = 12.0f,
                         .mapping = ParamMapping::logarithmic,
                         .defaultValue = 5.0f,
                         .unit = ParamUnit::hertz,
                         .flags = {.tempoSyncable = true}}};
        FloatParam depth{{.id = "depth",
                          .name = "Depth",
                          .defaultValue = 0.4f,
                          .unit = ParamUnit::percent,
                          .smoothingSeconds = 0.02}};
        FloatParam spread{
            {.id = "spread", .name = "Stereo", .unit = ParamUnit::percent, .smoothingSeconds = 0.05}};
        ChoiceParam sync{modulation::syncParamSpec};
    };
    Params params;

    void prepare(ProcessSpec const& spec);  // allocates the two 4 ms lines

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    double sampleRate = 48000.0;
    modulation::SyncedLfo lfo;
    std::array<dsp::DelayLine, 2> lines;
};

}  // namespace kv::modules

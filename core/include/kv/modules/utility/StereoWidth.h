#pragma once

#include "kv/base/ProcessSpec.h"
#include "kv/dsp/Biquad.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// Narrows or widens a stereo signal by scaling its side (L − R) signal, optionally
/// keeping the low end mono with a fourth-order high-pass on the side signal.
/// prepare: control thread; process and reset: audio thread.
class StereoWidth {
public:
    static ModuleInfo const info;

    struct Params {
        FloatParam width{{.id = "width",
                          .name = "Width",
                          .max = 2,
                          .defaultValue = 1,
                          .unit = ParamUnit::percent,
                          .smoothingSeconds = 0.02}};
        FloatParam monoBass{{.id = "monoBass",
                             .name = "Mono Bass",
                             .min = 20,
                             .max = 400,
                             .mapping = ParamMapping::logarithmic,
                             .defaultValue = 20,
                             .unit = ParamUnit::hertz}};
    };

    Params params;

    void prepare(ProcessSpec const& spec);
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    double sampleRate = 48000.0;
    dsp::Biquad sideLow;   ///< Q 0.5411961
    dsp::Biquad sideHigh;  ///< Q 1.30656296
};

}  // namespace kv::modules

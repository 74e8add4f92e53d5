#pragma once

#include "kv/module/ParamSpec.h"

namespace kv::modules::modulation {

/// The LFO rate of a modulation module, in hertz on a logarithmic knob; the "sync"
/// parameter can stand in for it.
constexpr ParamSpec rateParamSpec(float minHz, float maxHz, float defaultHz) noexcept {
    return ParamSpec{.id = "rate",
                     .name = "Rate",
                     .min = minHz,
                     .max = maxHz,
                     .mapping = ParamMapping::logarithmic,
                     .defaultValue = defaultHz,
                     .unit = ParamUnit::hertz,
                     .flags = {.tempoSyncable = true}};
}

/// How far the LFO sweeps, 0 to 1, smoothed over 20 ms.
constexpr ParamSpec depthParamSpec(float defaultValue) noexcept {
    return ParamSpec{.id = "depth",
                     .name = "Depth",
                     .defaultValue = defaultValue,
                     .unit = ParamUnit::percent,
                     .smoothingSeconds = 0.02};
}

/// "Stereo": how far the right channel's LFO is offset, up to half a cycle; 50 ms smoothing.
constexpr ParamSpec spreadParamSpec(float defaultValue) noexcept {
    return ParamSpec{.id = "spread",
                     .name = "Stereo",
                     .defaultValue = defaultValue,
                     .unit = ParamUnit::percent,
                     .smoothingSeconds = 0.05};
}

}  // namespace kv::modules::modulation

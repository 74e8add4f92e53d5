#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "kv/dsp/DelayLine.h"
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

/// Control thread: prepares a left and right line for a delay swept up to `seconds`, plus
/// the four samples the cubic read's taps reach past it.
inline void prepareSweptLines(std::array<dsp::DelayLine, 2>& lines, double seconds, double sampleRate) {
    auto const longest = static_cast<std::uint64_t>(std::max(0.0, std::trunc(seconds * sampleRate))) + 4;
    for (dsp::DelayLine& line : lines) line.prepare(longest);
}

}  // namespace kv::modules::modulation

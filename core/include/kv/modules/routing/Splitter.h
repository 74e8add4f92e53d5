#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/dsp/Biquad.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// Sends a stereo input down two paths (output port A in channels 0–1, port B in 2–3):
/// both, either, split by a Linkwitz-Riley crossover (lows to A), or left to A and right
/// to B. Mode changes crossfade over 20 ms; crossover moves glide over 5 ms.
/// prepare: control thread; process and reset: audio thread.
class Splitter {
public:
    static constexpr std::array<std::string_view, 5> modes{"Both", "A only", "B only", "Crossover",
                                                           "Left / Right"};
    static ModuleInfo const info;

    struct Params {
        ChoiceParam mode{{.id = "mode", .name = "Mode", .choices = modes}};
        FloatParam frequency{{.id = "frequency",
                              .name = "Crossover",
                              .min = 60,
                              .max = 8000,
                              .mapping = ParamMapping::logarithmic,
                              .defaultValue = 700,
                              .unit = ParamUnit::hertz}};
    };

    Params params;

    void prepare(ProcessSpec const& spec);
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

private:
    /// New crossover coefficients for "frequency"; with `glide` they glide over 5 ms.
    void design(bool glide) noexcept;
    std::int64_t modeIndex() const noexcept;

    double sampleRate = 48000.0;
    // Left: two low-pass then two high-pass; then the same four for the right.
    std::array<dsp::Biquad, 8> filters{};
    float designedFrequency = 0.0f;
    std::int64_t mode = 0;
    std::int64_t previousMode = 0;
    std::uint64_t fadeLength = 1;
    std::uint64_t fadeLeft = 0;
};

}  // namespace kv::modules

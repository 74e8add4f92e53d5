#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/dsp/DelayLine.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/MixParam.h"
#include "kv/modules/pitch/PitchVoice.h"

namespace kv::modules {

/// The pitch shifter: up to two octaves either way plus a fine detune, one pitch voice per
/// channel, a glide between Shift settings, a Wide switch that mirrors the detune on the
/// right, and its own Mix against a dry signal delayed to match the voice.
/// prepare: control thread; process, reset: audio thread.
class PitchShifter {
public:
    static std::array<std::string_view, 5> const tags;
    static ModuleInfo const info;

    struct Params {
        FloatParam shift{{.id = "shift",
                          .name = "Shift",
                          .min = -24.0f,
                          .max = 24.0f,
                          .step = 1.0f,
                          .defaultValue = 7.0f,
                          .unit = ParamUnit::semitones,
                          .decimals = 0}};
        FloatParam fine{{.id = "fine",
                         .name = "Fine",
                         .min = -50.0f,
                         .max = 50.0f,
                         .unit = ParamUnit::cents,
                         .smoothingSeconds = 0.02}};
        FloatParam mix{mixParamSpec(0.5f)};
        FloatParam glide{{.id = "glide", .name = "Glide", .max = 1000.0f, .unit = ParamUnit::milliseconds}};
        BoolParam wide{{.id = "wide", .name = "Wide"}};
    };
    Params params;

    void prepare(ProcessSpec const& spec);  // allocates the voices and the dry lines

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

    /// The voice's resting delay, which the dry signal is delayed by too.
    std::uint64_t latencySamples() const noexcept { return voices[0].homeDelaySamples(); }

    /// The glided shift in semitones now; for tests and meters.
    double glidedSemitones() const noexcept { return semitones; }

private:
    double sampleRate = 48000.0;
    std::array<pitch::PitchVoice, 2> voices;
    std::array<dsp::DelayLine, 2> dryLines;
    double semitones = 7.0;
    float wide = 0.0f;
};

}  // namespace kv::modules

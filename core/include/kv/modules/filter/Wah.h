#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "kv/base/ProcessSpec.h"
#include "kv/dsp/DcBlocker.h"
#include "kv/dsp/OnePole.h"
#include "kv/dsp/Svf.h"
#include "kv/module/LinearRamp.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// A wah pedal: a resonant peak swept from heel to toe by the Pedal knob, by a MIDI
/// expression pedal, or (Auto) by the playing level on top of the Pedal position; then a
/// gentle asymmetric soft limiter, a DC blocker and a level.
/// prepare: control thread; process, reset: audio thread; read: control thread while
/// process runs (the position crosses as one atomic float).
class Wah {
public:
    static std::array<std::string_view, 3> const tags;
    static std::array<std::string_view, 2> const modes;
    static std::array<std::string_view, 2> const voices;
    static std::array<std::string_view, 5> const controllers;
    static std::array<ReadingSpec, 1> const readingSpecs;
    static ModuleInfo const info;

    struct Params {
        FloatParam position{
            {.id = "position", .name = "Pedal", .defaultValue = 0.5f, .unit = ParamUnit::percent}};
        ChoiceParam mode{{.id = "mode", .name = "Mode", .choices = modes}};
        FloatParam sensitivity{{.id = "sensitivity",
                                .name = "Sensitivity",
                                .defaultValue = 0.5f,
                                .unit = ParamUnit::percent,
                                .smoothingSeconds = 0.02}};
        FloatParam decay{{.id = "decay",
                          .name = "Decay",
                          .min = 30.0f,
                          .max = 1000.0f,
                          .mapping = ParamMapping::logarithmic,
                          .defaultValue = 150.0f,
                          .unit = ParamUnit::milliseconds}};
        FloatParam resonance{{.id = "resonance",
                              .name = "Resonance",
                              .defaultValue = 0.5f,
                              .unit = ParamUnit::percent,
                              .smoothingSeconds = 0.02}};
        ChoiceParam voice{{.id = "voice", .name = "Voice", .choices = voices}};
        FloatParam level{{.id = "level",
                          .name = "Level",
                          .min = -12.0f,
                          .max = 12.0f,
                          .unit = ParamUnit::decibels,
                          .smoothingSeconds = 0.05,
                          .decimals = 1}};
        ChoiceParam controller{
            {.id = "controller", .name = "Pedal CC", .defaultValue = 1.0f, .choices = controllers}};
    };
    Params params;

    /// A two-stage smoother: two one-pole stages in series, landing exactly on the target.
    struct Glide {
        float coefficient = 1.0f, first = 0.0f, second = 0.0f;
        void prepare(double seconds, double sampleRate) noexcept;
        float next(float target) noexcept;
    };

    void prepare(ProcessSpec const& spec);

    // Audio thread.
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

    /// The filter for a pedal position (0 heel .. 1 toe), a resonance (0..1) and a voice
    /// blend (0 Vintage .. 1 Wide): a band-pass peak over a little low-pass whose centre
    /// gain is 3.43 at any Q. Any thread.
    dsp::SvfCoefficients tune(double position, double resonance, double voice) const noexcept;

    // Control thread, while process may run: the last frame's pedal position, 0 to 1.
    void read(std::span<float> out) const;

private:
    double sampleRate = 48000.0;
    std::array<dsp::OnePole, 2> lowCuts;
    std::array<dsp::Svf, 2> filters;
    std::array<dsp::DcBlocker, 2> dcBlockers;
    float lastPosition = 0.5f;  ///< the Pedal value last seen
    float midiPedal = 0.0f;
    bool midiHasPedal = false;
    float attackCoefficient = 0.0f, releaseCoefficient = 0.0f, envelope = 0.0f;
    Glide pedalGlide, envelopeGlide;
    LinearRamp resonanceRamp, voiceRamp, modeRamp;
    bool autoActive = false;
    float tunedPosition = -1.0f, tunedResonance = -1.0f, tunedVoice = -1.0f;
    float lastLevelDb = 0.0f, levelGain = 1.0f;
    std::atomic<float> reading{0.5f};
};

}  // namespace kv::modules

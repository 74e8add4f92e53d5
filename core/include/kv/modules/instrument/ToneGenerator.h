#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kv/base/MidiEvent.h"
#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/instrument/NoteDispatch.h"
#include "kv/modules/instrument/SustainPedal.h"

namespace kv::modules {

/// One plain tone per MIDI note, eight voices: for checking that MIDI reaches a rig and
/// for hearing a rig without a guitar. Linear attack, exponential release, pitch bend and
/// the sustain pedal; mono output copied to any further channels.
/// prepare: control thread; process and reset: audio thread.
class ToneGenerator {
public:
    static constexpr std::array<std::string_view, 3> tags{"midi", "synth", "test"};
    static constexpr std::array<std::string_view, 3> waves{"Sine", "Triangle", "Round square"};
    static ModuleInfo const info;
    static constexpr std::size_t voiceCount = 8;

    struct Params {
        ChoiceParam wave{{.id = "wave", .name = "Wave", .choices = waves}};
        FloatParam level{{.id = "level",
                          .name = "Level",
                          .min = -36,
                          .max = 0,
                          .defaultValue = -12,
                          .unit = ParamUnit::decibels,
                          .smoothingSeconds = 0.02}};
        FloatParam attack{{.id = "attack",
                           .name = "Attack",
                           .min = 1,
                           .max = 500,
                           .mapping = ParamMapping::logarithmic,
                           .defaultValue = 5,
                           .unit = ParamUnit::milliseconds}};
        FloatParam release{{.id = "release",
                            .name = "Release",
                            .min = 5,
                            .max = 2000,
                            .mapping = ParamMapping::logarithmic,
                            .defaultValue = 250,
                            .unit = ParamUnit::milliseconds}};
        IntParam bendRange{{.id = "bendRange",
                            .name = "Bend range",
                            .max = 12,
                            .defaultValue = 2,
                            .unit = ParamUnit::semitones}};
    };

    /// `fading`: choked, falling linearly to silence over 5 ms.
    enum class Stage : std::uint8_t { idle = 0, attack = 1, sustain = 2, release = 3, fading = 4 };

    struct Voice {
        Stage stage = Stage::idle;
        std::int32_t note = -1;
        float gain = 0.0f;
        float level = 0.0f;
        float fadeStep = 0.0f;  ///< the level a frame loses while fading
        double phase = 0.0;
        std::uint64_t stamp = 0;
        NoteHold hold{};
    };

    Params params;

    void prepare(ProcessSpec const& spec);
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;
    /// Voices not idle.
    std::size_t soundingVoices() const noexcept;
    /// The voices as they stand, for inspection. Same thread rule.
    std::array<Voice, voiceCount> const& voices() const noexcept { return voiceStates; }

private:
    friend struct NoteDispatch;
    void handle(MidiEvent const& event) noexcept { NoteDispatch::dispatch(event, pedal, *this); }
    // Note actions, called from NoteDispatch.
    void start(std::int32_t note, std::int32_t velocity) noexcept;
    void stop(std::int32_t note) noexcept;
    void chokeNote(std::int32_t note) noexcept;
    void pedalUp() noexcept;
    void endNotes() noexcept;
    void silence() noexcept;
    void bendTo(float position) noexcept;

    double sampleRate = 48000.0;
    std::array<Voice, voiceCount> voiceStates{};
    std::uint64_t started = 0;
    SustainPedal pedal;
    float bend = 0.0f;
};

}  // namespace kv::modules

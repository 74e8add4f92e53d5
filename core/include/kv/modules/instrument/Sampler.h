#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "kv/base/MidiEvent.h"
#include "kv/base/ProcessSpec.h"
#include "kv/module/AssetContext.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/instrument/Instrument.h"
#include "kv/modules/instrument/NoteDispatch.h"
#include "kv/modules/instrument/SustainPedal.h"

namespace kv::modules {

/// Plays a sampler instrument from MIDI: up to 48 voices with velocity layers, round
/// robins, the sustain pedal, pitch bend and 5 ms chokes. No audio input; one output
/// channel, copied to any further ones.
///
/// Threads: load on the control side; prepare on the control thread; use, process and
/// reset on the audio thread, never allocating or locking. The instrument arrives through
/// the framework's asset hand-off, which keeps the one before alive until the next
/// hand-over, so a fading voice never reads a freed instrument.
class Sampler {
public:
    static constexpr std::array<std::string_view, 4> tags{"midi", "sampler", "guitar", "di"};
    static constexpr std::array<std::string_view, 1> kinds{"instrument"};
    static AssetSlot const slots[1];
    static ModuleInfo const info;
    static constexpr std::size_t voiceCount = 48;

    struct Params {
        FloatParam level{{.id = "level",
                          .name = "Level",
                          .min = -36,
                          .max = 12,
                          .unit = ParamUnit::decibels,
                          .smoothingSeconds = 0.02,
                          .decimals = 1}};
        FloatParam touch{{.id = "touch",
                          .name = "Touch",
                          .defaultValue = 0.5f,
                          .unit = ParamUnit::percent,
                          .smoothingSeconds = 0.02,
                          .decimals = 0}};
        FloatParam release{{.id = "release",
                            .name = "Release",
                            .min = 10,
                            .max = 2000,
                            .mapping = ParamMapping::logarithmic,
                            .defaultValue = 120,
                            .unit = ParamUnit::milliseconds}};
        IntParam voices{{.id = "voices", .name = "Voices", .min = 1, .max = 32, .defaultValue = 12}};
        IntParam bendRange{{.id = "bendRange",
                            .name = "Bend range",
                            .max = 12,
                            .defaultValue = 2,
                            .unit = ParamUnit::semitones}};
    };

    /// What crosses to the audio thread: a share of the decoded instrument.
    struct Loaded {
        std::shared_ptr<instrument::Instrument const> instrument;
    };

    enum class Stage : std::uint8_t { idle = 0, held = 1, released = 2, fading = 3 };

    struct Voice {
        Stage stage = Stage::idle;
        Loaded const* owner = nullptr;
        float const* data = nullptr;
        std::uint64_t length = 0;
        std::uint64_t loopStart = 0, loopEnd = 0;
        double position = 0.0;
        double step = 1.0;
        float gain = 0.0f;
        float level = 1.0f;
        float fadeStep = 0.0f;
        std::int32_t note = -1;
        std::uint64_t serial = 0;
        NoteHold hold{};
    };

    Params params;

    static std::unique_ptr<Loaded> load(AssetContext<Params> const& context);
    void use(std::uint64_t slot, Loaded* loaded) noexcept;
    void prepare(ProcessSpec const& spec);
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

    /// Voices not idle, fading ones included. Audio thread (or while it does not run).
    std::size_t soundingVoices() const noexcept;
    /// The voices as they stand, for inspection. Same thread rule.
    std::array<Voice, voiceCount> const& voiceStates() const noexcept { return voices; }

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
    void choke(Voice& voice) noexcept;
    Voice& freeVoice() noexcept;
    void render(std::span<float> out, double pitchRatio, float releaseDecay) noexcept;

    double sampleRate = 48000.0;
    float fadeRate = 1.0f / 240.0f;
    Loaded const* current = nullptr;
    std::array<Voice, voiceCount> voices{};
    std::array<std::uint32_t, 128> roundRobin{};
    std::uint64_t serial = 0;
    SustainPedal pedal;
    float bend = 0.0f;
};

}  // namespace kv::modules

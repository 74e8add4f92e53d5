/*
 * Turns MIDI events into plucked-string sound, with the state split between six strings, which
 * carry the note and its hold flags, and twelve voices, which carry the synthesis. Each event goes
 * through handle to NoteDispatch, which decodes it, updates the shared pedal and calls back one of
 * the private note actions. Strings and voices refer to each other by index, with −1 for none, so
 * a change to one side of a link has to keep the other in step. Voices must be sized by prepare
 * before audio runs.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kv/base/MidiEvent.h"
#include "kv/base/ProcessSpec.h"
#include "kv/dsp/Biquad.h"
#include "kv/dsp/DcBlocker.h"
#include "kv/dsp/PluckedString.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/instrument/NoteDispatch.h"
#include "kv/modules/instrument/SustainPedal.h"

namespace kv::modules {

/// A modelled six-string guitar played from MIDI: each note goes to the string a player
/// would fret it on and sounds on one of twelve plucked-string voices, heard through a
/// pickup filter, a body resonance and a DC blocker. Hammer-ons and slides glide the
/// sounding string. No audio input; mono output copied to any further channels.
/// prepare: control thread (sizes the voices); process and reset: audio thread.
class StringModel {
public:
    static constexpr std::array<std::string_view, 5> tags{"midi", "synth", "guitar", "di", "model"};
    // The order is shared with the rows of openStrings: entry 1, "Drop D", belongs to the row that
    // starts with 38. Add, remove or move a tuning in both tables together.
    static constexpr std::array<std::string_view, 6> tunings{"Standard",        "Drop D", "Half step down",
                                                             "Whole step down", "Drop C", "Baritone"};
    static constexpr std::array<std::string_view, 3> pickups{"Single coil", "Humbucker", "Piezo"};
    static constexpr std::array<std::string_view, 2> bodies{"Solid", "Hollow"};
    static constexpr std::array<std::string_view, 3> legatos{"Off", "Hammer-on", "Slide"};
    // Open notes as MIDI numbers, one row per tuning and one column per string, lowest first. With
    // C4 as 60, the 40 in the first row is E2. "Drop D" lowers only the first column, 40 to 38;
    // "Whole step down" takes 2 from all six, and "Baritone" takes 5, so 64 becomes 59.
    static constexpr std::array<std::array<std::int32_t, 6>, 6> openStrings{{{40, 45, 50, 55, 59, 64},
                                                                             {38, 45, 50, 55, 59, 64},
                                                                             {39, 44, 49, 54, 58, 63},
                                                                             {38, 43, 48, 53, 57, 62},
                                                                             {36, 43, 48, 53, 57, 62},
                                                                             {35, 40, 45, 50, 54, 59}}};
    static ModuleInfo const info;
    static constexpr std::size_t voiceCount = 12;

    struct Params {
        ChoiceParam tuning{{.id = "tuning", .name = "Tuning", .choices = tunings}};
        // Held as a fraction although the unit is percent: the default 0.15 stands for 15 percent.
        FloatParam pickPosition{{.id = "pickPosition",
                                 .name = "Pick position",
                                 .min = 0.04f,
                                 .max = 0.5f,
                                 .defaultValue = 0.15f,
                                 .unit = ParamUnit::percent,
                                 .decimals = 0}};
        FloatParam pick{{.id = "pick", .name = "Pick", .defaultValue = 0.6f, .unit = ParamUnit::percent}};
        // Easily confused with the next parameter: the id "pickup" is the position, while the
        // choice displayed as "Pickup" has the id "pickupType".
        FloatParam pickup{{.id = "pickup",
                           .name = "Pickup position",
                           .min = 0.03f,
                           .max = 0.3f,
                           .defaultValue = 0.1f,
                           .unit = ParamUnit::percent,
                           .decimals = 0}};
        ChoiceParam pickupType{{.id = "pickupType", .name = "Pickup", .defaultValue = 1, .choices = pickups}};
        ChoiceParam body{{.id = "body", .name = "Body", .choices = bodies}};
        // The minimum has to stay above zero, because a logarithmic scale cannot reach it.
        FloatParam sustain{{.id = "sustain",
                            .name = "Sustain",
                            .min = 0.5f,
                            .max = 20,
                            .mapping = ParamMapping::logarithmic,
                            .defaultValue = 5,
                            .unit = ParamUnit::seconds,
                            .decimals = 1}};
        FloatParam brightness{
            {.id = "brightness", .name = "Brightness", .defaultValue = 0.5f, .unit = ParamUnit::percent}};
        FloatParam stiffness{
            {.id = "stiffness", .name = "Stiffness", .defaultValue = 0.3f, .unit = ParamUnit::percent}};
        FloatParam mute{{.id = "mute", .name = "Palm mute", .unit = ParamUnit::percent}};
        FloatParam release{{.id = "release",
                            .name = "Release",
                            .min = 10,
                            .max = 1000,
                            .mapping = ParamMapping::logarithmic,
                            .defaultValue = 80,
                            .unit = ParamUnit::milliseconds}};
        ChoiceParam legato{{.id = "legato", .name = "Legato", .choices = legatos}};
        FloatParam slideTime{{.id = "slideTime",
                              .name = "Slide time",
                              .min = 5,
                              .max = 500,
                              .mapping = ParamMapping::logarithmic,
                              .defaultValue = 80,
                              .unit = ParamUnit::milliseconds}};
        IntParam bendRange{{.id = "bendRange",
                            .name = "Bend range",
                            .max = 12,
                            .defaultValue = 2,
                            .unit = ParamUnit::semitones}};
        FloatParam level{{.id = "level",
                          .name = "Level",
                          .min = -36,
                          .max = 12,
                          .unit = ParamUnit::decibels,
                          .smoothingSeconds = 0.02,
                          .decimals = 1}};
    };

    /// A string's note, held by its key or the pedal (the NoteHold part).
    struct String : NoteHold {
        // −1 lies outside MIDI's 0..127, so an unused string never matches an incoming note.
        std::int32_t note = -1;
        std::int32_t voice = -1;
        std::uint64_t stamp = 0;
    };

    struct Voice {
        dsp::PluckedString string;
        // Starts at −1 because 0 is a valid index and could not mean "none".
        std::int32_t owner = -1;
    };

    Params params;

    void prepare(ProcessSpec const& spec);
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

    /// Active voices. Audio thread (or while it does not run).
    std::size_t soundingVoices() const noexcept;
    /// The string holding `note` while its key is down or its voice rings for it, else −1.
    std::int32_t stringOf(std::int32_t note) const noexcept;
    // Returns a reference to the live state, not a copy, so reading it while the audio thread runs
    // would be a data race.
    std::array<String, 6> const& strings() const noexcept { return stringStates; }
    std::array<Voice, voiceCount> const& voices() const noexcept { return voiceStates; }

private:
    // The note actions are private, and the dispatch template calls them by name; without this it
    // would not compile.
    friend struct NoteDispatch;
    // The pedal is updated before pedalUp is called, and only a change from down to up calls it:
    // controller values 100, 30, 20 give one call, at the 30.
    void handle(MidiEvent const& event) noexcept { NoteDispatch::dispatch(event, pedal, *this); }
    // Note actions, called from NoteDispatch.
    void start(std::int32_t note, std::int32_t velocity) noexcept;
    // Reached by a note-off and also by a note-on with velocity 0.
    void stop(std::int32_t note) noexcept;
    void chokeNote(std::int32_t note) noexcept;
    // A String is itself a NoteHold, so it can be handed straight to SustainPedal::letGo, which
    // clears the sustained flag and so answers true just once per hold.
    void pedalUp() noexcept;
    // Dispatch leaves the pedal as it was here, so a pedal still down goes on sustaining notes
    // played afterwards.
    void endNotes() noexcept;
    void silence() noexcept;
    // Data bytes 0 and 64 give (8192 − 8192) / 8192 = 0, the centre; 0 and 0 give −1; 127 and 127
    // give 8191 / 8192, just under +1.
    void bendTo(float position) noexcept;
    std::int32_t chooseString(std::int32_t note) const noexcept;
    std::int32_t freeVoice() noexcept;
    dsp::StringTone toneFor(std::int32_t string) const noexcept;
    void release(std::int32_t string) noexcept;
    double bendRatio() const noexcept;
    void updateOutputStage() noexcept;
    bool ringing(std::int32_t string) const noexcept;
    bool reaches(std::int32_t string, std::int32_t note) const noexcept;
    std::int32_t openNote(std::int32_t string) const noexcept;
    void chokeVoice(std::int32_t voice) noexcept;

    double sampleRate = 48000.0;
    std::array<String, 6> stringStates{};
    std::array<Voice, voiceCount> voiceStates{};
    std::uint64_t started = 0;
    std::int32_t lastString = -1;
    // One pedal serves all six strings; whether a note is sustained is kept per string, in its
    // NoteHold part.
    SustainPedal pedal;
    float bend = 0.0f;
    std::uint32_t plucks = 0;
    dsp::Biquad pickupFilter, bodyLow, bodyHigh;
    dsp::DcBlocker dcBlocker;
    float outputGain = 0.4f;
    // 99 is no valid index into pickups (0..2) or bodies (0..1), so neither value can be mistaken
    // for a current choice before a first design.
    long designedPickup = 99, designedBody = 99;
};

}  // namespace kv::modules

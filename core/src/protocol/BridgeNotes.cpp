/*
 * Checks two JSON requests for practice sounds, a drone and a phrase of notes, and passes them to
 * the engine's practice sources. Both take the same path: limits are checked, notes become
 * frequencies against a reference pitch, decibels become a linear gain, and the filled structure
 * is handed over in one call. A bad value refuses the whole request before the sources see any of
 * it. An empty note list is valid and goes on with a count of zero, the request to stop.
 */
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>

#include "Arguments.h"
#include "kv/base/Decimals.h"
#include "kv/dsp/NoteFrequency.h"
#include "kv/practice/Sources.h"
#include "kv/protocol/BridgeEndpoint.h"

namespace kv {

using protocol::answer;
using protocol::failure;

namespace {

/// A finite JSON number; booleans, texts and null are none.
std::optional<double> numberOf(json const& value) {
    if (!value.is_number()) return std::nullopt;
    double const number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

/// The member when it is a number within [low, high], the default when absent; none otherwise.
std::optional<double> boundedMember(json const& params, char const* key, double fallback, double low,
                                    double high) {
    auto const found = params.find(key);
    // The default stands in only for an absent member: an explicit null is found, is not a number,
    // and so gives none.
    if (found == params.end()) return fallback;
    std::optional<double> const number = numberOf(*found);
    if (!number || *number < low || *number > high) return std::nullopt;
    return number;
}

/// The whole number within [low, high] a note element holds; none otherwise.
std::optional<double> noteOf(json const& value, double low, double high) {
    std::optional<double> const number = numberOf(value);
    // A whole value may be written with a fraction part: 60.0 passes, 60.5 does not.
    if (!number || std::floor(*number) != *number || *number < low || *number > high) return std::nullopt;
    return number;
}

// Amplitude is 10 to the power of dB / 20: 0 dB gives 1, -20 dB gives 0.1 and -60 dB gives 0.001.
float gainOf(double decibels) {
    return std::pow(10.0f, static_cast<float>(decibels) / 20.0f);
}

}  // namespace

json BridgeEndpoint::drone(json const& params) {
    if (!params.is_object() || !params.contains("notes") || !params.at("notes").is_array())
        return failure("'tuner.drone' needs 'notes', a list of MIDI notes (empty to stop)");
    json const& notes = params.at("notes");
    // The loop below writes one frequency per note with no other bound, so this limit must not
    // exceed what settings.frequencies can hold.
    if (notes.size() > 12) return failure("the drone plays at most 12 notes");
    std::optional<double> const reference = boundedMember(params, "reference", 440.0, 415.0, 466.0);
    std::optional<double> const level = boundedMember(params, "levelDb", -18.0, -60.0, 0.0);
    std::optional<double> const seconds = boundedMember(params, "seconds", 4.0, 1.0, 30.0);
    if (!reference) return failure("'reference' is the A in Hz, 415 to 466");
    if (!level) return failure("'levelDb' is -60 to 0");
    if (!seconds) return failure("'seconds' is 1 to 30");
    json const* cents = nullptr;
    if (params.contains("cents")) {
        cents = &params.at("cents");
        // The length must match because the loop below reads cents by the note's index. Each
        // element is checked to be a number here, so the get<double> there cannot throw.
        bool good = cents->is_array() && cents->size() == notes.size();
        if (good)
            for (json const& detune : *cents) {
                std::optional<double> const number = numberOf(detune);
                good = good && number && *number >= -50.0 && *number <= 50.0;
            }
        if (!good) return failure("'cents' is a list as long as 'notes', each -50 to 50");
    }
    dsp::Drone::Settings settings;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        std::optional<double> const note = noteOf(notes[i], 0.0, 127.0);
        if (!note) return failure("a drone's notes are whole MIDI note numbers, 0 to 127");
        // A cent is a hundredth of a semitone, so note 69 with a detune of 50 is computed as note
        // 69.5.
        double const detune = cents != nullptr ? (*cents)[i].get<double>() : 0.0;
        settings.frequencies[i] = static_cast<float>(dsp::noteFrequency(*note + detune / 100.0, *reference));
    }
    settings.count = notes.size();
    settings.level = gainOf(*level);
    settings.time = static_cast<float>(*seconds);
    // The cast gives null when the engine has no practice sources or they are of another type; the
    // settings then go nowhere and the request is still answered as a success.
    if (auto* sources = dynamic_cast<practice::Sources*>(engine.practiceSources()))
        sources->drone().set(settings);
    // An empty list clears the flag again, so it follows the last accepted request.
    droneStarted = settings.count > 0;
    return answer(json::object());
}

json BridgeEndpoint::playNotes(json const& params) {
    if (!params.is_object() || !params.contains("notes") || !params.at("notes").is_array())
        return failure("'ear.play' needs 'notes', a list of MIDI notes (empty to stop)");
    json const& notes = params.at("notes");
    if (notes.size() > 16) return failure("the ear trainer plays at most 16 notes one after another");
    std::optional<double> const gap = boundedMember(params, "gap", 0.0, 0.0, 2.0);
    std::optional<double> const length = boundedMember(params, "length", 1.5, 0.25, 4.0);
    std::optional<double> const level = boundedMember(params, "levelDb", -12.0, -60.0, 0.0);
    std::optional<double> const reference = boundedMember(params, "reference", 440.0, 415.0, 466.0);
    if (!gap) return failure("'gap' is 0 to 2 seconds");
    if (!length) return failure("'length' is 0.25 to 4 seconds");
    if (!level) return failure("'levelDb' is -60 to 0");
    if (!reference) return failure("'reference' is the A in Hz, 415 to 466");
    bool tone = false;
    if (params.contains("voice")) {
        json const& voice = params.at("voice");
        // A json value equals a text only when it holds that same string, so a number or null is
        // refused here without a separate type test.
        if (voice != "tone" && voice != "string") return failure("'voice' is \"string\" or \"tone\"");
        tone = voice == "tone";
    }
    // With no gap the notes sound together, so the limit falls from 16 to 6: seven notes are
    // refused at gap 0 but accepted at gap 0.1.
    if (*gap == 0.0 && notes.size() >= 7)
        return failure("the ear trainer plays at most 6 notes together (with no 'gap')");
    dsp::NotePlayer::Phrase phrase;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // The range is narrower than the drone's 0 to 127, and one note outside it refuses the
        // whole phrase.
        std::optional<double> const note = noteOf(notes[i], 24.0, 96.0);
        if (!note) return failure("the ear trainer's notes are whole MIDI note numbers, 24 to 96");
        phrase.frequencies[i] = static_cast<float>(dsp::noteFrequency(*note, *reference));
    }
    phrase.count = notes.size();
    phrase.tone = tone;
    phrase.level = gainOf(*level);
    phrase.gap = static_cast<float>(*gap);
    phrase.length = static_cast<float>(*length);
    if (auto* sources = dynamic_cast<practice::Sources*>(engine.practiceSources()))
        sources->notes().play(phrase);
    // Unlike droneStarted, this flag is only raised here: an empty phrase leaves it as it was.
    if (phrase.count > 0) phraseStarted = true;
    // The duration is worked out from the phrase itself, so it is answered whether or not a source
    // took the phrase.
    double const seconds = dsp::NotePlayer::secondsOf(phrase);
    return answer(json::object({{"seconds", roundTo(seconds, 0.001)}}));
}

}  // namespace kv

#pragma once

#include <cstdint>
#include <span>
#include <vector>

/// A fixed guitar phrase that needs no recording, and the synthesisers that turn notes
/// into a dry, DI-like signal. Deterministic: the same notes and options always give the
/// same samples, bit for bit, so loudness figures repeat exactly. Stateless; any thread.
namespace kv::render {

/// One note of a phrase.
struct PluckedNote {
    double start = 0.0;      ///< seconds
    std::int32_t note = 60;  ///< MIDI; 69 is 440 Hz
    double length = 0.0;     ///< seconds held before release
    float level = 1.0f;      ///< pluck strength 0..1 (clamped); louder is brighter
    bool muted = false;      ///< palm-muted: short and dark
};

struct GuitarOptions {
    double sampleRate = 48000.0;
    std::uint32_t seed = 1;
    float peakDb = -10.0f;  ///< the finished signal's peak; -100 or lower gives silence
    double tailSeconds = 0.5;
};

/// One note for the engine's plucked-string voice.
struct DiNote {
    std::int32_t note = 40;
    float brightness = 0.5f;     ///< 0..1, clamped
    double pickPosition = 0.15;  ///< fraction of the string
    double pickupPosition = 0.1;
    std::int32_t seed = 0;
    double sampleRate = 48000.0;
    double seconds = 1.0;
};

/// The built-in phrase: four muted low Es, an A power chord, a rising lick and an E
/// major chord; every note ends by 2.5 s.
std::vector<PluckedNote> testRiff();

/// The built-in phrase played on the plucked guitar at 48 kHz (seed 1, peaking at
/// -10 dBFS, half a second of tail): what rig measurements play when given nothing
/// else. Made once, thread-safely, on first use.
std::vector<float> const& testPhrase();

/// The full-range phrase presets are voiced and levelled with: chords and single notes
/// across the neck from E2 to E5 (open E major, a rising run, palm-muted low Es, an A power
/// chord, a high lick up to E5 and an open G major); every note ends by 6 s.
std::vector<PluckedNote> fullRangeRiff();

/// The full-range phrase played on the engine's string model (`renderStrings`) at 48 kHz
/// (seed 1, peaking at -8 dBFS, half a second of tail): a DI with a guitar's own balance,
/// its power mostly below 1 kHz. Made once, thread-safely, on first use.
std::vector<float> const& fullRangePhrase();

/// A chord: note i starts `spread` seconds after note i−1 and all end together.
std::vector<PluckedNote> strum(double start, std::span<int const> notes, double length, float level,
                               double spread);

/// A Karplus-Strong rendering of `notes`, DC-blocked and normalised to `peakDb`.
std::vector<float> renderGuitar(std::span<PluckedNote const> notes, GuitarOptions const& options);

/// `notes` on the plucked-string voice, one `renderDiNote` each (brighter the stronger
/// the pluck; a muted note dark and cut short), mixed and normalised to `peakDb`.
std::vector<float> renderStrings(std::span<PluckedNote const> notes, GuitarOptions const& options);

/// One note through the plucked-string voice, a pickup low-pass and a DC blocker, faded
/// out over its last 30 ms and normalised to a peak of 1.
std::vector<float> renderDiNote(DiNote const& note);

}  // namespace kv::render

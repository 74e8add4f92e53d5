#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::audio {

// How the calibration judges the sound card's inputs and what it recorded from them.
// Pure functions of their arguments; the calibrator calls them on the main thread at the
// end of a step. Levels are absolute sample values (1 is full scale) and dB values are
// rounded to 0.1 dB in single precision.

/// What a recording of the user playing says about the input level.
struct LevelReading {
    float peakDb = -100.0f;  ///< peak in dB full scale
    float trimDb = 0.0f;     ///< gain that brings the peak to -6 dB, -24..24
    std::string advice = "silent";  ///< "silent", "quiet", "ok" or "clipping"

    bool operator==(LevelReading const&) const = default;
};

/// What a recording of the quiet input says about noise and hum (trim included).
struct QuietReading {
    float noiseFloorDb = -100.0f;
    float gateDb = -90.0f;     ///< -90..-20
    std::int32_t humHz = 0;    ///< 50 or 60 when mains hum was found

    bool operator==(QuietReading const&) const = default;
};

/// x × 10 rounded with halves away from zero, / 10, in single precision.
float roundToTenth(float value) noexcept;
/// The dB of a level rounded to 0.1 dB; -100 at or below 0.00001.
float levelDb(float level) noexcept;

/// How likely the named input device is the instrument input, by the words in its name.
int inputScore(std::string_view name);
/// The names, best score first; equal scores keep their order.
std::vector<std::string> rankInputs(std::vector<std::string> names);
/// Peak, trim and advice of a recording of the user playing.
LevelReading measureLevel(std::span<float const> samples);
/// Noise floor, gate threshold and mains hum of a recording of the quiet input; trimDb is
/// the trim that will be applied to this input and is added to the levels.
QuietReading measureQuiet(std::span<float const> samples, double sampleRate, float trimDb);
/// The played part of the samples (from the first to the last sample at or above -40 dB
/// after the trim), at most maxSeconds long, trimmed, mono at 48000 Hz.
std::vector<float> levellingPhrase(std::span<float const> samples, double sampleRate, float trimDb,
                                   double maxSeconds);
/// The buffer sizes to try: those within 32..1024, ascending, once each; the three
/// smallest when quick.
std::vector<int> bufferCandidates(std::vector<int> sizes, bool quick);

}  // namespace kv::audio

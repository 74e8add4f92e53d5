#pragma once

#include <array>
#include <optional>
#include <string>

#include "kv/base/AudioBlock.h"
#include "kv/tonematch/Points.h"

namespace kv::tonematch {

/// The long-term spectrum of one recording at the 55 points, with the facts about it
/// that the comparison and its advice need. A plain value.
struct Spectrum {
    std::array<float, pointCount> levels{};  ///< dB (power); -200 above `topHz`
    double topHz = 0.0;             ///< highest measured frequency: min(0.45 × rate, 16000 × 2^(1/12))
    double seconds = 0.0;           ///< length of the analysed audio
    double soundSeconds = 0.0;      ///< sound the spectrum averages, as if its windows were contiguous
    double clippedSeconds = 0.0;    ///< clipped sound left out; 0 when none (or when it was kept)
    bool includesClipping = false;  ///< too little unclipped sound: the clipped windows are averaged in
    float spreadDb = 0.0f;          ///< 90th minus 10th percentile of the 50 ms block levels
};

/// Measures `audio` (every channel) at `sampleRate` Hz: Hann-windowed FFTs of N frames
/// (the first power of two from 1024 up that reaches 0.17 s) every N/2 frames, keeping
/// the windows within 40 dB of the loud level and leaving out clipped ones (three or
/// more samples in a row at 0.999 or beyond) while enough unclipped sound remains.
/// On failure returns nothing and writes a fragment that follows a subject into `error`
/// ("has less than a second of sound to compare", "is silent"); leaves it alone on
/// success. Allocates; any thread but the audio thread.
[[nodiscard]] std::optional<Spectrum> analyse(ConstAudioBlock audio, double sampleRate, std::string& error);

}  // namespace kv::tonematch

#pragma once

#include <array>
#include <optional>

#include "kv/base/AudioBlock.h"

/// Programme loudness as broadcast meters read it (ITU-R BS.1770-4): K-weighted mean
/// square of 400 ms blocks every 100 ms, gated at -70 LUFS and then 10 LU below the
/// ungated mean. Every channel counts with weight 1, as the front channels of the
/// standard do. Stateless; any thread.
namespace kv::loudness {

/// One biquad of the K-weighting (a0 normalised to 1).
struct KWeightingStage {
    std::array<double, 3> b{};
    std::array<double, 2> a{};  ///< a1, a2
};

/// The two K-weighting stages (a high shelf modelling the head, then the revised
/// low-frequency high-pass) designed for `sampleRate` (Hz, > 0).
std::array<KWeightingStage, 2> kWeighting(double sampleRate);

/// Integrated loudness in LUFS; nothing when no 400 ms block rises above the absolute
/// gate (silence, or audio shorter than one block).
std::optional<double> integratedLufs(ConstAudioBlock audio, double sampleRate);

}  // namespace kv::loudness

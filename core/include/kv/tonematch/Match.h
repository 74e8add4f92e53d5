#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kv/tonematch/Points.h"
#include "kv/tonematch/Spectrum.h"

namespace kv::tonematch {

/// What a comparison found: both spectra lined up, the correction curve, the band gains
/// fitted to it, the output level that keeps the rig's loudness and the advice. A plain
/// value.
struct Match {
    std::array<float, pointCount>
        reference{};                         ///< dB, shifted by the level offset; -200 above the common top
    std::array<float, pointCount> rig{};     ///< dB; -200 above the common top
    std::array<float, pointCount> target{};  ///< smoothed, eased and clamped correction, -12..12 dB
    std::array<float, pointCount> fitted{};  ///< what the fitted bands do at each point, dB
    std::array<float, bandCount> gains{};    ///< dB, multiples of 0.1
    float level = 0.0f;                      ///< output change in dB, a multiple of 0.1 in -12..12
    double lowHz = 0.0;                      ///< first point of the compared range
    double highHz = 0.0;                     ///< last point of the compared range
    int gainHint = 0;                        ///< 0 none, 1 "more", 2 "less" (see `compare`)
    std::vector<std::string> notes;          ///< advice sentences, in a fixed order
};

/// Lines `rig` up with `reference` over the longest run of points both can compare
/// (at least 7: an octave), smooths their difference into a target that eases to 0
/// over an octave outside the run, fits the bands to it and words the advice. The gain
/// hint says the reference plays more evenly (1, "more") or more dynamically (2,
/// "less") than the rig, by 4 dB of loudness spread or more. On failure returns nothing
/// with a whole sentence in `error`. Pure; any thread.
[[nodiscard]] std::optional<Match> compare(Spectrum const& reference, Spectrum const& rig,
                                           std::string& error);

}  // namespace kv::tonematch

#pragma once

#include <cstdint>
#include <vector>

namespace kv::dsp {

/// How hard the oversampler's half-band filters reject images and aliases. Any other value
/// counts as `standard`.
enum class OversamplingQuality {
    low = 0,       ///< 70 dB stop band, first-stage transition 0.06
    standard = 1,  ///< 100 dB, 0.03
    high = 2,      ///< 120 dB, 0.015
};

/// The all-pass coefficients of an elliptic half-band filter for a polyphase pair of
/// all-pass chains (ascending; an even count, so that they pair up). The pass band ends at
/// 0.25 − transition/2 and the stop band begins at 0.25 + transition/2 of the filter's
/// (higher) sample rate; attenuationDb is the stop band's depth. Pure; any thread;
/// allocates. Inputs outside attenuation > 0 and 0 < transition < 0.5 give no
/// coefficients (a filter that only averages or repeats samples).
std::vector<double> designHalfBand(double attenuationDb, double transition);

/// The factor a module should run at for a quality and a base factor: the base rounded
/// down to a power of two within 1 … 8, then halved for `low` (at least 1), kept for
/// `standard`, doubled for `high` (at most 8).
std::uint64_t oversamplingFactor(OversamplingQuality quality, std::uint64_t base) noexcept;

}  // namespace kv::dsp

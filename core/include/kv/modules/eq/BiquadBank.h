#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kv/dsp/Biquad.h"

namespace kv::modules::eq {

/// The EQ modules redesign their sections every this many frames while a knob moves, and
/// glide each coefficient to the new design over the same number of frames, so that a
/// sweep neither clicks nor costs a design per frame.
inline constexpr std::uint64_t designFrames = 16;

/// Two channels of N second-order sections in series, each blended with its own weight,
/// so that a section can be faded in and out without a click: a section passes on
/// x + (y − x)·weight. A section with weight 0 passes its input unchanged but keeps
/// filtering, so its state is current when it fades back in. Plain data of one owner's
/// audio thread; allocates nothing. Every section starts as a pass-through.
template <std::size_t N>
struct BiquadBank {
    /// Runs x through channel `channel`'s sections in order (channel 0 or 1). Each section
    /// advances its coefficient glide and filters in double; the blend is in float.
    float process(std::uint64_t channel, float x, std::array<float, N> const& weights) noexcept {
        std::array<dsp::Biquad, N>& chain = sections[channel];
        for (std::size_t s = 0; s < N; ++s) {
            float const y = chain[s].processSample(x);
            x = x + (y - x) * weights[s];
        }
        return x;
    }

    /// New coefficients for section `index` of both channels: at once, or as a glide over
    /// `designFrames` frames.
    void design(std::size_t index, dsp::BiquadCoefficients const& c, bool atOnce) noexcept {
        for (std::array<dsp::Biquad, N>& chain : sections) {
            if (atOnce)
                chain[index].setCoefficients(c);
            else
                chain[index].glideCoefficients(c, designFrames);
        }
    }

    /// Clears every state; the coefficients stay.
    void reset() noexcept {
        for (std::array<dsp::Biquad, N>& chain : sections)
            for (dsp::Biquad& section : chain) section.reset();
    }

    std::array<std::array<dsp::Biquad, N>, 2> sections{};
};

}  // namespace kv::modules::eq

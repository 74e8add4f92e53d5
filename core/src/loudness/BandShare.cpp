/*
 * Measures the share of a signal's energy that lies on one side of an edge frequency, by filtering
 * every channel and dividing the summed squares after the filter by those before it. Silence or an
 * empty block gives 0.
 */
#include "kv/loudness/BandShare.h"

#include <array>

namespace kv::loudness {

double bandShare(ConstAudioBlock audio, double sampleRate, dsp::BiquadShape side, double edgeHz) {
    // The two sections' Q of a fourth-order Butterworth: 1 / (2 cos(π/8)) and 1 / (2 cos(3π/8)).
    constexpr std::array<double, 2> qs{0.5411961001461970, 1.3065629648763766};
    double all = 0.0, passed = 0.0;
    for (std::uint64_t c = 0; c < audio.channelCount; ++c) {
        // Made anew per channel, so no filter memory carries over from the previous one.
        std::array<dsp::Biquad, 2> sections;
        for (std::size_t k = 0; k < sections.size(); ++k)
            sections[k].setCoefficients(dsp::designBiquad(side, sampleRate, edgeHz, qs[k], 0.0));
        for (std::uint64_t i = 0; i < audio.frameCount; ++i) {
            float const x = audio.channel(c)[i];
            float y = x;
            for (dsp::Biquad& section : sections) y = section.processSample(y);
            all += static_cast<double>(x) * x;
            passed += static_cast<double>(y) * y;
        }
    }
    return all > 0.0 ? passed / all : 0.0;
}

}  // namespace kv::loudness

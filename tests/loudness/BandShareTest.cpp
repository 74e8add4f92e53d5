#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kv/base/AudioBuffer.h"
#include "kv/loudness/BandShare.h"

namespace {

using kv::dsp::BiquadShape;

/// One second of two sines, at `hz` with power `share` and at `otherHz` with the rest, on
/// both channels.
kv::AudioBuffer twoSines(double hz, double share, double otherHz) {
    constexpr double rate = 48000.0;
    kv::AudioBuffer buffer(2, 48000);
    for (std::uint64_t i = 0; i < buffer.frameCount(); ++i) {
        double const t = static_cast<double>(i) / rate;
        auto const s =
            static_cast<float>(std::sqrt(share) * std::sin(2.0 * std::numbers::pi * hz * t) +
                               std::sqrt(1.0 - share) * std::sin(2.0 * std::numbers::pi * otherHz * t));
        buffer.channel(0)[i] = s;
        buffer.channel(1)[i] = s;
    }
    return buffer;
}

TEST(BandShare, SplitsThePowerAtTheEdge) {
    struct Case {
        BiquadShape side;
        double edge, hz, share, otherHz, expected, tolerance;
    } const cases[] = {
        {BiquadShape::highPass, 3000.0, 6000.0, 0.3, 500.0, 0.3, 0.01},    // an octave over: all of it
        {BiquadShape::highPass, 3000.0, 3000.0, 1.0, 0.0, 0.5, 0.02},      // at the edge: half (-3 dB)
        {BiquadShape::highPass, 3000.0, 1500.0, 1.0, 0.0, 0.0039, 0.001},  // an octave under: -24 dB
        {BiquadShape::lowPass, 250.0, 100.0, 0.6, 2000.0, 0.6, 0.01},
        {BiquadShape::lowPass, 250.0, 500.0, 1.0, 0.0, 0.0039, 0.001},
    };
    for (Case const& c : cases) {
        kv::AudioBuffer const audio = twoSines(c.hz, c.share, c.otherHz);
        EXPECT_NEAR(kv::loudness::bandShare(audio.block(), 48000.0, c.side, c.edge), c.expected, c.tolerance)
            << c.hz << " Hz against a " << c.edge << " Hz edge";
    }
    EXPECT_EQ(
        kv::loudness::bandShare(kv::AudioBuffer(2, 100).block(), 48000.0, BiquadShape::highPass, 3000.0), 0.0)
        << "silence";
}

}  // namespace

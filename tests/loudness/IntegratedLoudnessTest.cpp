/*
 * Checks integratedLufs and the filter design behind it, kWeighting, against stereo sines whose
 * loudness is known beforehand. sineSegments renders a list of level steps into one buffer, and
 * that buffer's block goes to the meter together with the rate it was rendered at. The tests pin
 * the 48 kHz coefficients first, then the gated readings at three rates, then the agreement
 * between rates, and last the inputs that must give no reading.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "kv/base/AudioBuffer.h"
#include "kv/loudness/IntegratedLoudness.h"

namespace {

struct Segment {
    double seconds;
    double levelDbfs;  ///< sine peak; below -200 is silence
};

/// A stereo sine at `hz`, its level changing from segment to segment.
kv::AudioBuffer sineSegments(double rate, double hz, std::vector<Segment> const& segments) {
    double total = 0.0;
    for (Segment const& segment : segments) total += segment.seconds;
    kv::AudioBuffer buffer(2, static_cast<std::size_t>(std::llround(total * rate)));
    std::size_t at = 0;
    for (Segment const& segment : segments) {
        auto const frames = static_cast<std::size_t>(std::llround(segment.seconds * rate));
        double const amplitude = segment.levelDbfs < -200.0 ? 0.0 : std::pow(10.0, segment.levelDbfs / 20.0);
        // The total and each segment are rounded to frames separately, so the segments can add up
        // to more than the buffer holds; the second bound stops the write there.
        for (std::size_t i = at; i < at + frames && i < buffer.frameCount(); ++i) {
            // The phase counts from the start of the buffer, not of the segment, so a change of
            // level brings no jump in phase.
            auto const s = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
            buffer.channel(0)[i] = s;
            buffer.channel(1)[i] = s;
        }
        at += frames;
    }
    return buffer;
}

TEST(IntegratedLoudness, KWeightingAt48kHzIsTheStandardsOwn) {
    auto const stages = kv::loudness::kWeighting(48000.0);
    double const shelfB[] = {1.53512485958697, -2.69169618940638, 1.19839281085285};
    // The feedback lists leave out the leading 1, so index 0 is the coefficient of the previous
    // output.
    double const shelfA[] = {-1.69065929318241, 0.73248077421585};
    double const highPassA[] = {-1.99004745483398, 0.99007225036621};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(stages[0].b[i], shelfB[i], 1e-8);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(stages[0].a[i], shelfA[i], 1e-8);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(stages[1].a[i], highPassA[i], 1e-8);
}

struct Reading {
    char const* what;
    double hz;
    std::vector<Segment> segments;
    // A sine peaking at -23 dBFS has a power of -26.01 dB in each channel; the two channels are
    // summed, which adds 3.01 dB and gives -23. At 1 kHz the weighting's gain and the formula's
    // fixed offset cancel.
    double lufs;
};

// The quiet edges of the third row and the silence of the fourth fail a meter that does not
// gate (it would read about -24.2 for each).
TEST(IntegratedLoudness, ReadsTheReferenceSignalsAtEveryRate) {
    std::vector<Reading> const readings = {
        {"-23 dBFS at 1 kHz", 1000.0, {{10.0, -23.0}}, -23.0},
        {"-33 dBFS at 1 kHz", 1000.0, {{10.0, -33.0}}, -33.0},
        {"quiet edges, loud middle", 1000.0, {{2.5, -36.0}, {15.0, -23.0}, {2.5, -36.0}}, -23.0},
        {"silence in the middle", 1000.0, {{15.0, -23.0}, {10.0, -300.0}, {15.0, -23.0}}, -23.0},
    };
    for (double const rate : {44100.0, 48000.0, 96000.0})
        for (Reading const& reading : readings) {
            SCOPED_TRACE(testing::Message() << reading.what << " at " << rate << " Hz");
            kv::AudioBuffer const audio = sineSegments(rate, reading.hz, reading.segments);
            std::optional<double> const lufs = kv::loudness::integratedLufs(audio.block(), rate);
            ASSERT_TRUE(lufs);
            EXPECT_NEAR(*lufs, reading.lufs, 0.1);
        }
}

TEST(IntegratedLoudness, TheWeightingCurveIsTheSameAtAnyRate) {
    // 10 kHz sits on the shelf and 40 Hz on the high-pass's slope: a rate
    // that designed either stage wrong moves these readings.
    for (double const hz : {40.0, 10000.0}) {
        SCOPED_TRACE(hz);
        auto const at = [&](double rate) {
            return *kv::loudness::integratedLufs(sineSegments(rate, hz, {{3.0, -20.0}}).block(), rate);
        };
        double const reference = at(48000.0);
        EXPECT_NEAR(at(44100.0), reference, 0.05);
        EXPECT_NEAR(at(96000.0), reference, 0.05);
    }
}

TEST(IntegratedLoudness, NothingToReadGivesNothing) {
    EXPECT_FALSE(kv::loudness::integratedLufs(kv::AudioBuffer(2, 96000).block(), 48000.0));
    // 0.3 s does not fill a single 400 ms gating block.
    EXPECT_FALSE(kv::loudness::integratedLufs(sineSegments(48000.0, 1000.0, {{0.3, -10.0}}).block(), 48000.0));
    // The tone is long enough, but at about -80 LUFS its blocks all fall under the absolute gate
    // of -70.
    EXPECT_FALSE(kv::loudness::integratedLufs(sineSegments(48000.0, 1000.0, {{2.0, -80.0}}).block(), 48000.0));
}

}  // namespace

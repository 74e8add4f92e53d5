#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "AudioThreadGuard.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/dsp/SafetyLimiter.h"

namespace {

using kv::test::rate;

/// Runs `frames` frames of a constant through the limiter in one stereo block; gives
/// the left channel.
std::vector<float> limit(kv::dsp::SafetyLimiter& limiter, float value, std::uint64_t frames) {
    kv::AudioBuffer buffer(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c) std::fill_n(buffer.channel(c), frames, value);
    {
        kv::test::AudioThreadScope audio("SafetyLimiter::process");
        limiter.process(buffer.block());
    }
    return {buffer.channel(0), buffer.channel(0) + frames};
}

TEST(SafetyLimiter, LeavesQuietSignalsUntouched) {
    kv::dsp::SafetyLimiter limiter;
    limiter.prepare(rate);
    for (float const x : limit(limiter, 0.4f, 480)) ASSERT_EQ(x, 0.4f);
    EXPECT_EQ(limiter.blockGain(), 1.0f);
}

TEST(SafetyLimiter, FullScaleSettlesOnTheKneeAtOnce) {
    kv::dsp::SafetyLimiter limiter;
    limiter.prepare(rate);
    // Envelope 1 gives c = 0.5: gain 1 - 0.375 × 0.25 × 2, then the tanh knee.
    double const gain = 1.0 - 0.375 * 0.25 * 2.0;
    double const expected = 0.5 + 0.466 * std::tanh((gain - 0.5) / 0.466);
    std::vector<float> const out = limit(limiter, 1.0f, 4800);
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, out.size() - 1})
        EXPECT_NEAR(out[i], expected, 2e-4) << i;
    EXPECT_NEAR(limiter.blockGain(), expected, 2e-4);
}

TEST(SafetyLimiter, NothingLeavesAboveTheCeilingAndNonFiniteBecomesSilence) {
    float const inf = std::numeric_limits<float>::infinity();
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float in;
        bool silent;
    };
    for (Case const test : {Case{1e6f, false}, Case{-1e6f, false}, Case{2.0f, false}, Case{-0.97f, false},
                            Case{inf, true}, Case{-inf, true}, Case{nan, true}}) {
        SCOPED_TRACE(test.in);
        kv::dsp::SafetyLimiter limiter;
        limiter.prepare(rate);
        for (float const x : limit(limiter, test.in, 64)) {
            ASSERT_TRUE(std::isfinite(x));
            ASSERT_LE(std::fabs(x), kv::dsp::SafetyLimiter::ceiling);
            if (test.silent) {
                ASSERT_EQ(x, 0.0f);
            }
        }
    }
}

TEST(SafetyLimiter, ReleasesOverAHundredAndFiftyMilliseconds) {
    // After a peak of 1.5 the envelope falls as 1.5 e^(-t / 0.15 s) and stops pulling
    // the level down once it reaches 0.5, after 0.15 × ln 3 = 165 ms.
    kv::dsp::SafetyLimiter limiter;
    limiter.prepare(rate);
    (void)limit(limiter, 1.5f, 1);
    std::vector<float> const after = limit(limiter, 0.4f, 24000);
    EXPECT_LT(after[static_cast<std::size_t>(0.150 * rate)], 0.4f);
    EXPECT_EQ(after[static_cast<std::size_t>(0.180 * rate)], 0.4f);

    // With no rate there is no release: the next quiet frame passes untouched.
    kv::dsp::SafetyLimiter instant;
    instant.prepare(0.0);
    (void)limit(instant, 1.5f, 1);
    EXPECT_EQ(limit(instant, 0.4f, 1)[0], 0.4f);
}

TEST(SafetyLimiter, ResetForgetsTheEnvelope) {
    kv::dsp::SafetyLimiter limiter;
    limiter.prepare(rate);
    (void)limit(limiter, 1.5f, 1);
    limiter.reset();
    EXPECT_EQ(limiter.blockGain(), 1.0f);
    EXPECT_EQ(limit(limiter, 0.4f, 1)[0], 0.4f);
}

}  // namespace

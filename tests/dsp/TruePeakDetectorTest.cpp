#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/dsp/TruePeakDetector.h"

namespace {

float detect(kv::dsp::TruePeakDetector& detector, std::vector<float> const& samples) {
    kv::test::AudioThreadScope audio("TruePeakDetector::process");
    return detector.process(samples);
}

TEST(TruePeakDetector, FindsThePeakBetweenSamples) {
    // A full-scale sine at a quarter of the rate, sampled 45° off its crests, never shows
    // more than 0.707 in its samples; its true peak is 1.
    std::vector<float> sine(4800);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(
            std::sin(std::numbers::pi / 2.0 * static_cast<double>(i) + std::numbers::pi / 4.0));
    float samplePeak = 0.0f;
    for (float const x : sine) samplePeak = std::max(samplePeak, std::fabs(x));
    kv::dsp::TruePeakDetector detector;
    float const peak = detect(detector, sine);
    EXPECT_NEAR(samplePeak, 0.7071f, 1e-3f);
    EXPECT_GT(peak, 0.95f);
    EXPECT_LT(peak, 1.05f);
}

TEST(TruePeakDetector, PassesDcAtUnityAndEmptySpansGiveNothing) {
    kv::dsp::TruePeakDetector detector;
    EXPECT_EQ(detect(detector, {}), 0.0f);
    (void)detect(detector, std::vector<float>(24, 0.5f));
    EXPECT_NEAR(detect(detector, std::vector<float>(24, 0.5f)), 0.5f, 1e-6f);
}

TEST(TruePeakDetector, ResetClearsTheHistory) {
    kv::dsp::TruePeakDetector detector;
    (void)detect(detector, std::vector<float>(12, 1.0f));
    detector.reset();
    EXPECT_EQ(detect(detector, std::vector<float>(1, 0.0f)), 0.0f);
}

}  // namespace

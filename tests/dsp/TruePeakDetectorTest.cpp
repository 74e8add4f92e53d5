#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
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

TEST(TruePeakDetector, GivesTheSamePeaksHoweverTheSignalIsCut) {
    // Spans are worked through in runs of 16 with the 11 samples before them: a run or a
    // history carried wrongly shows as a peak that depends on where the cuts fall. A
    // burst of NaN and infinities in the middle must not change that either.
    std::vector<float> signal(3000);
    std::uint32_t seed = 12345;
    for (float& x : signal) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    signal[1500] = std::numeric_limits<float>::quiet_NaN();
    signal[1501] = std::numeric_limits<float>::infinity();
    signal[1502] = -std::numeric_limits<float>::infinity();
    // Peaks of whole 100-sample windows, fed sample by sample as the reference.
    auto const windowPeaks = [&](std::vector<std::size_t> const& cuts) {
        kv::dsp::TruePeakDetector detector;
        std::vector<float> peaks(signal.size() / 100, 0.0f);
        std::size_t at = 0;
        for (std::size_t k = 0; at < signal.size(); k = (k + 1) % cuts.size()) {
            // Cuts are kept inside windows so that each span's peak belongs to one.
            std::size_t const window = at / 100;
            std::size_t const n = std::min({cuts[k], signal.size() - at, (window + 1) * 100 - at});
            kv::test::AudioThreadScope audio("TruePeakDetector::process");
            float const peak = detector.process(std::span(signal).subspan(at, n));
            peaks[window] = std::max(peaks[window], peak);
            at += n;
        }
        return peaks;
    };
    std::vector<float> const bySample = windowPeaks({1});
    for (std::vector<std::size_t> const& cuts : std::vector<std::vector<std::size_t>>{
             {16}, {15, 17}, {11, 12, 13}, {64}, {5, 100, 1, 33}, {100}}) {
        SCOPED_TRACE(testing::Message() << "first cut " << cuts[0] << " of " << cuts.size());
        EXPECT_EQ(windowPeaks(cuts), bySample);
    }
}

TEST(TruePeakDetector, ResetClearsTheHistory) {
    kv::dsp::TruePeakDetector detector;
    (void)detect(detector, std::vector<float>(12, 1.0f));
    detector.reset();
    EXPECT_EQ(detect(detector, std::vector<float>(1, 0.0f)), 0.0f);
}

}  // namespace

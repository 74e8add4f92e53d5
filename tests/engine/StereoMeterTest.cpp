/*
 * Checks that the stereo meter gathers peak and RMS levels only between watch() and unwatch(), and
 * that take() hands back the levels and starts again from zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/engine/StereoMeter.h"

namespace {

TEST(StereoMeter, MeasuresOnlyWhileWatchedAndTakeEmptiesIt) {
    // The constant side is negative, so its expected peak of 0.5 is a magnitude. The sine repeats
    // every 48 samples: 480 samples hold ten whole periods, with peak 1 at sample 12 and RMS
    // sqrt(0.5).
    std::vector<float> const left(480, -0.5f);
    std::vector<float> right(480);
    for (std::size_t i = 0; i < right.size(); ++i)
        right[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 48.0));
    kv::StereoMeter meter;
    {
        kv::test::AudioThreadScope audio("StereoMeter::add");
        meter.add(left, right);
    }
    meter.watch();
    kv::StereoMeter::Reading reading = meter.take();
    EXPECT_EQ(reading.peakLeft, 0.0f);
    EXPECT_EQ(reading.rmsLeft, 0.0f);

    {
        kv::test::AudioThreadScope audio("StereoMeter::add");
        // Two blocks before one take() show that levels build up across add() calls.
        meter.add(std::span(left).first(240), std::span(right).first(240));
        meter.add(std::span(left).subspan(240), std::span(right).subspan(240));
    }
    reading = meter.take();
    EXPECT_EQ(reading.peakLeft, 0.5f);
    EXPECT_NEAR(reading.rmsLeft, 0.5f, 1e-5f);
    EXPECT_NEAR(reading.peakRight, 1.0f, 1e-5f);
    EXPECT_NEAR(reading.rmsRight, std::sqrt(0.5f), 1e-4f);
    reading = meter.take();
    EXPECT_EQ(reading.peakRight, 0.0f);
    EXPECT_EQ(reading.rmsRight, 0.0f);

    meter.unwatch();
    meter.add(left, right);
    EXPECT_EQ(meter.take().peakLeft, 0.0f);
}

}  // namespace

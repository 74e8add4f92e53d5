/*
 * Checks the half-band filter design and the choice of oversampling factor against tables of
 * expected results. Each test walks its rows under a trace that names the failing one, and the
 * design test also requires usable coefficients: strictly between 0 and 1, in ascending order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "kv/dsp/HalfBand.h"

namespace {

using kv::dsp::designHalfBand;
using kv::dsp::OversamplingQuality;

TEST(HalfBand, SectionCountsPerQualityAndStage) {
    struct Case {
        double attenuationDb, transition;
        std::size_t sections;
    };
    // Within one attenuation, the later rows widen the first transition t to 0.25 - (0.25 - t) /
    // 2^stage: 0.06 gives 0.155, then 0.2025.
    Case const cases[] = {
        {70, 0.06, 6},   {70, 0.155, 4},   {70, 0.2025, 4},  {100, 0.03, 10},   {100, 0.14, 6},
        {100, 0.195, 6}, {120, 0.015, 14}, {120, 0.1325, 8}, {120, 0.19125, 6},
    };
    for (Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.attenuationDb << " dB, transition " << c.transition);
        auto const coefficients = designHalfBand(c.attenuationDb, c.transition);
        ASSERT_EQ(coefficients.size(), c.sections);
        for (std::size_t i = 0; i < coefficients.size(); ++i) {
            EXPECT_GT(coefficients[i], 0.0);
            EXPECT_LT(coefficients[i], 1.0);
            if (i > 0) {
                EXPECT_GT(coefficients[i], coefficients[i - 1]) << "ascending";
            }
        }
    }
    // A NaN attenuation or a zero transition yields no coefficients.
    EXPECT_TRUE(designHalfBand(std::nan(""), 0.03).empty());
    EXPECT_TRUE(designHalfBand(100, 0.0).empty());
}

TEST(HalfBand, FactorForQuality) {
    struct Case {
        OversamplingQuality quality;
        std::uint64_t base, factor;
    };
    // Low halves the base and high doubles it; results are powers of two from 1 to 8, so standard
    // turns 6 into 4.
    Case const cases[] = {
        {OversamplingQuality::low, 1, 1},        {OversamplingQuality::low, 4, 2},
        {OversamplingQuality::standard, 6, 4},   {OversamplingQuality::high, 4, 8},
        {OversamplingQuality::high, 8, 8},       {OversamplingQuality::standard, 0, 1},
        {OversamplingQuality::standard, 100, 8}, {OversamplingQuality{7}, 2, 2},
    };
    for (Case c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.quality) << ", base " << c.base);
        EXPECT_EQ(kv::dsp::oversamplingFactor(c.quality, c.base), c.factor);
    }
}

}  // namespace

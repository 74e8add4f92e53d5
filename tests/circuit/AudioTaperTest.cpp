/*
 * Checks audioTaper against (100^p − 1)/99, where p = 0.5 gives 9/99, with positions outside 0 to
 * 1 held at the ends and NaN read as 0.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kv/dsp/circuit/AudioTaper.h"

namespace {

using kv::dsp::circuit::audioTaper;

TEST(AudioTaper, FollowsTheLogarithmicPotLaw) {
    struct Case {
        double position, expected;
    };
    for (auto const& c : {Case{0, 0}, Case{1, 1}, Case{0.5, 9.0 / 99.0}, Case{-0.3, 0}, Case{7, 1},
                          Case{std::numeric_limits<double>::quiet_NaN(), 0},
                          Case{0.25, (3.16227766016838 - 1) / 99}, Case{0.75, (31.6227766016838 - 1) / 99}})
        EXPECT_NEAR(audioTaper(c.position), c.expected, 1e-12) << c.position;
    // Zero is the value at position 0, so even the first step must rise.
    double previous = 0.0;
    for (double p = 0.01; p <= 1.0; p += 0.01) {
        EXPECT_GT(audioTaper(p), previous);
        previous = audioTaper(p);
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "kv/dsp/SineRotor.h"

namespace {

using kv::dsp::SineRotor;

// Over a long run, at the increments of slow and fast LFOs and of a tone, the rotor keeps
// to the library's sine and cosine of the phase its owner steps; a rotation that drifted
// (or a restart that missed) would leave 1e-10 long before the end.
TEST(SineRotor, FollowsTheSineAndCosineOfThePhaseItIsHanded) {
    for (double const increment : {0.6 / 48000, 6.5 / 44100, 440.0 / 48000, 0.31}) {
        SCOPED_TRACE(increment);
        double phase = 0.3;
        SineRotor rotor;
        rotor.setIncrement(increment, phase);
        double worst = 0.0;
        for (int step = 0; step < 200000; ++step) {
            worst = std::max({worst, std::abs(rotor.sine - std::sin(2.0 * std::numbers::pi * phase)),
                              std::abs(rotor.cosine - std::cos(2.0 * std::numbers::pi * phase))});
            phase += increment;
            phase -= std::floor(phase);
            rotor.advance(phase);
        }
        EXPECT_LT(worst, 1e-12);
    }
}

TEST(SineRotor, ANewIncrementRestartsFromThePhaseAndTheSameOneChangesNothing) {
    SineRotor rotor;
    rotor.setIncrement(0.01, 0.25);
    EXPECT_NEAR(rotor.sine, 1.0, 1e-15);
    rotor.advance(0.26);
    double const sine = rotor.sine;
    rotor.setIncrement(0.01, 0.9);
    EXPECT_EQ(rotor.sine, sine);
    rotor.setIncrement(0.02, 0.5);
    EXPECT_NEAR(rotor.sine, 0.0, 1e-15);
    EXPECT_NEAR(rotor.cosine, -1.0, 1e-15);
}

}  // namespace

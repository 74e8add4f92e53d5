#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "ModuleChecks.h"
#include "kv/modules/modulation/Vibrato.h"

namespace {

using kv::modules::Vibrato;
using namespace kv::test;

/// A ramp of frame numbers: through an interpolated delay, t − y is the delay in samples.
Samples frameClock(std::uint64_t frames) {
    Samples x(frames);
    for (std::uint64_t t = 0; t < frames; ++t) x[t] = static_cast<float>(t);
    return x;
}

TEST(Vibrato, WithoutDepthTheOutputIsTheInputOneSampleLate) {
    ModuleRig<Vibrato> runner(48000.0, 64);
    runner.set("depth", 0.0f);
    Samples const tone = sine(440.0, 48000.0, 2000);
    Channels const out = runner.renderEach(tone);
    for (Samples const& channel : out) {
        EXPECT_EQ(channel[0], 0.0f);
        for (std::uint64_t t = 1; t < tone.size(); ++t) ASSERT_NEAR(channel[t], tone[t - 1], 1e-6f) << t;
    }
}

TEST(Vibrato, DepthSweepsTheDelayUpToFourMillisecondsAtTheRate) {
    struct Case {
        double rate;
        float depth, hz;
    };
    for (Case const c : {Case{48000.0, 1.0f, 5.0f}, Case{48000.0, 0.5f, 2.0f}, Case{96000.0, 1.0f, 4.0f}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, depth " << c.depth << ", " << c.hz << " Hz");
        ModuleRig<Vibrato> runner(c.rate, 64);
        runner.set("depth", c.depth);
        runner.set("rate", c.hz);
        runner.set("spread", 1.0f);
        auto const frames = static_cast<std::uint64_t>(c.rate / c.hz) + 1000;
        Channels const out = runner.renderEach(frameClock(frames));
        // The top of the sine (a quarter cycle in) asks for 1 sample + 4 × depth ms; the
        // right channel, half a cycle away, is at its one-sample bottom then.
        auto const quarter = static_cast<std::uint64_t>(c.rate / c.hz / 4.0);
        double const top = 1.0 + 4.0 * c.depth * c.rate / 1000.0;
        EXPECT_NEAR(static_cast<double>(quarter) - out[0][quarter], top, 0.05);
        EXPECT_NEAR(static_cast<double>(quarter) - out[1][quarter], 1.0, 0.05);
        double longest = 0.0;
        for (std::uint64_t t = 500; t < frames; ++t)
            longest = std::max(longest, static_cast<double>(t) - out[0][t]);
        EXPECT_NEAR(longest, top, 0.05);
    }
}

TEST(Vibrato, TheFrameworkMixBlendsTheDrySignalBackIn) {
    ModuleRig<Vibrato> runner(48000.0, 64);
    runner.set("depth", 0.0f);
    runner.set("mix", 0.5f);
    Channels const out = runner.renderEach(impulse(4800));
    // After the 20 ms mix ramp has settled, an impulse comes out as half now, half late.
    ModuleRig<Vibrato> settled(48000.0, 64);
    settled.set("depth", 0.0f);
    settled.set("mix", 0.5f);
    (void)settled.renderEach(Samples(4800, 0.0f));
    Channels const blend = settled.renderEach(impulse(64));
    EXPECT_NEAR(blend[0][0], 0.5f, 1e-6f);
    EXPECT_NEAR(blend[0][1], 0.5f, 1e-6f);
    EXPECT_TRUE(allFinite(out));
}

TEST(Vibrato, StaysFiniteForEveryHostTransport) {
    expectFiniteForEveryTransport<Vibrato>();
}

}  // namespace

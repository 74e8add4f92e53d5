#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ModuleChecks.h"
#include "kv/modules/dynamics/NoiseGate.h"

namespace {

using kv::modules::NoiseGate;
using kv::test::ModuleRig;
using kv::test::onChannels;
using kv::test::Channels;

std::vector<float> constant(float v, std::uint64_t frames) {
    return std::vector<float>(frames, v);
}

std::vector<float> joined(std::vector<float> a, std::vector<float> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// A gate keyed from its second input (channels 2 and 3), whose main input is a steady
/// 1.0, so that the output is the gate's gain frame by frame.
struct KeyedGate {
    explicit KeyedGate(double rate = 48000.0) : rig(rate, 512, 4, 2) { rig.set("key", 1.0f); }
    std::vector<float> gainFor(std::vector<float> const& key) {
        Channels const in{constant(1.0f, key.size()), constant(1.0f, key.size()), key, key};
        return rig.render(in).front();
    }
    ModuleRig<NoiseGate> rig;
};

/// The first frame at or after `from` where the gate's gain is below 1.
std::uint64_t firstClosing(std::vector<float> const& gain, std::uint64_t from) {
    for (std::uint64_t t = from; t < gain.size(); ++t)
        if (gain[t] < 1.0f) return t;
    return gain.size();
}

// A peak holds the detector up until the eighth block after its own has closed: 8 to 9
// blocks of 4.5 ms, whatever the phase of the peak within its block.
TEST(NoiseGate, PeakWindowHoldsAPeakForEightToNineBlocksOfFourAndAHalfMilliseconds) {
    struct Case {
        double rate;
        std::uint64_t offset;  // of the peak within its block
        std::uint64_t heldFrames;
    };
    Case const cases[] = {
        {48000.0, 0, 9 * 216},        // first frame of a block: held through 9 blocks (40.5 ms)
        {48000.0, 215, 8 * 216 + 1},  // last frame: the rest of its block, then 8 (36 ms)
        {44100.0, 0, 9 * 199},        // 4.5 ms at 44.1 kHz is 198.45, rounded up to 199 frames
        {44100.0, 198, 8 * 199 + 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, peak at " << c.offset);
        NoiseGate::PeakWindow window;
        window.prepare(c.rate);
        for (std::uint64_t t = 0; t < c.offset; ++t) window.push(0.0f);
        std::uint64_t held = 0;
        if (window.push(1.0f) == 1.0f) ++held;
        for (std::uint64_t t = 0; t < 3000; ++t)
            if (window.push(0.0f) == 1.0f) ++held;
        EXPECT_EQ(held, c.heldFrames);
    }
}

TEST(NoiseGate, OpensAboveTheThresholdAndClosesBelowTheHysteresis) {
    // Threshold −60 dB, hysteresis 4 dB: opens above 0.001, stays open down to 0.000631.
    struct Case {
        float before, after;
        bool openAfter;
    };
    Case const cases[] = {
        {0.0f, 0.001f, false},      // exactly the open level does not open a closed gate
        {0.0f, 0.00101f, true},     // just above it does
        {0.01f, 0.001f, true},      // the same level keeps an open gate open
        {0.01f, 0.000632f, true},   // just above the close level
        {0.01f, 0.000630f, false},  // just below it
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " then " << c.after);
        KeyedGate gate;
        gate.rig.prepare();
        std::vector<float> const gain =
            gate.gainFor(joined(constant(c.before, 9600), constant(c.after, 24000)));
        EXPECT_EQ(gain.back() == 1.0f, c.openAfter) << "gain " << gain.back();
        if (!c.openAfter) {
            EXPECT_EQ(gain.back(), 0.0f);
        }
    }
}

TEST(NoiseGate, HoldKeepsTheGateOpenThatLongAfterTheLevelFalls) {
    // The windowed level falls below the close level at the same frame in both gates; the
    // hold decides how long after that the release starts.
    std::uint64_t closing[2] = {};
    for (int i = 0; i < 2; ++i) {
        KeyedGate gate;
        gate.rig.set("hold", i == 0 ? 0.0f : 25.0f);
        gate.rig.prepare();
        std::vector<float> const gain = gate.gainFor(joined(constant(0.5f, 4800), constant(0.0f, 9600)));
        closing[i] = firstClosing(gain, 4800);
        ASSERT_LT(closing[i], gain.size());
    }
    EXPECT_EQ(closing[1] - closing[0], 1200u) << "25 ms at 48 kHz";
    // Hold 0 closes at the first frame below the close level: the end of the peak window.
    EXPECT_GE(closing[0], 4800u + 8 * 216);
    EXPECT_LE(closing[0], 4800u + 9 * 216);
}

TEST(NoiseGate, AttackFadesInOverTheAttackTime) {
    for (float const attackMs : {0.5f, 10.0f, 50.0f}) {
        SCOPED_TRACE(testing::Message() << attackMs << " ms");
        KeyedGate gate;
        gate.rig.set("attack", attackMs);
        gate.rig.prepare();
        std::vector<float> const gain = gate.gainFor(constant(0.5f, 4800));
        auto const full = static_cast<std::uint64_t>(std::find(gain.begin(), gain.end(), 1.0f) -
                                                     gain.begin() + 1);  // frames until fully open
        double const expected = attackMs * 48.0;
        EXPECT_NEAR(static_cast<double>(full), expected, 1.0);
        EXPECT_GT(gain[0], 0.0f);
        EXPECT_LT(gain[0], attackMs < 1.0f ? 0.5f : 0.05f);
    }
}

TEST(NoiseGate, ReleaseFallsFortyDecibelsInTheReleaseTimeAndShutsInAboutTwice) {
    KeyedGate gate;
    gate.rig.set("hold", 0.0f);
    gate.rig.set("release", 80.0f);  // 3840 frames
    gate.rig.prepare();
    std::vector<float> const gain = gate.gainFor(joined(constant(0.5f, 4800), constant(0.0f, 19200)));
    std::uint64_t const start = firstClosing(gain, 4800);
    ASSERT_LT(start + 3840, gain.size());
    EXPECT_NEAR(gain[start + 3839], 0.0099f, 0.0003f);
    auto const shut = static_cast<std::uint64_t>(
        std::find(gain.begin() + static_cast<std::ptrdiff_t>(start), gain.end(), 0.0f) - gain.begin());
    EXPECT_NEAR(static_cast<double>(shut - start), 2.0 * 3840.0, 10.0);
}

TEST(NoiseGate, SecondInputKeysTheMainInput) {
    std::vector<float> const loud = constant(0.5f, 4800);
    std::vector<float> const silent = constant(0.0f, 4800);
    {
        SCOPED_TRACE("a key alone opens the gate for the main input");
        ModuleRig<NoiseGate> rig(48000.0, 512, 4, 2);
        rig.set("key", 1.0f);
        rig.prepare();
        Channels const out = rig.render({loud, loud, loud, silent});
        EXPECT_EQ(out[0].back(), 0.5f);
        EXPECT_EQ(out[1].back(), 0.5f);
    }
    {
        SCOPED_TRACE("a silent key keeps a loud main input shut");
        ModuleRig<NoiseGate> rig(48000.0, 512, 4, 2);
        rig.set("key", 1.0f);
        rig.prepare();
        Channels const out = rig.render({loud, loud, silent, silent});
        EXPECT_EQ(*std::max_element(out[0].begin(), out[0].end()), 0.0f);
    }
    {
        SCOPED_TRACE("without a second input the gate keys from its own");
        ModuleRig<NoiseGate> rig;
        rig.set("key", 1.0f);
        rig.prepare();
        Channels const out = rig.render(onChannels(loud));
        EXPECT_EQ(out[0].back(), 0.5f);
    }
}

TEST(NoiseGate, AMonoBlockGatesItsOneChannelFromItself) {
    ModuleRig<NoiseGate> rig(48000.0, 512, 1, 1);
    rig.prepare();
    Channels const out = rig.render({joined(constant(0.5f, 4800), constant(0.0001f, 19200))});
    EXPECT_EQ(out[0][4799], 0.5f);
    EXPECT_EQ(out[0].back(), 0.0f) << "−80 dB is under the −60 dB threshold";
}

TEST(NoiseGate, ExtraOutputChannelsAreSilent) {
    ModuleRig<NoiseGate> rig(48000.0, 512, 2, 3);
    rig.prepare();
    Channels const out = rig.render(onChannels(constant(0.5f, 960), 3));
    EXPECT_EQ(out[2], constant(0.0f, 960));
}

TEST(NoiseGate, ResetClosesTheGate) {
    KeyedGate gate;
    gate.rig.prepare();
    gate.gainFor(constant(0.5f, 4800));
    gate.rig.instance.reset();
    std::vector<float> const gain = gate.gainFor(constant(0.0f, 16));
    EXPECT_EQ(gain.front(), 0.0f);
}

TEST(NoiseGate, OutputDoesNotDependOnBlockSize) {
    std::vector<float> x = kv::test::noise(19200, 11);
    for (std::size_t t = 4800; t < 14400; ++t) x[t] *= 0.0001f;  // a pause long enough to close
    kv::test::expectSameOutputForAnyBlockSize<NoiseGate>([](ModuleRig<NoiseGate>&) {}, Channels{x, x});
}

}  // namespace

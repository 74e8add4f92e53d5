/*
 * Runs the limiter through `ModuleRig` and compares what comes out with the input 72 frames
 * earlier, the lookahead at 48 kHz. Settings are made before `prepare`, then `render` pushes audio
 * through in blocks, and `read` gives the gain reduction in dB. Input kept under the ceiling has
 * to come back as a plain delay, so the delayed input serves as the reference; louder input is
 * judged by its peak, its gain curve or the reading.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ModuleChecks.h"
#include "kv/modules/dynamics/Limiter.h"

namespace {

using kv::modules::Limiter;
using kv::test::ModuleRig;
using kv::test::onChannels;
using kv::test::Channels;

float dbToGain(double db) {
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

TEST(Limiter, LatencyIsOneAndAHalfMillisecondsInWholeFramesAndNeverZero) {
    // 1.5 ms is 72 frames at 48 kHz. At 44.1 kHz it is 66.15, which becomes 66, and at 300 Hz it
    // is 0.45, which is raised to 1.
    struct Case {
        double rate;
        std::uint64_t frames;
    };
    for (Case const c :
         {Case{48000.0, 72}, Case{44100.0, 66}, Case{96000.0, 144}, Case{8000.0, 12}, Case{300.0, 1}}) {
        SCOPED_TRACE(c.rate);
        ModuleRig<Limiter> rig(c.rate);
        rig.prepare();
        EXPECT_EQ(rig.instance.latencySamples(), c.frames);
        EXPECT_EQ(rig.instance.latency(), c.frames);
    }
}

TEST(Limiter, UnderTheCeilingTheOutputIsTheDrivenInputDelayed) {
    // Even with 6 dB of drive the peak is about 0.4 * 1.995 = 0.8, still under the default
    // ceiling, so no limiting may occur in either case.
    std::vector<float> const x = kv::test::sine(440.0, 48000.0, 4800, 0.4);
    struct Case {
        float driveDb;
        float gain;  // 10^(drive/20)
    };
    for (Case const c : {Case{0.0f, 1.0f}, Case{6.0f, 1.9952623f}}) {
        SCOPED_TRACE(c.driveDb);
        ModuleRig<Limiter> rig;
        rig.set("drive", c.driveDb);
        rig.prepare();
        Channels const out = rig.render(onChannels(x), 64);
        for (std::uint64_t t = 0; t < 72; ++t) ASSERT_EQ(out[0][t], 0.0f) << t;
        for (std::uint64_t t = 72; t < x.size(); ++t) {
            // Without drive nothing may touch the samples, so equality is exact; with drive the
            // multiplication needs a rounding tolerance.
            if (c.driveDb == 0.0f)
                ASSERT_EQ(out[0][t], x[t - 72]) << "bit for bit at frame " << t;
            else
                ASSERT_NEAR(out[0][t], x[t - 72] * c.gain, 1e-6f) << t;
        }
        EXPECT_EQ(rig.read()[0], 0.0f);
    }
}

TEST(Limiter, NoSampleExceedsTheCeiling) {
    std::vector<float> const x = kv::test::noise(48000, 7);
    for (float const ceilingDb : {0.0f, -0.3f, -6.0f, -12.0f}) {
        for (std::uint64_t const block : {1u, 64u, 512u}) {
            SCOPED_TRACE(testing::Message() << "ceiling " << ceilingDb << " dB, blocks of " << block);
            ModuleRig<Limiter> rig;
            rig.set("ceiling", ceilingDb);
            rig.set("drive", 24.0f);
            rig.prepare();
            // The two channels carry different noise, so their peaks fall on different frames.
            Channels const out = rig.render(Channels{x, kv::test::noise(48000, 8)}, block);
            float const ceiling = dbToGain(ceilingDb);
            float loudest = 0.0f;
            for (std::vector<float> const& channel : out)
                for (float v : channel) loudest = std::max(loudest, std::abs(v));
            // There is no tolerance on purpose: a peak over the ceiling by one rounding step
            // counts as a failure.
            EXPECT_LE(loudest, ceiling);
            EXPECT_GT(loudest, ceiling * 0.99f) << "the drive pushes it right up to the ceiling";
        }
    }
}

// A full-scale spike over a quiet bed, driven 12 dB into a 0 dB ceiling: the bed shows the
// applied gain frame by frame.
TEST(Limiter, ASpikeComesOutAtTheCeilingWithTheGainFallingInAStraightLineBeforeIt) {
    constexpr std::uint64_t spikeAt = 1000, lookahead = 72;
    std::vector<float> x(9600, 0.05f);
    x[spikeAt] = 1.0f;
    ModuleRig<Limiter> rig;
    rig.set("ceiling", 0.0f);
    rig.set("drive", 12.0f);
    rig.prepare();
    Channels const out = rig.render(onChannels(x), 128);
    float const drive = dbToGain(12.0);
    std::uint64_t const spikeOut = spikeAt + lookahead;

    EXPECT_EQ(out[0][spikeOut], 1.0f);
    EXPECT_LE(out[0][spikeOut], 1.0f);
    // Gain of each frame of the bed: 1 until the ramp starts, then down in L equal steps
    // over the L frames before the spike to the gain the spike needs, 1 / (drive × 1.0).
    double const needed = 1.0 / drive;
    for (std::uint64_t k = 0; k < lookahead; ++k) {
        std::uint64_t const t = spikeOut - lookahead + k;
        // Dividing by the driven bed level, 0.05 * 3.981 = 0.199, leaves the gain alone.
        double const gain = out[0][t] / (0.05 * drive);
        // `k + 1` means the first ramp frame is already one step down. With a needed gain of 0.251
        // each step is 0.749 / 72 = 0.0104, and the last frame before the spike has reached the
        // full reduction.
        double const line =
            1.0 - (1.0 - needed) * static_cast<double>(k + 1) / static_cast<double>(lookahead);
        ASSERT_NEAR(gain, line, 1e-5) << "frame " << k << " of the ramp";
    }
    EXPECT_NEAR(out[0][spikeOut - lookahead - 1] / (0.05 * drive), 1.0, 1e-6)
        << "no gain change before the ramp";
    // Recovery with the 80 ms release: well on its way back after 80 ms, not yet there.
    double const recovered = out[0][spikeOut + 3840] / (0.05 * drive);
    EXPECT_GT(recovered, 0.6);
    EXPECT_LT(recovered, 0.95);
    // The spike is driven to 12 dB over a 0 dB ceiling, so the deepest reduction is 12 dB,
    // reported as a negative number.
    EXPECT_NEAR(rig.read()[0], -12.0f, 0.01f);
}

TEST(Limiter, APeakExactlyAtTheCeilingPassesUntouched) {
    ModuleRig<Limiter> rig;
    rig.set("ceiling", -6.0f);
    rig.prepare();
    // Rounded to float so that the sample sits exactly on the limit; the peaks of both signs must
    // count as not over it.
    float const ceiling = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
    std::vector<float> x(960, 0.25f);
    x[100] = ceiling;
    x[200] = -ceiling;
    Channels const out = rig.render(onChannels(x));
    for (std::uint64_t t = 72; t < x.size(); ++t) ASSERT_EQ(out[0][t], x[t - 72]) << t;
    EXPECT_EQ(rig.read()[0], 0.0f);
}

TEST(Limiter, ReadingTakesTheDeepestReductionThenZero) {
    ModuleRig<Limiter> rig;
    rig.set("drive", 12.0f);
    rig.set("ceiling", -6.0f);
    rig.prepare();
    std::vector<float> loud(4800, 0.0f);
    loud[100] = 1.0f;  // needs 18 dB
    rig.render(onChannels(loud));
    rig.render(onChannels(std::vector<float>(512, 0.0f)));  // a silent block reports 0 dB...
    EXPECT_NEAR(rig.read()[0], -18.0f, 0.01f);              // ...and leaves the deeper value held
    // Reading clears the held value, and no audio has run since the previous read.
    EXPECT_EQ(rig.read()[0], 0.0f);
}

TEST(Limiter, ResetSilencesTheLookaheadAndRestoresUnityGain) {
    ModuleRig<Limiter> rig;
    rig.prepare();
    std::vector<float> const x = kv::test::sine(1000.0, 48000.0, 960, 0.5);
    rig.render(onChannels(x));
    rig.instance.reset();
    Channels const out = rig.render(onChannels(x));
    // Without the reset these frames would carry the last 72 input frames of the first render.
    for (std::uint64_t t = 0; t < 72; ++t) ASSERT_EQ(out[0][t], 0.0f) << t;
    for (std::uint64_t t = 72; t < x.size(); ++t) ASSERT_EQ(out[0][t], x[t - 72]) << t;
}

TEST(Limiter, AMonoBlockIsLimited) {
    ModuleRig<Limiter> rig(48000.0, 512, 1, 1);
    rig.set("drive", 24.0f);
    rig.prepare();
    Channels const out = rig.render({kv::test::noise(9600)});
    float loudest = 0.0f;
    for (float v : out[0]) loudest = std::max(loudest, std::abs(v));
    // No ceiling is set here, so the bound of -0.3 dB is the parameter's default.
    EXPECT_LE(loudest, dbToGain(-0.3));
    EXPECT_GT(loudest, 0.9f);
}

TEST(Limiter, OutputDoesNotDependOnBlockSize) {
    // The 18 dB of drive makes the gain itself part of the comparison: lookahead, ramp and release
    // must carry over block boundaries unchanged.
    kv::test::expectSameOutputForAnyBlockSize<Limiter>(
        [](ModuleRig<Limiter>& rig) { rig.set("drive", 18.0f); },
        Channels{kv::test::noise(9600, 1), kv::test::noise(9600, 2)});
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "ModuleChecks.h"
#include "Signals.h"
#include "kv/modules/reverb/Reverb.h"

namespace {

using kv::modules::Reverb;
using namespace kv::test;

using kv::test::rate;
enum Type { room = 0, hall = 1, plate = 2, spring = 3 };

std::uint64_t firstNonZero(Samples const& x, std::uint64_t from = 0) {
    for (std::uint64_t t = from; t < x.size(); ++t)
        if (x[t] != 0.0f) return t;
    return x.size();
}

void still(ModuleRig<Reverb>& runner, Type type) {
    runner.set("type", static_cast<float>(type));
    runner.set("modulation", 0.0f);
    runner.set("mix", 1.0f);
}

TEST(Reverb, EachTypeAnswersAnImpulseAfterThePreDelayAndItsTank) {
    struct Case {
        Type type;
        std::uint64_t left, right;  // first non-zero wet sample, pre-delay excluded
    };
    for (Case const c :
         {Case{room, 542, 658}, Case{hall, 1781, 2078}, Case{plate, 429, 569}, Case{spring, 1584, 1872}}) {
        for (float predelayMs : {0.0f, 10.0f, 200.0f}) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << ", pre-delay " << predelayMs << " ms");
            ModuleRig<Reverb> runner(48000.0, 64);
            still(runner, c.type);
            runner.set("predelay", predelayMs);
            Channels const out = runner.renderEach(impulse(16000));
            auto const late = static_cast<std::uint64_t>(predelayMs * 48.0f);
            EXPECT_EQ(firstNonZero(out[0]), c.left + late);
            EXPECT_EQ(firstNonZero(out[1]), c.right + late);
        }
    }
}

TEST(Reverb, MixBlendsDryAndTrimmedWet) {
    Samples const input = sine(330.0, rate, 9600, 0.5);
    ModuleRig<Reverb> wetOnly(48000.0, 64), blended, dryOnly;
    still(wetOnly, hall);
    still(blended, hall);
    blended.set("mix", 0.3f);
    still(dryOnly, hall);
    dryOnly.set("mix", 0.0f);
    Channels const wet = wetOnly.renderEach(input), mixed = blended.renderEach(input),
                   dry = dryOnly.renderEach(input);
    for (std::uint64_t t = 0; t < input.size(); ++t) {
        ASSERT_EQ(dry[0][t], input[t]);
        // Mix 0.3: the dry signal at unit gain, the wet at 0.6 of the wet-only output.
        ASSERT_NEAR(mixed[0][t], input[t] + 0.6f * wet[0][t], 1e-5f) << t;
    }
    // The wet-only hall is trimmed by 1.36 against the bare tank: its first sample is
    // 1.36 × 0.5 × 0.5 × 0.1296 × (the low cut's first response to the impulse).
    ModuleRig<Reverb> impulseRunner(48000.0, 64);
    still(impulseRunner, hall);
    impulseRunner.set("predelay", 0.0f);
    impulseRunner.set("lowCut", 20.0f);
    Channels const out = impulseRunner.renderEach(impulse(2000));
    double const g = std::tan(std::numbers::pi * 20.0 / rate);
    double const lowCutFirst = 1.0 - g / (1.0 + g);
    EXPECT_NEAR(out[0][1781], 1.36 * 0.25 * 0.1296 * lowCutFirst, 1e-6);
}

TEST(Reverb, AMonoInputFeedsBothSidesAndAMonoOutputHalvesEachWet) {
    // Two in, two out, the same impulse on both: the reference.
    ModuleRig<Reverb> stereo(48000.0, 64);
    still(stereo, plate);
    stereo.set("mix", 0.5f);
    Channels const both = stereo.renderEach(impulse(4000));

    // One input channel, two outputs: both dry outputs carry it, and the tank hears it
    // as it heard the two equal channels.
    kv::ModuleInstanceOf<Reverb> instance;
    instance.params().find("type")->setValue(plate);
    instance.params().find("modulation")->setValue(0.0f);
    instance.params().find("mix")->setValue(0.5f);
    instance.prepare(kv::ProcessSpec{rate, 4000, 1, 2});
    kv::AudioBuffer in(1, 4000), out(2, 4000);
    in.channel(0)[0] = 1.0f;
    kv::ProcessContext context{.input = in.block(), .output = out.block()};
    {
        AudioThreadScope audio("Reverb process, one input channel");
        instance.process(context);
    }
    for (std::uint64_t t = 0; t < 4000; ++t) {
        ASSERT_EQ(out.channel(0)[t], both[0][t]) << t;
        ASSERT_EQ(out.channel(1)[t], both[1][t]) << t;
    }

    // One in, one out: the dry impulse, then half of each wet side.
    ModuleRig<Reverb> mono(rate, 64, 1, 1);
    still(mono, plate);
    mono.set("mix", 0.5f);
    Channels const single = mono.renderEach(impulse(4000));
    EXPECT_EQ(single[0][0], 1.0f);
    for (std::uint64_t t = 1; t < 4000; ++t)
        ASSERT_NEAR(single[0][t], 0.5f * (both[0][t] + both[1][t]), 1e-7f) << t;
}

TEST(Reverb, ATypeChangeFadesOutThenStartsTheNewTankEmpty) {
    ModuleRig<Reverb> switched(48000.0, 64);
    still(switched, hall);
    (void)switched.renderEach(impulse(24000));
    switched.set("type", static_cast<float>(plate));
    Channels const after = switched.renderEach(Samples(3000, 0.0f));
    // The hall fades over 20 ms (960 frames); the cleared plate then has nothing to say.
    EXPECT_GT(peak(after[0], 0, 64), 0.0f);
    EXPECT_EQ(peak(after[0], 960), 0.0f);
    EXPECT_EQ(peak(after[1], 960), 0.0f);
}

TEST(Reverb, SwitchingBackDuringTheFadeKeepsTheRingingTank) {
    ModuleRig<Reverb> steady(48000.0, 64), wavering;
    for (ModuleRig<Reverb>* runner : {&steady, &wavering}) {
        still(*runner, hall);
        (void)runner->renderEach(impulse(24000));
    }
    wavering.set("type", static_cast<float>(plate));
    (void)wavering.renderEach(Samples(448, 0.0f));
    wavering.set("type", static_cast<float>(hall));
    Channels const back = wavering.renderEach(Samples(3000, 0.0f));
    Channels const reference = steady.renderEach(Samples(3448, 0.0f));
    // Once the fade has come back up, the output is the untouched hall's.
    for (std::uint64_t t = 1000; t < 3000; ++t) ASSERT_EQ(back[0][t], reference[0][448 + t]) << t;
    EXPECT_GT(peak(back[0], 0, 100), 0.0f);
}

// The room and the hall read a run of frames from their lines before the run's inputs go
// in, several frames at a time; blocks of one frame go frame by frame. With the lines
// wobbling and the shimmer fed back from the outputs, every type must give the same floats.
TEST(Reverb, OutputDoesNotDependOnBlockSize) {
    for (Type const type : {room, hall, plate, spring}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        kv::test::expectSameOutputForAnyBlockSize<Reverb>(
            [&](ModuleRig<Reverb>& rig) {
                rig.set("type", static_cast<float>(type));
                rig.set("modulation", 1.0f);
                rig.set("shimmer", 0.5f);
                rig.set("mix", 0.7f);
            },
            Channels{kv::test::noise(9600, 31), kv::test::noise(9600, 32)});
    }
}

TEST(Reverb, TheTailCountsDecayShimmerAndPreDelay) {
    struct Case {
        float shimmer, decay, predelay;
        double seconds;
    };
    for (Case const c :
         {Case{0.0f, 1.8f, 10.0f, 2.71}, Case{1.0f, 1.8f, 10.0f, 5.41}, Case{0.5f, 10.0f, 200.0f, 22.7}}) {
        ModuleRig<Reverb> runner(48000.0, 64);
        runner.set("shimmer", c.shimmer);
        runner.set("decay", c.decay);
        runner.set("predelay", c.predelay);
        EXPECT_NEAR(runner.module().tailSeconds(), c.seconds, 1e-5);
    }
}

TEST(Reverb, ShimmerAddsOctavesAboveAndStaysBounded) {
    Samples input = sine(220.0, rate, 48000, 0.5);
    std::fill(input.begin() + 4800, input.end(), 0.0f);
    auto octaveShare = [&](float shimmer) {
        ModuleRig<Reverb> runner(48000.0, 64);
        still(runner, plate);
        runner.set("shimmer", shimmer);
        runner.set("decay", 4.0f);
        Channels const out = runner.renderEach(input);
        EXPECT_TRUE(allFinite(out));
        EXPECT_LT(peak(out[0]), 4.0f);
        return toneAmplitude(out[0], 440.0, rate, 9600, 48000) +
               toneAmplitude(out[0], 880.0, rate, 9600, 48000);
    };
    double const without = octaveShare(0.0f), with = octaveShare(1.0f);
    EXPECT_GT(with, 5.0 * without);
}

TEST(Reverb, SilenceAfterResetIsExactSilence) {
    for (Type type : {room, hall, plate, spring}) {
        ModuleRig<Reverb> runner(48000.0, 64);
        runner.set("type", static_cast<float>(type));
        runner.set("shimmer", 1.0f);
        Channels const out = runner.renderEach(Samples(48000, 0.0f));
        EXPECT_EQ(peak(out[0]), 0.0f);
        EXPECT_EQ(peak(out[1]), 0.0f);
    }
}

TEST(Reverb, RingsOnAfterBypass) {
    ModuleRig<Reverb> runner(48000.0, 64);
    still(runner, hall);
    (void)runner.renderEach(impulse(64));
    runner.set("bypass", 1.0f);
    Channels const out = runner.renderEach(Samples(24000, 0.0f));
    EXPECT_GT(peak(out[0], 12000), 1e-3f);
}

}  // namespace

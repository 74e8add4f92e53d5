// The routing and utility modules: mixer, splitter, gain and stereo width.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "Measures.h"
#include "ModuleRunner.h"
#include "Signals.h"
#include "kv/dsp/Biquad.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/routing/Mixer.h"
#include "kv/modules/routing/Splitter.h"
#include "kv/modules/utility/Gain.h"
#include "kv/modules/utility/StereoWidth.h"

namespace {

using Channels = std::vector<std::vector<float>>;
using kv::test::rate;

// Couples a module instance with the runner that feeds it blocks. The instance is declared first
// because members are constructed in that order and the runner's constructor takes a reference to
// it.
template <typename T>
struct Rig {
    kv::ModuleInstanceOf<T> instance;
    kv::test::ModuleRunner runner;

    Rig(std::uint64_t inputs, std::uint64_t outputs, std::uint64_t maxBlock = 512)
        : runner(instance, {.sampleRate = rate,
                            .maxBlockFrames = maxBlock,
                            .inputChannels = inputs,
                            .outputChannels = outputs}) {
        instance.prepare({.sampleRate = rate,
                          .maxBlockFrames = maxBlock,
                          .inputChannels = inputs,
                          .outputChannels = outputs});
    }
    // The id must name an existing parameter, as the result of find is dereferenced unchecked.
    // Smoothed parameters may still be on their way to the new value when rendering starts, so
    // tests skip the first frames or jump the ramp.
    void set(std::string_view id, float value) { instance.params().find(id)->setValue(value); }
    // The block size has to stay within the maxBlock given to the constructor, 512 by default.
    Channels render(Channels const& in, std::uint64_t block = 64) { return runner.render(in, block); }
};

// The same seed gives the same samples within a run, which tests use to build equal channels.
// Values stay within ±0.5, so the sum of two channels stays within ±1.
std::vector<float> noise(std::size_t frames, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> out(frames);
    for (float& v : out) v = value(random);
    return out;
}

// Compares from the given frame to the end of a, so b must be at least as long as a. A start at or
// past the end gives 0.
float largestDifference(std::vector<float> const& a, std::vector<float> const& b, std::size_t from = 0) {
    float worst = 0.0f;
    for (std::size_t i = from; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST(Mixer, DefaultsAddTheTwoBranchesSampleForSample) {
    Rig<kv::modules::Mixer> mixer(4, 2);
    Channels const in{noise(700, 1), noise(700, 2), noise(700, 3), noise(700, 4)};
    // Blocks of 37 do not divide 700 frames: 18 full blocks are followed by one of 34, so a short
    // last block is covered too.
    Channels const out = mixer.render(in, 37);
    for (std::size_t i = 0; i < 700; ++i) {
        // Inputs 0 and 1 are branch A, 2 and 3 branch B. Exact equality requires that the default
        // levels, balance, delay and polarity leave the samples untouched.
        ASSERT_EQ(out[0][i], in[0][i] + in[2][i]) << i;
        ASSERT_EQ(out[1][i], in[1][i] + in[3][i]) << i;
    }
}

TEST(Mixer, LevelBalanceAndPolarity) {
    // The seeds repeat on purpose: both branches carry the same stereo signal, which the polarity
    // check below needs for its cancellation.
    Channels const in{noise(2000, 1), noise(2000, 2), noise(2000, 1), noise(2000, 2)};
    {
        Rig<kv::modules::Mixer> mixer(4, 2);
        mixer.set("levelA", -60.0f);
        Channels const out = mixer.render(in);
        // A plain −60 dB gain of 0.001 would leave up to 0.0005 of A, far above this limit, so the
        // lowest level has to mean off. The first 1500 frames give the level time to settle.
        EXPECT_LT(largestDifference(out[0], in[2], 1500), 1e-7f) << "A at -60 dB is silent";
    }
    struct Case {
        // Balance turns down the far side linearly and leaves the near side at unity: −0.5 gives
        // left 1 and right 1 − 0.5 = 0.5.
        float balance, left, right;
    } const cases[] = {{-1.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 1.0f}, {1.0f, 0.0f, 1.0f}, {-0.5f, 1.0f, 0.5f}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.balance);
        Rig<kv::modules::Mixer> mixer(4, 2);
        mixer.set("panA", c.balance);
        // Branch B is switched off so that the output shows the balance of A alone.
        mixer.set("levelB", -60.0f);
        Channels const out = mixer.render(in);
        for (std::size_t i = 1500; i < 2000; ++i) {
            ASSERT_NEAR(out[0][i], c.left * in[0][i], 1e-6f);
            ASSERT_NEAR(out[1][i], c.right * in[1][i], 1e-6f);
        }
    }
    {
        // Equal inputs with B inverted cancel once the 5 ms (240 sample) crossfade is over.
        Rig<kv::modules::Mixer> mixer(4, 2);
        mixer.set("invertB", 1.0f);
        Channels const out = mixer.render(in);
        EXPECT_LT(largestDifference(out[0], std::vector<float>(2000, 0.0f), 240), 1e-7f);
        // Frame 100 lies inside the crossfade, where B does not yet cancel A; an instant flip
        // would give zero here.
        EXPECT_GT(std::abs(out[0][100]), 0.0f) << "the flip fades instead of jumping";
    }
}

TEST(Mixer, DelayAlignsAndInterpolates) {
    std::vector<float> impulse(3000, 0.0f);
    impulse[10] = 1.0f;
    {
        Rig<kv::modules::Mixer> mixer(4, 2);
        mixer.instance.params().find("delayA")->setValue(30.0f);
        // Jumping the ramp puts the full delay in place from the first frame. Otherwise the delay
        // would still be gliding when the impulse arrives at frame 10.
        mixer.instance.params().find("delayA")->ramp.jumpTo(30.0f);
        Channels const out =
            mixer.render({impulse, impulse, std::vector<float>(3000), std::vector<float>(3000)});
        // 30 ms at 48 kHz is 1440 samples, added to the impulse's own position.
        EXPECT_EQ(kv::test::loudestFrame(out[0]), 10u + 1440u);
    }
    {
        Rig<kv::modules::Mixer> mixer(4, 2);
        // A delay of 10.5 samples, 0.21875 ms, puts the impulse from frame 10 halfway between
        // frames 20 and 21, so interpolation shares it equally between them.
        float const ms = static_cast<float>(10.5 * 1000.0 / rate);
        mixer.set("delayA", ms);
        mixer.instance.params().find("delayA")->ramp.jumpTo(ms);
        Channels const out =
            mixer.render({impulse, impulse, std::vector<float>(3000), std::vector<float>(3000)});
        EXPECT_NEAR(out[0][20], 0.5f, 1e-3f);
        EXPECT_NEAR(out[0][21], 0.5f, 1e-3f);
    }
}

TEST(Mixer, TwoInputChannelsLeaveBranchBSilentAndMonoOutputGetsTheLeft) {
    Rig<kv::modules::Mixer> twoIn(2, 2);
    Channels const in{noise(300, 1), noise(300, 2)};
    Channels const out = twoIn.render(in);
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], in[1]);

    Rig<kv::modules::Mixer> monoOut(4, 1);
    Channels const four{noise(300, 1), noise(300, 2), noise(300, 3), noise(300, 4)};
    Channels const mono = monoOut.render(four);
    // The one output carries the left channels of both branches, inputs 0 and 2; the right
    // channels are not folded in.
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(mono[0][i], four[0][i] + four[2][i]);
}

TEST(Splitter, ModesRouteAsTheirNamesSay) {
    Channels const in{noise(1000, 1), noise(1000, 2)};
    std::vector<float> const zero(1000, 0.0f);
    // Outputs 0 and 1 form port A, 2 and 3 port B. Modes 0, 1 and 2 feed both ports, A alone or B
    // alone; mode 4 puts left on both channels of A and right on both of B. Mode 3, the crossover,
    // has its own test.
    struct Case {
        float mode;
        Channels expected;
    } const cases[] = {
        {0, {in[0], in[1], in[0], in[1]}},
        {1, {in[0], in[1], zero, zero}},
        {2, {zero, zero, in[0], in[1]}},
        {4, {in[0], in[0], in[1], in[1]}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mode);
        Rig<kv::modules::Splitter> splitter(2, 4);
        splitter.set("mode", c.mode);
        // The rig was prepared before the mode was set. Preparing again makes the new mode current
        // at once; a crossfade from the default mode would spoil the exact comparison.
        splitter.instance.prepare(
            {.sampleRate = rate, .maxBlockFrames = 512, .inputChannels = 2, .outputChannels = 4});
        Channels const out = splitter.render(in);
        for (std::size_t ch = 0; ch < 4; ++ch) EXPECT_EQ(out[ch], c.expected[ch]) << "channel " << ch;
    }
    // A mono input is left = right; fewer than four outputs drop port B.
    Rig<kv::modules::Splitter> mono(1, 2);
    mono.set("mode", 4);
    mono.instance.prepare(
        {.sampleRate = rate, .maxBlockFrames = 512, .inputChannels = 1, .outputChannels = 2});
    Channels const out = mono.render({in[0]});
    // In mode 4 port A carries the left input twice, and port B has no outputs to go to.
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], in[0]);
}

TEST(Splitter, CrossoverBandsSumToAFlatAllPass) {
    Rig<kv::modules::Splitter> splitter(2, 4);
    splitter.set("mode", 3);
    splitter.instance.prepare(
        {.sampleRate = rate, .maxBlockFrames = 512, .inputChannels = 2, .outputChannels = 4});
    for (double hz : {100.0, 700.0, 5000.0}) {
        SCOPED_TRACE(hz);
        // Clears the filters so that the previous tone does not ring into this measurement.
        splitter.instance.reset();
        std::vector<float> const tone = kv::test::sine(hz, rate, 9600, 0.5);
        Channels const out = splitter.render({tone, tone});
        std::vector<float> sum(tone.size());
        // Output 0 is the left channel's low band and output 2 its high band.
        for (std::size_t i = 0; i < tone.size(); ++i) sum[i] = out[0][i] + out[2][i];
        // Levels are compared instead of samples, because an all-pass sum keeps the amplitude but
        // shifts the phase. The first 4800 frames are skipped to let the filters settle.
        EXPECT_NEAR(kv::test::rms(sum, 4800) / kv::test::rms(tone, 4800), 1.0f, 0.005f);
        float const low = kv::test::rms(out[0], 4800) / kv::test::rms(tone, 4800);
        float const high = kv::test::rms(out[2], 4800) / kv::test::rms(tone, 4800);
        if (hz == 700.0) {
            // Linkwitz-Riley: each band is 6 dB down at the crossover.
            EXPECT_NEAR(low, 0.5f, 0.01f);
            EXPECT_NEAR(high, 0.5f, 0.01f);
        } else if (hz == 100.0) {
            EXPECT_GT(low, 0.99f);
            EXPECT_LT(high, 0.01f);
        } else {
            EXPECT_LT(low, 0.01f);
            EXPECT_GT(high, 0.99f);
        }
    }
}

TEST(Splitter, ModeChangesCrossfadeOverTwentyMilliseconds) {
    Rig<kv::modules::Splitter> splitter(2, 4);
    std::vector<float> const ones(2000, 1.0f);
    (void)splitter.render({ones, ones});
    splitter.set("mode", 1);  // A only: B fades from 1 to 0 over 960 samples
    Channels const out = splitter.render({ones, ones});
    // The fade starts from full level, so the mode change makes no step on its first frame.
    EXPECT_FLOAT_EQ(out[2][0], 1.0f);
    // 480 of 960 samples is the middle of the fade.
    EXPECT_NEAR(out[2][480], 0.5f, 0.002f);
    EXPECT_GT(out[2][958], 0.0f);
    EXPECT_EQ(out[2][960], 0.0f);
    // Port A gets the same signal in the old and the new mode, so the crossfade must not dip or
    // change it.
    EXPECT_EQ(out[0][500], 1.0f);
}

TEST(Gain, LevelsAndPolarity) {
    struct Case {
        // The factor is 10^(dB / 20): −6 dB gives 0.5012 and 24 dB gives 15.85.
        float db, factor;
    } const cases[] = {{0.0f, 1.0f}, {-48.0f, 0.0039811f}, {24.0f, 15.848932f}, {-6.0f, 0.5011872f}};
    Channels const in{noise(2000, 1), noise(2000, 2)};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.db);
        Rig<kv::modules::Gain> gain(2, 2);
        gain.set("gain", c.db);
        Channels const out = gain.render(in);
        // The gain has settled by frame 1500. The tolerance scales with the factor, so that the
        // −48 dB case is checked as strictly as the loud ones.
        for (std::size_t i = 1500; i < 2000; ++i)
            ASSERT_NEAR(out[1][i], in[1][i] * c.factor, 1e-5f * c.factor);
    }
    Rig<kv::modules::Gain> unity(2, 2);
    EXPECT_EQ(unity.render(in), in) << "0 dB passes the signal bit for bit";

    Rig<kv::modules::Gain> flip(2, 2);
    flip.set("invert", 1.0f);
    std::vector<float> const ones(500, 1.0f);
    Channels const out = flip.render({ones, ones});
    // The gain runs from 1 to −1 and so passes through zero in the middle.
    EXPECT_NEAR(out[0][119], 0.0f, 0.01f) << "halfway through the 240-sample crossfade";
    EXPECT_EQ(out[0][240], -1.0f);
    EXPECT_EQ(out[0][499], -1.0f);
}

TEST(Gain, OutputChannelsPastTheInputAreSilent) {
    Rig<kv::modules::Gain> gain(1, 2);
    gain.instance.prepare(
        {.sampleRate = rate, .maxBlockFrames = 512, .inputChannels = 1, .outputChannels = 2});
    Channels const out = gain.render({noise(300, 1)});
    // The single input is not copied to the second output; that channel must be written with
    // zeros.
    EXPECT_EQ(out[1], std::vector<float>(300, 0.0f));
}

TEST(StereoWidth, WidthScalesTheSideSignal) {
    Channels const in{noise(2000, 1), noise(2000, 2)};
    struct Case {
        float width;
    } const cases[] = {{0.0f}, {1.0f}, {2.0f}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.width);
        Rig<kv::modules::StereoWidth> width(2, 2);
        width.set("width", c.width);
        // The loop below checks from frame 0, so the width must not ramp up from its default.
        width.instance.params().find("width")->ramp.jumpTo(c.width);
        Channels const out = width.render(in);
        for (std::size_t i = 0; i < 2000; ++i) {
            // With left 0.4 and right 0.2, mid is 0.3 and side 0.1: width 0 gives 0.3 on both
            // channels, width 1 restores the input, and width 2 gives 0.5 and 0.1.
            float const mid = (in[0][i] + in[1][i]) * 0.5f, side = (in[0][i] - in[1][i]) * 0.5f;
            ASSERT_NEAR(out[0][i], mid + c.width * side, 1e-6f);
            ASSERT_NEAR(out[1][i], mid - c.width * side, 1e-6f);
        }
    }
}

TEST(StereoWidth, MonoBassMakesTheLowsMono) {
    Rig<kv::modules::StereoWidth> width(2, 2);
    width.set("monoBass", 200.0f);
    std::vector<float> const low = kv::test::sine(50.0, rate, 24000, 0.5);
    std::vector<float> const high = kv::test::sine(3000.0, rate, 24000, 0.5);
    std::vector<float> left(24000), right(24000);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = low[i] + high[i];
        // Right is the exact negative of left, so mid is zero and whatever the module takes from
        // the side signal is lost from the output.
        right[i] = -low[i] - high[i];  // everything is side signal
    }
    Channels const out = width.render({left, right});
    std::vector<float> lowSide(24000);
    // What stays different between the channels: the highs pass, the lows are mostly gone.
    for (std::size_t i = 0; i < left.size(); ++i) lowSide[i] = (out[0][i] - out[1][i]) * 0.5f;
    float const kept = kv::test::rms(lowSide, 12000) / kv::test::rms(left, 12000);
    // If just the 3 kHz tone survives, one of two equally strong tones is left, so the ratio is
    // close to 1/√2 ≈ 0.707. Measuring from frame 12000 leaves out the filter's settling.
    EXPECT_NEAR(kept, kv::test::rms(high, 12000) / kv::test::rms(left, 12000), 0.02f);

    Rig<kv::modules::StereoWidth> mono(1, 2);
    mono.instance.prepare(
        {.sampleRate = rate, .maxBlockFrames = 512, .inputChannels = 1, .outputChannels = 2});
    Channels const passed = mono.render({left});
    // With one input channel there is no side signal to scale: the input passes unchanged to the
    // first output and the second stays silent.
    EXPECT_EQ(passed[0], left);
    EXPECT_EQ(passed[1], std::vector<float>(24000, 0.0f));
}

}  // namespace

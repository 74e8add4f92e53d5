/*
 * Checks what kv::ModuleInstance does around a module's own processing: bypass fades, the dry path
 * aligned to the latency, the mix, tails, smoothed parameters and timing. Most tests prepare an
 * instance, set a parameter, run constant or known signals through it in blocks and compare frames
 * with values worked out from the fade length. The module's call log shows when it was processed,
 * reset or left alone. Blocks run inside an AudioThreadScope, so allocating while processing fails
 * the test. A parameter change takes effect at the next block that has frames.
 */
#include "kv/module/ModuleInstance.h"

#include "AudioThreadGuard.h"
#include "TestModules.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using kv::ModuleInstanceOf;
using kv::ProcessSpec;
using kv::test::BlockRunner;

/// Runs blocks of one constant input through an instance, in place, and collects
/// output channel `watch`.
template <typename Instance>
std::vector<float> runConstant(Instance& instance, BlockRunner& runner, float input, std::uint64_t blocks,
                               std::uint64_t frames, std::uint64_t watch = 0) {
    std::vector<float> out;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        // Processing is in place, so the previous block's output has to be overwritten with the
        // input each time.
        runner.fill(input);
        {
            // The scope covers only the run; growing `out` below allocates and must stay outside
            // it.
            kv::test::AudioThreadScope audio("ModuleInstance::process");
            runner.run(instance, frames);
        }
        out.insert(out.end(), runner.channel(watch), runner.channel(watch) + frames);
    }
    return out;
}

// A sample rate and the length of its 10 ms fade, rounded to whole frames: 48000 × 0.01 = 480.
struct FadeCase {
    double sampleRate;
    std::uint64_t fadeFrames;
};

class BypassFade : public testing::TestWithParam<FadeCase> {};

// The module outputs silence and the input is 1, so the output is 1 − wet gain: the fade
// itself, frame by frame.
TEST_P(BypassFade, LastsTenMillisecondsAndItsFirstFrameAlreadySteps) {
    auto const [rate, fadeFrames] = GetParam();
    ModuleInstanceOf<kv::test::GainModule> instance;
    instance.moduleObject().params.gain.setValue(0.0f);
    instance.prepare(ProcessSpec{rate, 256, 2, 2});
    BlockRunner runner(2, 256);
    instance.bypassParam().setValue(1.0f);
    // 8 × 256 = 2048 frames, enough for the longest fade here (960) and a stretch of settled
    // output after it.
    std::vector<float> const out = runConstant(instance, runner, 1.0f, 8, 256);

    // The first frame has already moved by one step, 1/480 at 48 kHz. Frame number fadeFrames, at
    // index fadeFrames − 1, therefore lands exactly on 1.
    EXPECT_NEAR(out[0], 1.0f / static_cast<float>(fadeFrames), 1e-6f);
    EXPECT_LT(out[fadeFrames - 2], 1.0f);
    EXPECT_EQ(out[fadeFrames - 1], 1.0f) << "the fade must end after exactly " << fadeFrames << " frames";
    for (std::size_t i = 1; i < fadeFrames; ++i) ASSERT_GT(out[i], out[i - 1]) << i;
    for (std::size_t i = fadeFrames; i < out.size(); ++i) ASSERT_EQ(out[i], 1.0f) << i;
}

INSTANTIATE_TEST_SUITE_P(Rates, BypassFade,
                         testing::Values(FadeCase{44100, 441}, FadeCase{48000, 480}, FadeCase{96000, 960},
                                         FadeCase{22050, 221}));  // 220.5 rounds away from zero

TEST(ModuleInstance, BypassSwitchedBackWithinTheFadeReversesWithoutAJump) {
    ModuleInstanceOf<kv::test::GainModule> instance;
    instance.moduleObject().params.gain.setValue(0.0f);
    instance.prepare(ProcessSpec{48000, 100, 2, 2});
    BlockRunner runner(2, 100);
    instance.bypassParam().setValue(1.0f);
    // 100 of the 480 fade frames pass, which leaves the dry share at 100/480, about 0.208.
    std::vector<float> out = runConstant(instance, runner, 1.0f, 1, 100);
    instance.bypassParam().setValue(0.0f);
    std::vector<float> const back = runConstant(instance, runner, 1.0f, 6, 100);
    out.insert(out.end(), back.begin(), back.end());

    float largestStep = 0.0f;
    for (std::size_t i = 1; i < out.size(); ++i)
        largestStep = std::max(largestStep, std::abs(out[i] - out[i - 1]));
    // The steepest allowed step is that of a full fade, 1/480. The factor 1.001 only leaves room
    // for float rounding.
    EXPECT_LE(largestStep, 1.0f / 480.0f * 1.001f);
    // The way back starts where the fade stood and again takes 480 frames, so each step is a 480th
    // of the remaining 100/480. The 600 frames run after the switch are enough to finish it.
    EXPECT_NEAR(out[100], 100.0f / 480.0f - (100.0f / 480.0f) / 480.0f, 1e-5f);  // heading back from there
    EXPECT_EQ(out.back(), 0.0f);                                                 // fully back in
    EXPECT_EQ(instance.moduleObject().log.text().find('r'), std::string_view::npos)
        << "a module that never left completely is not reset";
}

// x[n] is distinct at every frame, so any shift in time shows.
float signalAt(std::uint64_t n) {
    // Values repeat after 97 frames, more than the latencies of 3, 5 and 37 tested with this
    // signal, so a misplaced delay cannot match by chance. They are also never 0, which sets them
    // apart from the silence before the delay fills.
    return 0.01f + static_cast<float>(n % 97) / 97.0f;
}

// Wet and dry carry the same signal delayed by 5 frames, so a blend of the two at any ratio must
// give that same signal. A dry path without the delay would show up as soon as a fade starts.
TEST(ModuleInstance, BypassTogglesNeverMoveTheSignalOfALatentModule) {
    constexpr std::uint64_t latency = 5, frames = 64;
    ModuleInstanceOf<kv::test::DelayModule<latency>> instance;
    instance.prepare(ProcessSpec{48000, frames, 2, 2});
    EXPECT_EQ(instance.latency(), latency);
    BlockRunner runner(2, frames);
    std::uint64_t n = 0;
    for (std::uint64_t block = 0; block < 40; ++block) {
        // On at block 3, off in the middle of the fade, on again, and off after a long rest.
        if (block == 3 || block == 12 || block == 30) instance.bypassParam().setValue(1.0f);
        // The fade takes 480 frames, 7.5 blocks of 64, and each switch back comes 4 blocks after
        // the switch on, so it turns around in mid-fade.
        if (block == 7 || block == 16 || block == 34) instance.bypassParam().setValue(0.0f);
        for (std::uint64_t i = 0; i < frames; ++i)
            runner.channel(0)[i] = runner.channel(1)[i] = signalAt(n + i);
        {
            kv::test::AudioThreadScope audio("ModuleInstance::process");
            runner.run(instance, frames);
        }
        for (std::uint64_t i = 0; i < frames; ++i, ++n) {
            // For the first 5 frames the delay lines hold nothing but silence.
            float const expected = n < latency ? 0.0f : signalAt(n - latency);
            ASSERT_NEAR(runner.channel(0)[i], expected, 1e-5f) << "frame " << n << " in block " << block;
            ASSERT_NEAR(runner.channel(1)[i], expected, 1e-5f) << "frame " << n;
        }
    }
}

TEST(ModuleInstance, FullyBypassedOutputIsTheInputDelayedByTheLatency) {
    constexpr std::uint64_t latency = 37;
    ModuleInstanceOf<kv::test::DelayModule<latency>> instance;
    // Set before prepare, so the instance starts fully bypassed with no fade and its first block
    // is already pure dry signal.
    instance.bypassParam().setValue(1.0f);
    instance.prepare(ProcessSpec{48000, 16, 2, 2});
    BlockRunner runner(2, 16);
    std::uint64_t n = 0;
    for (int block = 0; block < 10; ++block) {
        for (std::uint64_t i = 0; i < 16; ++i) runner.channel(0)[i] = runner.channel(1)[i] = signalAt(n + i);
        {
            kv::test::AudioThreadScope audio("ModuleInstance::process");
            runner.run(instance, 16);
        }
        // Compared exactly, since no blend takes part. The latency of 37 spans more than two
        // blocks of 16, so the dry line has to carry its contents across blocks.
        for (std::uint64_t i = 0; i < 16; ++i, ++n)
            ASSERT_EQ(runner.channel(1)[i], n < latency ? 0.0f : signalAt(n - latency)) << n;
    }
    EXPECT_EQ(instance.moduleObject().log.processes, 0u);
}

TEST(ModuleInstance, AModulePreparedWhileBypassedRunsOnlyAfterBypassAndIsResetFirst) {
    ModuleInstanceOf<kv::test::GainModule> instance;
    instance.bypassParam().setValue(1.0f);
    instance.prepare(ProcessSpec{48000, 64, 2, 2});
    BlockRunner runner(2, 64);
    runConstant(instance, runner, 1.0f, 3, 64);
    // Only the prepare is logged: three bypassed blocks did not reach the module.
    EXPECT_EQ(instance.moduleObject().log.text(), "p");

    instance.moduleObject().params.gain.setValue(0.0f);
    instance.bypassParam().setValue(0.0f);
    std::vector<float> const out = runConstant(instance, runner, 1.0f, 1, 64);
    EXPECT_EQ(instance.moduleObject().log.text(), "prx");
    // The module plays 0 and the dry signal is 1, so one fade step of 1/480 leaves about 0.9979.
    EXPECT_NEAR(out[0], 1.0f - 1.0f / 480.0f, 1e-6f);  // fading in from the dry signal

    // Out completely and back: the module is reset once more, on the audio thread.
    instance.bypassParam().setValue(1.0f);
    runConstant(instance, runner, 1.0f, 10, 64);
    instance.bypassParam().setValue(0.0f);
    runConstant(instance, runner, 1.0f, 1, 64);
    // After "prx", the fade out takes 480 frames, 7.5 blocks of 64, so the module runs in 8 of the
    // 10 blocks. The last 2 skip it, and coming back adds the second r and one more x.
    EXPECT_EQ(instance.moduleObject().log.text(), "prxxxxxxxxxrx");
}

TEST(ModuleInstance, LeavingBypassResetsALatentModuleWithoutAllocating) {
    ModuleInstanceOf<kv::test::DelayModule<64>> instance;
    instance.prepare(ProcessSpec{48000, 128, 2, 2});
    BlockRunner runner(2, 128);
    runConstant(instance, runner, 1.0f, 2, 128);
    instance.bypassParam().setValue(1.0f);
    runConstant(instance, runner, 1.0f, 6, 128);
    instance.bypassParam().setValue(0.0f);
    // The input switches to 0 here so that wet and dry differ: the dry delay still gives 1 while a
    // cleared module gives 0. An uncleared one would also give 1, and the first frame would be
    // exactly 1.
    std::vector<float> const out = runConstant(instance, runner, 0.0f, 1, 128);  // guarded inside
    // substr(1) drops the prepare. Two normal blocks and 4 for the fade (480 / 128 = 3.75) make
    // the six x; the last two bypassed blocks add nothing.
    EXPECT_EQ(instance.moduleObject().log.text().substr(1), "xxxxxxrx");
    // The module's line was cleared (its wet output is 0, not the ones it held), while the
    // dry path still holds the ones of 64 frames ago.
    EXPECT_NEAR(out[0], 1.0f - 1.0f / 480.0f, 1e-6f);
}

/// A module breaking the contract: its reset allocates.
struct AllocatingReset {
    static inline kv::ModuleInfo const info{.id = "test.bad", .name = "Bad", .category = "utility"};
    struct Params {};
    Params params;
    std::unique_ptr<int> scratch;
    void prepare(ProcessSpec const&) {}
    void process(kv::ProcessContext&) noexcept {}
    // Each call makes a new int and frees the one before, which is what the guard reports when it
    // happens inside an AudioThreadScope.
    void reset() noexcept { scratch = std::make_unique<int>(0); }
};

TEST(ModuleInstance, AResetThatAllocatesIsCaughtWhenTheModuleLeavesBypass) {
    ModuleInstanceOf<AllocatingReset> instance;
    instance.bypassParam().setValue(1.0f);
    instance.prepare(ProcessSpec{48000, 64, 2, 2});
    BlockRunner runner(2, 64);
    // One block while bypassed; the module is not called, so nothing is reported yet.
    runConstant(instance, runner, 1.0f, 1, 64);
    instance.bypassParam().setValue(0.0f);
    // The first block out of bypass calls reset inside runConstant's guarded scope. The macro
    // passes only if that produces a single non-fatal failure containing this text.
    EXPECT_NONFATAL_FAILURE(runConstant(instance, runner, 1.0f, 1, 64), "allocated or freed memory");
}

TEST(ModuleInstance, MixBlendsWetWithTheLatencyAlignedDry) {
    constexpr std::uint64_t latency = 3, frames = 128;
    ModuleInstanceOf<kv::test::DelayModule<latency, true>> instance;
    // With a gain of 2 the wet signal is 2x, so a settled mix of 0.25 gives 0.25 × 2x + 0.75 × x =
    // 1.25x.
    instance.moduleObject().params.gain.setValue(2.0f);
    instance.prepare(ProcessSpec{48000, frames, 2, 2});
    instance.mixParam().setValue(0.25f);
    BlockRunner runner(2, frames);
    std::uint64_t n = 0;
    for (int block = 0; block < 12; ++block) {
        for (std::uint64_t i = 0; i < frames; ++i)
            runner.channel(0)[i] = runner.channel(1)[i] = signalAt(n + i);
        {
            kv::test::AudioThreadScope audio("ModuleInstance::process");
            runner.run(instance, frames);
        }
        for (std::uint64_t i = 0; i < frames; ++i, ++n) {
            float const x = n < latency ? 0.0f : signalAt(n - latency);
            if (n == 0) continue;
            // 20 ms at 48 kHz are 960 frames. The 12 blocks of 128 reach frame 1536, so both the
            // glide and the settled mix are checked.
            if (n < 960) {
                // The mix glides over 20 ms from 1 toward 0.25: between the two blends.
                ASSERT_LE(runner.channel(0)[i], 2.0f * x + 1e-5f) << n;
                ASSERT_GE(runner.channel(0)[i], 1.25f * x - 1e-5f) << n;
            } else {
                ASSERT_NEAR(runner.channel(0)[i], 0.25f * 2.0f * x + 0.75f * x, 1e-5f) << n;
            }
        }
    }
}

TEST(ModuleInstance, MixOfOneWithItsRampFinishedLeavesTheModuleOutputUntouched) {
    using Constant = kv::test::ShapeModule<2, 2, 1, 1, true>;
    ModuleInstanceOf<Constant> instance;
    instance.moduleObject().level = 0.5f;
    instance.prepare(ProcessSpec{48000, 32, 2, 2});
    BlockRunner runner(2, 32);
    // Any blend would compute NaN × 0 from this input; the untouched output stays 0.5.
    std::vector<float> const out =
        runConstant(instance, runner, std::numeric_limits<float>::quiet_NaN(), 2, 32);
    for (float v : out) ASSERT_EQ(v, 0.5f);

    // The glide's first frame already lies below 1, so the dry signal, and with it the NaN, enters
    // at index 0.
    instance.mixParam().setValue(0.999f);
    std::vector<float> const blended =
        runConstant(instance, runner, std::numeric_limits<float>::quiet_NaN(), 1, 32);
    EXPECT_TRUE(std::isnan(blended[0])) << "a mix below 1 blends the dry signal in";
}

// A tail length and the number of whole blocks the module keeps running after the fade. The tail
// is capped at 60 s, turned into samples at 48 kHz and rounded up to blocks: 2880000 / 4096 =
// 703.1 gives 704. A NaN tail counts as none.
struct TailCase {
    double tailSeconds;
    std::uint64_t frames;
    std::uint64_t ringingBlocks;
};

class TailOnBypass : public testing::TestWithParam<TailCase> {};

// The tail module adds 0.25 to what it hears, so the output is 1.25 while the module
// sounds (fading, then ringing over the full dry signal) and 1 once only the dry remains.
TEST_P(TailOnBypass, RingsOnForItsTailInWholeBlocksThenPassesDry) {
    auto const [tail, frames, ringingBlocks] = GetParam();
    ModuleInstanceOf<kv::test::TailModule> instance;
    instance.moduleObject().tail = tail;
    instance.prepare(ProcessSpec{48000, frames, 2, 2});
    BlockRunner runner(2, frames);
    runConstant(instance, runner, 1.0f, 2, frames);

    // Both block sizes, 512 and 4096, exceed the 480 frames of the fade, so it begins and ends
    // within the next block.
    instance.bypassParam().setValue(1.0f);
    std::vector<float> const fade = runConstant(instance, runner, 1.0f, 1, frames, 1);
    // While fading, the module hears the input times g and adds 0.25, and the dry signal comes in
    // at 1 − g. The sum is 1.25 at every g.
    for (float v : fade) ASSERT_NEAR(v, 1.25f, 1e-6f) << "the module's own output is never faded";

    std::uint64_t ringing = 0;
    // The extra two blocks end the loop if the module never stops ringing, so that the count check
    // fails instead of the test hanging.
    while (ringing < ringingBlocks + 2) {
        std::vector<float> const out = runConstant(instance, runner, 1.0f, 1, frames, 1);
        // A dry block gives exactly 1 and leaves the loop uncounted.
        if (out[0] != 1.25f) break;
        // Earlier blocks heard a 1, so a 0 here also relies on loudestInput describing the latest
        // block alone.
        EXPECT_EQ(instance.moduleObject().loudestInput, 0.0f) << "a ringing module hears silence";
        ++ringing;
    }
    EXPECT_EQ(ringing, ringingBlocks);
    std::vector<float> const after = runConstant(instance, runner, 1.0f, 3, frames, 1);
    for (float v : after) ASSERT_EQ(v, 1.0f);
    // The 3 are the two blocks before the bypass and the one with the fade.
    EXPECT_EQ(instance.moduleObject().log.processes, 3 + ringingBlocks)
        << "a finished tail stops calling the module";
}

INSTANTIATE_TEST_SUITE_P(Tails, TailOnBypass,
                         testing::Values(TailCase{2.0, 512, 188},     // 96000 samples: 187.5 blocks
                                         TailCase{600.0, 4096, 704},  // cut to 60 s: 2880000 samples
                                         TailCase{0.0, 512, 0},
                                         TailCase{std::numeric_limits<double>::quiet_NaN(), 512, 0}));

// A module with a tail has its input faded rather than its output. One block of 480 frames holds
// the whole fade, so the loudest sample it hears is the first one.
TEST(ModuleInstance, ATailModuleFadesItsInputAndTheDryTheOtherWay) {
    ModuleInstanceOf<kv::test::TailModule> instance;
    instance.prepare(ProcessSpec{48000, 480, 2, 2});
    BlockRunner runner(2, 480);
    instance.bypassParam().setValue(1.0f);
    runConstant(instance, runner, 1.0f, 1, 480);
    // The module heard the input faded: its first frame by one step below 1.
    EXPECT_NEAR(instance.moduleObject().loudestInput, 1.0f - 1.0f / 480.0f, 1e-6f);
}

// With no inputs there is no dry signal to fade to, so the output must reach 0.
TEST(ModuleInstance, AnInstrumentFadesToSilenceWhenBypassed) {
    ModuleInstanceOf<kv::test::ShapeModule<0, 2>> instance;
    instance.moduleObject().level = 0.5f;
    instance.prepare(ProcessSpec{48000, 480, 0, 2});
    BlockRunner runner(2, 480);
    instance.bypassParam().setValue(1.0f);
    std::vector<float> out;
    for (int b = 0; b < 3; ++b) {
        runner.fill(0.7f);  // stale contents of the output channels
        {
            kv::test::AudioThreadScope audio("ModuleInstance::process");
            runner.run(instance, 480, 0, 2);
        }
        out.insert(out.end(), runner.channel(1), runner.channel(1) + 480);
    }
    EXPECT_NEAR(out[0], 0.5f * (1.0f - 1.0f / 480.0f), 1e-6f);
    // The fade's last frame, number 480, is already fully silent; the level of 0.5 has no
    // remainder after it.
    EXPECT_EQ(out[479], 0.0f);
    for (std::size_t i = 480; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

// Describes one channel layout: `what` is printed on a failure, and the two lists hold one value
// per channel.
struct RoutingCase {
    char const* what;
    std::uint64_t inputs, outputs;
    std::vector<float> inputValues;  // one constant per input channel
    std::vector<float> bypassed;     // expected per output channel
};

template <typename Module>
std::vector<float> bypassedOutput(RoutingCase const& c) {
    ModuleInstanceOf<Module> instance;
    // Bypassed before prepare, so there is no fade and a single block already shows the settled
    // routing.
    instance.bypassParam().setValue(1.0f);
    instance.prepare(ProcessSpec{48000, 16, c.inputs, c.outputs});
    BlockRunner runner(std::max(c.inputs, c.outputs), 16);
    // Channels without an input value hold 9, which no case expects. An output the dry signal
    // fails to reach would show it.
    for (std::uint64_t ch = 0; ch < runner.buffer.channelCount(); ++ch)
        std::fill_n(runner.channel(ch), 16, ch < c.inputValues.size() ? c.inputValues[ch] : 9.0f);
    {
        kv::test::AudioThreadScope audio("ModuleInstance::process");
        runner.run(instance, 16, c.inputs, c.outputs);
    }
    std::vector<float> out;
    for (std::uint64_t ch = 0; ch < c.outputs; ++ch) out.push_back(runner.channel(ch)[15]);
    return out;
}

// Main input channels repeat over the outputs when there are more outputs than inputs, and the key
// channels 7 and 8 are left out even though the buffer contains them.
TEST(ModuleInstance, BypassedOutputsHearTheMainInputOfTheSamePosition) {
    using kv::test::ShapeModule;
    RoutingCase const monoToStereo{"mono dry on both outputs", 1, 2, {3}, {3, 3}};
    EXPECT_EQ((bypassedOutput<ShapeModule<1, 2>>(monoToStereo)), monoToStereo.bypassed) << monoToStereo.what;
    RoutingCase const keyed{"a key input never reaches the output", 4, 2, {1, 2, 7, 8}, {1, 2}};
    EXPECT_EQ((bypassedOutput<ShapeModule<2, 2, 2, 1>>(keyed)), keyed.bypassed) << keyed.what;
    RoutingCase const split{"every output bus gets the dry signal", 2, 4, {1, 2}, {1, 2, 1, 2}};
    EXPECT_EQ((bypassedOutput<ShapeModule<2, 2, 1, 2>>(split)), split.bypassed) << split.what;
    RoutingCase const stereoFromMono{"a stereo module fed mono repeats it", 1, 2, {5}, {5, 5}};
    EXPECT_EQ((bypassedOutput<ShapeModule<2, 2>>(stereoFromMono)), stereoFromMono.bypassed)
        << stereoFromMono.what;
}

TEST(ModuleInstance, ABlockOfNoFramesChangesNothing) {
    ModuleInstanceOf<kv::test::DelayModule<0, true>> instance;
    instance.prepare(ProcessSpec{48000, 64, 2, 2});
    instance.mixParam().setValue(0.5f);
    instance.bypassParam().setValue(1.0f);
    BlockRunner runner(2, 64);
    {
        kv::test::AudioThreadScope audio("ModuleInstance::process");
        // No frames means no step for the ramps either: the mix's target stays at 1 although 0.5
        // was set, and the module is not called.
        runner.run(instance, 0);
    }
    EXPECT_EQ(instance.mixParam().ramp.target, 1.0f);
    EXPECT_FALSE(instance.mixParam().ramp.running());
    EXPECT_EQ(instance.moduleObject().log.text(), "p");
}

TEST(ModuleInstance, SmoothedParametersGetTheirRampRetargetedAtEachBlock) {
    ModuleInstanceOf<kv::test::GainModule> instance;
    instance.prepare(ProcessSpec{48000, 240, 2, 2});
    kv::Param& glide = instance.moduleObject().params.glide;
    // The ramp length is fixed by prepare from the sample rate: 48000 × 0.01 = 480.
    EXPECT_EQ(glide.ramp.length, 480u);  // 10 ms
    glide.setValue(1.0f);
    BlockRunner runner(2, 240);
    runConstant(instance, runner, 0.0f, 1, 240);
    // One block of 240 frames is half the ramp, so it stands halfway between 0 and 1. The second
    // block lands on 1 exactly rather than nearly.
    EXPECT_NEAR(glide.ramp.current, 0.5f, 1e-5f);
    runConstant(instance, runner, 0.0f, 1, 240);
    EXPECT_EQ(glide.ramp.current, 1.0f);
    EXPECT_FALSE(glide.ramp.running());
}

TEST(ModuleInstance, ResetClearsTheDryPathAndTheModule) {
    ModuleInstanceOf<kv::test::DelayModule<8>> instance;
    instance.bypassParam().setValue(1.0f);
    instance.prepare(ProcessSpec{48000, 16, 2, 2});
    BlockRunner runner(2, 16);
    // Fills the dry delay line of 8 frames with ones, so that leftovers would be visible after the
    // reset.
    runConstant(instance, runner, 1.0f, 2, 16);
    instance.reset();
    std::vector<float> const out = runConstant(instance, runner, 1.0f, 1, 16);
    // A cleared line gives 8 frames of silence before the new input comes through.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0.0f) << i;
    for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(out[i], 1.0f) << i;
    // There is no x: the instance stays bypassed across the reset, so the module is reset but
    // never processed.
    EXPECT_EQ(instance.moduleObject().log.text(), "pr");
}

TEST(ModuleInstance, TimingCountsFramesOnlyWhileSwitchedOn) {
    ModuleInstanceOf<kv::test::GainModule> instance;
    instance.prepare(ProcessSpec{48000, 64, 2, 2});
    BlockRunner runner(2, 64);
    runConstant(instance, runner, 1.0f, 2, 64);
    // The two blocks before this ran with timing off and are not counted.
    EXPECT_EQ(instance.takeFramesProcessed(), 0u);
    instance.setTiming(true);
    runConstant(instance, runner, 1.0f, 3, 64);
    // 3 blocks of 64 frames. Taking the count also clears it, so a second call gives 0.
    EXPECT_EQ(instance.takeFramesProcessed(), 192u);
    EXPECT_EQ(instance.takeFramesProcessed(), 0u);
    runConstant(instance, runner, 1.0f, 1, 64);
    instance.setTiming(true);  // already on: keeps counting
    // The 64 frames were counted before setTiming(true) was called again, and a restart of the
    // counters there would have lost them.
    EXPECT_EQ(instance.takeFramesProcessed(), 64u);
    instance.setTiming(false);
    runConstant(instance, runner, 1.0f, 1, 64);
    instance.setTiming(true);  // switched on afresh: counters start from zero
    EXPECT_EQ(instance.takeFramesProcessed(), 0u);
    (void)instance.takeElapsedNanoseconds();
}

}  // namespace

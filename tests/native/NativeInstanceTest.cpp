/*
 * Tests the wrapper that runs one native module as an instance of the framework. The module is a
 * fake inside the test program: it notes what reaches it in the global calls and takes its answers
 * from the global behaviour, which is why the fixture resets it before each test. A Descriptor
 * describes the fake, define turns it into the definition an instance is made from, and run sends
 * one block through process under the allocation guard. The tests then compare what the fake was
 * told with what the framework side gave or got back.
 */
#include "kv/native/NativeInstance.h"

#include "AudioThreadGuard.h"
#include "TestModule.h"

#include <gtest/gtest.h>

#include "kv/base/AudioBuffer.h"

#include <array>
#include <cmath>
#include <limits>

using kv::native::NativeInstance;
using kvtest::behaviour;
using kvtest::calls;
using kvtest::Descriptor;

namespace {

// Uses EXPECT because ASSERT needs a function that returns nothing; when describe fails, the
// reason is reported and null goes to the caller.
std::shared_ptr<kv::native::Definition const> define(Descriptor const& d) {
    // The same form the loader's messages use for a module without a usable id.
    std::string label = "native module 1";
    std::string error;
    auto definition = kv::native::describe(&d.module, "acme", nullptr, label, error);
    EXPECT_NE(definition, nullptr) << error;
    return definition;
}

class NativeInstanceTest : public testing::Test {
protected:
    // The counters are global, so calls made by an earlier test would otherwise be counted in the
    // next.
    void SetUp() override { kvtest::resetTestModule(); }

    // One block through the framework, as the graph runs it, under the allocation guard.
    void run(kv::ModuleInstance& instance, kv::AudioBuffer const& in, kv::AudioBuffer& out,
             std::span<kv::MidiEvent const> events = {}, kv::Transport transport = {}) {
        kv::ProcessContext context{in.block(), out.block(), events, transport};
        // Started after the context is built and ended with the function, so the guard watches
        // little besides process.
        kv::test::AudioThreadScope audio("NativeInstance::process");
        instance.process(context);
    }

    // An output filled with a value the module would not write, such as 7, shows later which
    // samples were written and which were left alone.
    static kv::AudioBuffer filled(std::uint64_t channels, std::uint64_t frames, float value) {
        kv::AudioBuffer buffer(channels, frames);
        for (std::uint64_t c = 0; c < channels; ++c) std::fill_n(buffer.channel(c), frames, value);
        return buffer;
    }

    Descriptor descriptor;
};

}  // namespace

TEST_F(NativeInstanceTest, MakesOneInstanceWithRealParametersAndDestroysIt) {
    {
        // The constructor makes the module's instance at once, before any prepare, and the end of
        // this block destroys it.
        NativeInstance instance(define(descriptor));
        EXPECT_EQ(calls.create, 1);
        EXPECT_TRUE(instance.hasInstance());
        kv::ParamList const& params = instance.params();
        ASSERT_EQ(params.size(), 4u);  // level, tap, mode, then the framework's bypass
        EXPECT_EQ(params[0]->id, "level");
        EXPECT_EQ(params[0]->get(), 1.0f);
        EXPECT_EQ(params[1]->get(), 0.0f);
        EXPECT_EQ(params[2]->get(), 1.0f);  // 1.4 snapped to a whole option
        EXPECT_EQ(params[3]->id, "bypass");
        // The mix parameter exists only for modules that ask for it with a flag.
        EXPECT_EQ(params.find("mix"), nullptr);
        EXPECT_TRUE(params.problems().empty());
        EXPECT_EQ(instance.info().id, "acme.probe");
        EXPECT_NE(instance.holder(), nullptr);
        EXPECT_EQ(calls.destroy, 0);
    }
    EXPECT_EQ(calls.destroy, 1);
}

TEST_F(NativeInstanceTest, StartsParametersAtTheirSnappedAndClampedDefaults) {
    // Defaults are snapped to steps counted from min and kept within min and max. 1.25 at a step
    // of 0.5 is 2.5 steps, which rounds to 3 and gives 1.5. 2.0 with min 0.1 and a step of 1 is
    // 1.9 steps, which rounds to 2 and gives 2.1. A step of 0 snaps nothing, so 1 and 9 are only
    // moved to the limits 2 and 8.
    struct Case {
        char const* what;
        float min, max, step, defaultValue, expected;
    } const cases[] = {
        {"below min", 2.0f, 8.0f, 0.0f, 1.0f, 2.0f},
        {"above max", 2.0f, 8.0f, 0.0f, 9.0f, 8.0f},
        {"half a step rounds away from zero", 0.0f, 8.0f, 0.5f, 1.25f, 1.5f},
        {"snapped from min", 0.1f, 8.0f, 1.0f, 2.0f, 2.1f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Descriptor d;
        d.params[0].mapping = KV_MAPPING_LINEAR;
        d.params[0].min = c.min, d.params[0].max = c.max, d.params[0].step = c.step;
        d.params[0].default_value = c.defaultValue;
        NativeInstance instance(define(d));
        EXPECT_FLOAT_EQ(instance.params()[0]->get(), c.expected);
        // The ramp has to start at the same value, or the first block would glide in from
        // somewhere else.
        EXPECT_FLOAT_EQ(instance.params()[0]->ramp.current, c.expected);
    }
}

TEST_F(NativeInstanceTest, ForwardsTheSpecAndEveryBlockField) {
    NativeInstance instance(define(descriptor));
    instance.prepare({.sampleRate = 44100.0, .maxBlockFrames = 256, .inputChannels = 2, .outputChannels = 2});
    EXPECT_EQ(calls.prepare, 1);
    EXPECT_EQ(calls.spec.sample_rate, 44100.0);
    EXPECT_EQ(calls.spec.max_frames, 256u);
    EXPECT_EQ(calls.spec.input_channels, 2u);
    EXPECT_EQ(calls.spec.output_channels, 2u);

    instance.params()[0]->setValue(0.5f);
    // Each rise to 1 counts as a press. All three values are set before the one block runs, so a
    // wrapper that looked only at the latest value would miss a press.
    for (float v : {1.0f, 0.0f, 1.0f}) instance.params()[1]->setValue(v);  // two presses
    // A note on at frame 3 and the matching note off at frame 9, each a message of three bytes.
    std::array<kv::MidiEvent, 2> const events{kv::MidiEvent{3, 0x90, 60, 100, 3}, kv::MidiEvent{9, 0x80, 60, 0, 3}};
    kv::Transport const transport{.tempoBpm = 96.0, .numerator = 7, .denominator = 8, .beatPosition = 12.5,
                                  .samplePosition = 123456, .playing = true};
    kv::AudioBuffer const in = filled(2, 64, 0.8f);
    kv::AudioBuffer out(2, 64);
    run(instance, in, out, events, transport);

    EXPECT_EQ(calls.process, 1);
    // The block's own length, not the prepared maximum of 256.
    EXPECT_EQ(calls.frames, 64u);
    EXPECT_EQ(calls.inputCount, 2u);
    EXPECT_EQ(calls.outputCount, 2u);
    EXPECT_EQ(calls.paramCount, 3u);  // the module's own, not bypass
    EXPECT_EQ(calls.values[0], 0.5f);
    EXPECT_EQ(calls.values[2], 1.0f);
    EXPECT_EQ(calls.presses[1], 2u);
    ASSERT_EQ(calls.eventCount, 2u);
    EXPECT_EQ(calls.events[1].frame_offset, 9u);
    EXPECT_EQ(calls.events[1].status, 0x80);
    EXPECT_EQ(calls.events[0].data2, 100);
    EXPECT_EQ(calls.events[0].size, 3);
    EXPECT_EQ(calls.tempo, 96.0);
    EXPECT_EQ(calls.beatPosition, 12.5);
    EXPECT_EQ(calls.samplePosition, 123456);
    EXPECT_EQ(calls.numerator, 7);
    EXPECT_EQ(calls.denominator, 8);
    EXPECT_EQ(calls.playing, 1u);
    EXPECT_FLOAT_EQ(out.channel(1)[63], 0.4f);  // 0.8 × level 0.5
}

TEST_F(NativeInstanceTest, PassesOnlyPreparedChannelsAndSilencesTheRest) {
    NativeInstance instance(define(descriptor));
    instance.prepare({.sampleRate = 48000.0, .maxBlockFrames = 64, .inputChannels = 2, .outputChannels = 2});
    // Four channels although two were prepared: the module must not be handed more than it was
    // told to expect.
    kv::AudioBuffer const in = filled(4, 32, 1.0f);
    kv::AudioBuffer out = filled(4, 32, 7.0f);
    run(instance, in, out);
    EXPECT_EQ(calls.inputCount, 2u);
    EXPECT_EQ(calls.outputCount, 2u);
    EXPECT_EQ(out.channel(0)[31], 1.0f);
    for (std::uint64_t c : {2u, 3u}) {
        SCOPED_TRACE(c);
        // The buffer held 7 before, so a zero here was written by the wrapper and not just left
        // over.
        EXPECT_EQ(out.channel(c)[0], 0.0f);
        EXPECT_EQ(out.channel(c)[31], 0.0f);
    }
}

TEST_F(NativeInstanceTest, StartsAtTheBlocksFirstFrame) {
    NativeInstance instance(define(descriptor));
    instance.prepare({.sampleRate = 48000.0, .maxBlockFrames = 64, .inputChannels = 2, .outputChannels = 2});
    kv::AudioBuffer in = filled(2, 32, 1.0f);
    // Marks the block's first frame. At the default level of 1 it must come out at the same place,
    // frame 8.
    in.channel(0)[8] = 3.0f;
    kv::AudioBuffer out = filled(2, 32, 7.0f);
    // Covers frames 8 to 23, so 7 and 24 are the nearest frames that must stay as they were. The
    // context is built here because run always passes whole buffers.
    kv::ProcessContext context{in.block().subBlock(8, 16), out.block().subBlock(8, 16), {}, {}};
    {
        kv::test::AudioThreadScope audio("NativeInstance::process");
        instance.process(context);
    }
    EXPECT_EQ(calls.frames, 16u);
    EXPECT_EQ(out.channel(0)[7], 7.0f);  // before the block: untouched
    EXPECT_EQ(out.channel(0)[8], 3.0f);
    EXPECT_EQ(out.channel(0)[24], 7.0f);  // after it
}

TEST_F(NativeInstanceTest, AnEmptyBlockCallsNothing) {
    NativeInstance instance(define(descriptor));
    instance.prepare({});
    kv::AudioBuffer const in(2, 0);
    kv::AudioBuffer out(2, 0);
    run(instance, in, out);
    // The wrapper returns before the module is reached, so a module never has to deal with a block
    // of no frames.
    EXPECT_EQ(calls.process, 0);
}

TEST_F(NativeInstanceTest, WithoutAnInstanceItIsSilentAndCallsNothingElse) {
    behaviour.createNull = true;
    // Values other than zero, so the zeros expected below can only come from the wrapper and not
    // from the fake.
    behaviour.tail = 2.0;
    behaviour.latency = 10;
    {
        NativeInstance instance(define(descriptor));
        EXPECT_FALSE(instance.hasInstance());
        instance.prepare({});
        kv::AudioBuffer const in = filled(2, 16, 1.0f);
        kv::AudioBuffer out = filled(2, 16, 7.0f);
        run(instance, in, out);
        EXPECT_EQ(out.channel(0)[0], 0.0f);
        EXPECT_EQ(out.channel(1)[15], 0.0f);
        EXPECT_EQ(instance.latencySamples(), 0u);
        EXPECT_EQ(instance.tailSeconds(), 0.0);
        EXPECT_TRUE(instance.saveState().empty());
        // With an instance an empty state is passed on and accepted; without one nothing can take
        // it.
        EXPECT_FALSE(instance.loadState({}));
        std::array<float, 4> readings{9, 9, 9, 9};
        instance.read(readings);
        // The caller's readings are left as they were, not cleared.
        EXPECT_EQ(readings[0], 9.0f);
        instance.reset();
    }
    EXPECT_EQ(calls.create, 1);
    // Destroy is in the sum too: a create that gave null leaves nothing to destroy. One zero for
    // the sum shows that each count is zero.
    EXPECT_EQ(calls.destroy + calls.prepare + calls.process + calls.reset + calls.read + calls.save + calls.load, 0);
}

TEST_F(NativeInstanceTest, ReportsLatencyAndResetsThroughTheModule) {
    behaviour.latency = 32;
    NativeInstance instance(define(descriptor));
    instance.prepare({});
    EXPECT_EQ(instance.latencySamples(), 32u);
    EXPECT_EQ(instance.latency(), 32u);
    // Counted first, so that a reset made during prepare would not upset the comparison.
    int const before = calls.reset;
    instance.reset();
    EXPECT_EQ(calls.reset, before + 1);
}

TEST_F(NativeInstanceTest, UsesOnlyTailsAboveZeroAndBelowTenMinutes) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const infinity = std::numeric_limits<double>::infinity();
    // The limit of 600 seconds is itself refused. NaN fails every comparison, so it is caught only
    // if the check asks whether the tail is inside the range, not whether it is outside.
    struct Case {
        double reported, expected;
    } const cases[] = {{599.0, 599.0}, {0.5, 0.5}, {600.0, 0.0}, {0.0, 0.0}, {-1.0, 0.0}, {nan, 0.0},
                       {infinity, 0.0}};
    NativeInstance instance(define(descriptor));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.reported);
        // The module is asked afresh on each call, so one instance serves all cases.
        behaviour.tail = c.reported;
        EXPECT_EQ(instance.tailSeconds(), c.expected);
    }
}

TEST_F(NativeInstanceTest, SavesOnlyAStateOfOneByteTo16MebibytesThatIsFilledAsReported) {
    struct Case {
        char const* what;
        std::size_t reported, written, expectedSize;
        // Saving takes two calls, the first for the size and the second to fill a buffer of that
        // size. A size of 0 or one above 16777216 ends it after the first. When 10 bytes are
        // reported and 9 written, both calls are made and the state is dropped, because its end
        // was never filled in.
        int expectedCalls;
    } const cases[] = {
        {"sound", 4, 4, 4, 2},
        {"none", 0, 0, 0, 1},
        {"over 16 MiB", 16777217, 16777217, 0, 1},
        {"reports 10, writes 9", 10, 9, 0, 2},
    };
    NativeInstance instance(define(descriptor));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The instance and its counter are shared by all cases, so the count starts again for
        // each.
        calls.save = 0;
        behaviour.stateReported = c.reported;
        behaviour.stateWritten = c.written;
        std::vector<std::byte> const state = instance.saveState();
        EXPECT_EQ(state.size(), c.expectedSize);
        EXPECT_EQ(calls.save, c.expectedCalls);
        if (!state.empty()) {
            EXPECT_EQ(state.front(), std::byte{0x5a});
            // The second call is told how much room there is: exactly the size that the first one
            // reported.
            EXPECT_EQ(calls.saveCapacity, c.reported);
        }
    }
}

TEST_F(NativeInstanceTest, LoadsStatesUpTo16Mebibytes) {
    NativeInstance instance(define(descriptor));
    // One byte over 16 MiB. It is refused before the module sees it.
    std::vector<std::byte> const tooLarge(16777217);
    EXPECT_FALSE(instance.loadState(tooLarge));
    EXPECT_EQ(calls.load, 0);

    // An empty state is still a state and goes to the module with size 0; the lower limit of one
    // byte applies only to saving.
    EXPECT_TRUE(instance.loadState({}));
    EXPECT_EQ(calls.load, 1);
    EXPECT_EQ(calls.loadSize, 0u);

    // The size is fine this time, so the false below is the module's own answer passed back.
    behaviour.loadResult = 0;
    std::vector<std::byte> const state(5);
    EXPECT_FALSE(instance.loadState(state));
    EXPECT_EQ(calls.loadSize, 5u);
}

TEST_F(NativeInstanceTest, ReadsOnlyIntoASpanThatHoldsEveryReading) {
    NativeInstance instance(define(descriptor));
    // One short of the module's four readings. Nothing is read at all, not just the part that
    // would fit.
    std::array<float, 3> shortSpan{9, 9, 9};
    instance.read(shortSpan);
    EXPECT_EQ(calls.read, 0);
    EXPECT_EQ(shortSpan[0], 9.0f);

    std::array<float, 5> span{9, 9, 9, 9, 9};
    instance.read(span);
    EXPECT_EQ(calls.read, 1);
    // The module is told its own count and not the span's length of 5, so the last element keeps
    // its 9.
    EXPECT_EQ(calls.readCount, 4u);  // meter 1 + scope 3
    EXPECT_EQ(span[3], 4.0f);
    EXPECT_EQ(span[4], 9.0f);

    Descriptor silent;
    silent.module.reading_count = 0;  // read stays set, but there is nothing to read
    NativeInstance quiet(define(silent));
    instance.read(span);
    quiet.read(span);
    // The earlier read, plus one from the first instance; the instance without readings adds none.
    EXPECT_EQ(calls.read, 2);
}

TEST_F(NativeInstanceTest, RunsUnderTheFrameworksBypassAndMix) {
    // Has to be set before define, which reads the descriptor.
    descriptor.module.flags = KV_MODULE_MIX_CONTROL;
    NativeInstance instance(define(descriptor));
    ASSERT_NE(instance.params().find("mix"), nullptr);
    instance.prepare({.sampleRate = 48000.0, .maxBlockFrames = 64, .inputChannels = 2, .outputChannels = 2});
    instance.params()[0]->setValue(2.0f);  // wet = 2 × input
    kv::AudioBuffer const in = filled(2, 64, 0.5f);
    kv::AudioBuffer out(2, 64);

    instance.mixParam().setValue(0.25f);
    // 40 blocks of 64 frames are 2560 frames, about 53 ms at 48 kHz; the glide needs 960.
    for (int block = 0; block < 40; ++block) run(instance, in, out);  // past the 20 ms mix glide
    // The wet signal is 1.0 and the dry 0.5, so the result is 0.25 + 0.375 = 0.625.
    EXPECT_NEAR(out.channel(0)[63], 0.25f * 1.0f + 0.75f * 0.5f, 1e-6f);

    // Fully wet, so the dry signal expected at the end can come only from the bypass and not from
    // the mix.
    instance.mixParam().setValue(1.0f);
    instance.bypassParam().setValue(1.0f);
    // 1280 frames, about 27 ms, which also outlasts the glide of the mix back to 1.
    for (int block = 0; block < 20; ++block) run(instance, in, out);  // past the 10 ms fade
    // Counted only after the fade, during which the module may still be called.
    int const processed = calls.process;
    run(instance, in, out);
    EXPECT_EQ(calls.process, processed);  // fully bypassed: the module is not called
    EXPECT_EQ(out.channel(1)[10], 0.5f);  // the dry input
}

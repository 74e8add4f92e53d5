/*
 * Drives the looper as a player would, by pressing its buttons between stretches of audio, and
 * checks its state, its readings and what it plays. `LooperRig` joins the instance to a runner; a
 * press only sets parameters and shows its effect once the next audio is rendered, which is why
 * tests render before they look at `state`. The frames played between two `record` presses
 * therefore set the loop length exactly. Levels are mostly checked in mid-loop, clear of the fades
 * at both ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "AudioThreadGuard.h"
#include "ModuleRunner.h"
#include "Signals.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/utility/Looper.h"

namespace {

using Channels = std::vector<std::vector<float>>;
using kv::modules::Looper;
using kv::test::rate;

// The values must match the numbers the looper reports in its first reading, since `state` hands
// that reading back as an int.
enum State { Empty = 0, Waiting = 1, Recording = 2, Playing = 3, Overdubbing = 4, Stopped = 5 };

// `instance` has to be declared before `runner`: members are constructed in that order, and the
// runner is built from the instance.
struct LooperRig {
    kv::ModuleInstanceOf<Looper> instance;
    kv::test::ModuleRunner runner;
    std::uint64_t block;

    explicit LooperRig(std::uint64_t blockFrames = 64, std::uint64_t outputs = 2, std::uint64_t inputs = 2)
        : runner(instance, {.sampleRate = rate,
                            .maxBlockFrames = 512,
                            .inputChannels = inputs,
                            .outputChannels = outputs}),
          block(blockFrames) {
        set("memory", 0);  // 30 s
        // The memory choice is set before this call, and one frame is rendered after it, so tests
        // start with the recording memory already in place.
        instance.prepare(
            {.sampleRate = rate, .maxBlockFrames = 512, .inputChannels = inputs, .outputChannels = outputs});
        (void)runner.renderFrames({}, 1, 1);  // the first block takes the memory
    }
    // `id` must name an existing parameter, because the result of `find` is used directly.
    void set(std::string_view id, float value) { instance.params().find(id)->setValue(value); }
    // Goes down and up again with no audio in between, so the looper has to register the press
    // itself: by the next block the value is back at 0. Several presses may be queued this way
    // before one render.
    void press(std::string_view id) {
        set(id, 1.0f);
        set(id, 0.0f);
    }
    Channels play(Channels const& in) { return runner.render(in, block); }
    Channels silence(std::uint64_t frames) { return runner.renderFrames({}, frames, block); }
    // Slot 0 is the state, 1 the play position, 2 the length in seconds and 3 the playhead in
    // percent; from slot 4 on come two values per waveform column. Filling with -1 makes a slot
    // that was not written stand out.
    std::vector<float> readings() const {
        std::vector<float> out(Looper::readingCount, -1.0f);
        instance.read(out);
        return out;
    }
    int state() const { return static_cast<int>(readings()[0]); }
    float lengthSeconds() const { return readings()[2]; }
};

std::vector<float> ramp(std::size_t frames, float from, float step) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = from + step * static_cast<float>(i);
    return out;
}

std::vector<float> constant(std::size_t frames, float value) {
    return std::vector<float>(frames, value);
}

TEST(Looper, RecordTwiceMakesAFreeLoopFadedAtItsEnds) {
    LooperRig looper;
    std::size_t const length = 9600;  // 0.2 s
    std::vector<float> const left = constant(length, 0.5f), right = constant(length, -0.25f);
    looper.press("record");
    (void)looper.play({left, right});
    EXPECT_EQ(looper.state(), Recording);
    looper.press("record");
    Channels const out = looper.silence(length);
    EXPECT_EQ(looper.state(), Playing);
    EXPECT_NEAR(looper.lengthSeconds(), 0.2f, 1e-6f);
    // The loop plays from frame 0 at once, faded in and out over 5 ms (240 frames).
    EXPECT_EQ(out[0][0], 0.0f);
    // The fade is linear, so halfway through its 240 frames the level is half of 0.5.
    EXPECT_NEAR(out[0][120], 0.25f, 1e-6f);
    EXPECT_NEAR(out[0][240], 0.5f, 1e-6f);
    EXPECT_NEAR(out[1][5000], -0.25f, 1e-6f);
    EXPECT_NEAR(out[0][length - 1], 0.0f, 1e-6f);
    // The tolerance allows for one fade step, 0.5 / 240 = 0.0021, at the far end.
    EXPECT_NEAR(out[0][length - 121], 0.25f, 2.5e-3f);
    Channels const again = looper.silence(length);
    EXPECT_EQ(again[0], out[0]) << "the loop goes round";
}

TEST(Looper, PressesDriveTheStateMachine) {
    struct Step {
        char const* press;  // nullptr: just play a while
        State expected;
    };
    struct Case {
        char const* name;
        std::vector<Step> steps;
    };
    std::vector<Case> const cases{
        {"record, record, record overdubs, record back to playing",
         {{"record", Recording}, {"record", Playing}, {"record", Overdubbing}, {"record", Playing}}},
        {"play stops a playing loop, record plays it again",
         {{"record", Recording}, {"play", Playing}, {"play", Stopped}, {"record", Playing}}},
        {"stop on a free pass keeps the loop, stopped",
         {{"record", Recording}, {"stop", Stopped}, {"play", Playing}}},
        {"undo while recording abandons the pass", {{"record", Recording}, {"undo", Empty}}},
        {"undo during an overdub returns to playing",
         {{"record", Recording}, {"record", Playing}, {"record", Overdubbing}, {"undo", Playing}}},
        {"clear empties", {{"record", Recording}, {"record", Playing}, {"clear", Empty}, {"play", Empty}}},
        {"play and stop do nothing when empty", {{"play", Empty}, {"stop", Empty}, {"undo", Empty}}},
        {"overdub stop",
         {{"record", Recording}, {"record", Playing}, {"record", Overdubbing}, {"stop", Stopped}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        LooperRig looper;
        // 4800 frames are 0.1 s, longer than the 50 ms minimum, so a closed pass is kept.
        std::vector<float> const tone = constant(4800, 0.3f);
        for (Step const& step : c.steps) {
            if (step.press != nullptr) looper.press(step.press);
            (void)looper.play({tone, tone});
            EXPECT_EQ(looper.state(), step.expected) << "after " << (step.press ? step.press : "playing");
        }
    }
}

TEST(Looper, APassShorterThanFiftyMillisecondsIsDropped) {
    LooperRig looper(512);
    looper.press("record");
    // Both presses are handled in the next block, so the pass holds no frames and ends as Empty
    // instead of Playing.
    looper.press("record");
    (void)looper.silence(512);
    EXPECT_EQ(looper.state(), Empty);
}

TEST(Looper, BarLengthWaitsForTheBarLineAndClosesByItself) {
    LooperRig looper(512);
    looper.set("length", 2);  // 2 bars
    looper.runner.transport = {
        .tempoBpm = 120.0, .numerator = 4, .denominator = 4, .beatPosition = 2.5, .playing = true};
    // 1.5 beats to the bar line at 120 bpm: 36000 frames.
    looper.press("record");
    (void)looper.silence(512);
    EXPECT_EQ(looper.state(), Waiting);
    // While waiting, the reading shows the target: 2 bars of 4 beats at 120 bpm are 4 s.
    EXPECT_FLOAT_EQ(looper.lengthSeconds(), 4.0f);
    std::vector<float> signal(36000 + 192000 + 4800, 0.0f);
    // Marks the part before the bar line as loud and the part to be recorded as quiet.
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = i < 36000 - 512 ? 1.0f : 0.25f;
    // 512 frames have passed; the bar line is at frame 36000, the bar pass ends at 228000.
    (void)looper.play({std::vector<float>(signal.begin() + 512, signal.begin() + 35000), {}});
    EXPECT_EQ(looper.state(), Waiting);
    (void)looper.play(
        {std::vector<float>(signal.begin() + 35000, signal.begin() + 36000 + 192000 - 512), {}});
    // 227488 frames have run by now, 512 short of the end at 228000. The next 1024 cross it
    // without another press.
    EXPECT_EQ(looper.state(), Recording);
    (void)looper.silence(1024);
    EXPECT_EQ(looper.state(), Playing);
    EXPECT_FLOAT_EQ(looper.lengthSeconds(), 4.0f);
}

TEST(Looper, BarTargetFollowsTheSignature) {
    struct Case {
        std::uint32_t numerator, denominator;
        // Beats are counted in quarters: a 6/8 bar is 6 * 4 / 8 = 3 beats, so two bars at 120 bpm
        // last 3 s.
        float seconds;
    } const cases[] = {{4, 4, 4.0f}, {6, 8, 3.0f}, {3, 0, 4.0f}};  // a 0 denominator counts as 4 beats
    for (Case const& c : cases) {
        SCOPED_TRACE(c.denominator);
        LooperRig looper(512);
        looper.set("length", 2);
        looper.runner.transport = {
            .tempoBpm = 120.0, .numerator = c.numerator, .denominator = c.denominator, .playing = true};
        looper.press("record");
        (void)looper.silence(512);
        EXPECT_FLOAT_EQ(looper.lengthSeconds(), c.seconds);
    }
}

TEST(Looper, StopDiscardsABarPassBeforeItCompletes) {
    LooperRig looper(512);
    looper.set("length", 1);
    looper.press("record");  // transport stopped: records at once, closes after one bar
    (void)looper.silence(4800);
    EXPECT_EQ(looper.state(), Recording);
    looper.press("stop");
    (void)looper.silence(512);
    EXPECT_EQ(looper.state(), Empty);
}

TEST(Looper, UndoAndRedoActOnTheNewestLayer) {
    LooperRig looper(64);
    std::size_t const length = 4800;
    looper.press("record");
    (void)looper.play({constant(length, 0.1f), constant(length, 0.1f)});
    looper.press("record");  // closes: a 0.1 loop
    (void)looper.silence(length);
    // Recording for exactly one loop length lets the layer cover the whole loop once.
    looper.press("record");  // overdub 0.2 over a whole pass
    (void)looper.play({constant(length, 0.2f), constant(length, 0.2f)});
    looper.press("record");
    Channels heard = looper.silence(length);
    EXPECT_NEAR(heard[0][2400], 0.3f, 1e-5f) << "base and layer";

    looper.press("undo");
    heard = looper.silence(length);
    EXPECT_NEAR(heard[0][2400], 0.1f, 1e-5f) << "the layer is silent";
    looper.press("redo");
    heard = looper.silence(length);
    EXPECT_NEAR(heard[0][2400], 0.3f, 1e-5f) << "and back";

    looper.press("undo");
    looper.press("record");  // a new overdub fixes the undone layer as dropped
    (void)looper.play({constant(length, 0.05f), constant(length, 0.05f)});
    looper.press("record");
    looper.press("redo");  // nothing to redo: the new layer was not undone
    heard = looper.silence(length);
    // The base 0.1 plus the new 0.05. A result of 0.35 would mean the dropped 0.2 layer had come
    // back.
    EXPECT_NEAR(heard[0][2400], 0.15f, 1e-5f);
}

TEST(Looper, HalfSpeedAndReverse) {
    std::size_t const length = 4800;
    std::vector<float> const rising = ramp(length, 0.0f, 1.0f / length);
    // The closing press is left pending, so a speed or direction set right after this call applies
    // from the first frame played.
    auto recordLoop = [&](LooperRig& looper) {
        looper.press("record");
        (void)looper.play({rising, rising});
        looper.press("record");
    };
    {
        LooperRig looper;
        recordLoop(looper);
        looper.set("half", 1.0f);
        Channels const out = looper.silence(2 * length);
        // Each frame is visited twice: frame k at output 2k, halfway values between.
        EXPECT_NEAR(out[0][2000], rising[1000], 1e-6f);
        // An odd output frame falls between two loop frames and gets their average.
        EXPECT_NEAR(out[0][2001], (rising[1000] + rising[1001]) * 0.5f, 1e-6f);
        EXPECT_NEAR(looper.readings()[1], 0.0f, 1e-4f) << "round again after two lengths";
    }
    {
        LooperRig looper;
        recordLoop(looper);
        looper.set("reverse", 1.0f);
        Channels const out = looper.silence(length);
        EXPECT_NEAR(out[0][0], rising[0] * 0.0f, 1e-6f);
        // Reverse goes from frame 0 straight to the last frame. That one has nearly full level in
        // the recording but is faded to at most about 1 / 240 = 0.004, within the tolerance.
        EXPECT_NEAR(out[0][1], rising[length - 1 - 0] * 0.0f + 0.0f, 0.01f);  // faded end
        // After the first frame, output t plays loop frame length - t, so output 1000 is frame
        // 3800.
        EXPECT_NEAR(out[0][1000], rising[length - 1000], 1e-6f);
    }
}

TEST(Looper, OneOutputChannelGetsTheInputPlusTheLoopsAverage) {
    LooperRig looper(64, 1);
    std::size_t const length = 4800;
    looper.press("record");
    (void)looper.play({constant(length, 0.4f), constant(length, 0.2f)});
    looper.press("record");
    Channels const out = looper.play({constant(length, 0.01f), constant(length, 0.0f)});
    // The left input of 0.01 passes through, and the loop adds (0.4 + 0.2) / 2 = 0.3.
    EXPECT_NEAR(out[0][2400], 0.01f + 0.3f, 1e-6f);

    LooperRig mono(64, 2, 1);  // mono input: the right channel records the left
    mono.press("record");
    (void)mono.play({constant(length, 0.4f)});
    mono.press("record");
    Channels const both = mono.silence(length);
    EXPECT_NEAR(both[1][2400], 0.4f, 1e-6f);
}

TEST(Looper, TheWaveformRebuildsASlicePerBlock) {
    LooperRig looper(512);
    std::size_t const length = 480000;  // 10 s: 2400 frames per column
    std::vector<float> signal(length, 0.0f);
    // Integer division picks column 7, frames 16800 to 19199, as the single loud one.
    for (std::size_t i = 0; i < length; ++i) signal[i] = i / 2400 == 7 ? 0.8f : 0.1f;
    looper.press("record");
    (void)looper.play({signal, signal});
    looper.press("record");
    // Closing clears the wave and rebuilds 16384 frames a block: 30 blocks for 10 s.
    (void)looper.silence(512 * 29);
    std::vector<float> wave = looper.readings();
    // 29 blocks cover 29 * 16384 = 475136 frames, and column 199 starts at 199 * 2400 = 477600.
    // The thirtieth block gets past the end.
    EXPECT_EQ(wave[4 + 2 * 199 + 1], 0.0f) << "the last column is not rebuilt yet";
    (void)looper.silence(512);
    wave = looper.readings();
    // The second value of a column is its peak in percent, so 0.8 reads as 80.
    EXPECT_NEAR(wave[4 + 2 * 7 + 1], 80.0f, 1e-4f);
    EXPECT_NEAR(wave[4 + 2 * 8 + 1], 10.0f, 1e-4f);
    EXPECT_NEAR(wave[4 + 2 * 199 + 1], 10.0f, 1e-4f);
    EXPECT_NEAR(wave[3], 100.0f * (30.0f * 512.0f) / 480000.0f, 1e-3f) << "the playhead";
}

TEST(Looper, HeldAudioLeavesOutTheLayerBeingRecorded) {
    LooperRig looper(64);
    std::size_t const length = 4800;
    EXPECT_FALSE(looper.instance.requestHeldAudio()) << "no loop yet";
    looper.press("record");
    (void)looper.play({constant(length, 0.1f), constant(length, 0.1f)});
    looper.press("record");
    (void)looper.silence(length);
    // This overdub stays open until the end of the test, so the copy is made while 0.3 is being
    // layered over the base.
    looper.press("record");  // overdubbing
    (void)looper.play({constant(100, 0.3f), constant(100, 0.3f)});
    ASSERT_TRUE(looper.instance.requestHeldAudio());
    ASSERT_TRUE(looper.instance.requestHeldAudio()) << "a second request joins the first";
    (void)looper.play({constant(length, 0.3f), constant(length, 0.3f)});
    std::optional<kv::HeldAudio> const held = looper.instance.takeHeldAudio();
    ASSERT_TRUE(held);
    // The layer was already open when the copy was requested, so it does not count as a change.
    EXPECT_FALSE(held->changed);
    ASSERT_EQ(held->frames, length);
    // The base alone: with the open layer mixed in, the level would be 0.4.
    EXPECT_NEAR(held->left[2400], 0.1f, 1e-6f);
    EXPECT_FALSE(looper.instance.takeHeldAudio()) << "taken once";
}

TEST(Looper, ANewLayerDuringACopyMarksItChanged) {
    LooperRig looper(64);
    // At 4096 frames a block the copy needs 118 blocks, so the few rendered below leave it
    // unfinished when the layers arrive.
    std::size_t const length = 480000;
    looper.press("record");
    (void)looper.play({constant(length, 0.1f), constant(length, 0.1f)});
    looper.press("record");
    (void)looper.silence(64);
    ASSERT_TRUE(looper.instance.requestHeldAudio());
    (void)looper.silence(64);  // the copy starts: 4096 frames a block
    looper.press("record");    // layer 1
    (void)looper.silence(64);
    looper.press("record");
    looper.press("record");  // layer 2: the copy can't go on
    (void)looper.silence(64 * 4);
    // The result is available after about six blocks, so the new layer ended the copy early
    // instead of leaving the request waiting.
    std::optional<kv::HeldAudio> const held = looper.instance.takeHeldAudio();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->changed);
}

// Layer numbers wrap after 65535. A frame an old layer wrote must never pass for part of
// the open layer when its number comes round again, or undo would silence it.
TEST(Looper, AReusedLayerNumberLeavesOldLayersAlone) {
    // The rig's own block size plays no part here; the renders go straight to the runner with
    // their own sizes to keep this long run quick.
    LooperRig looper(1);
    std::size_t const length = 100000;
    looper.press("record");
    (void)looper.runner.renderFrames({constant(length, 0.1f), constant(length, 0.1f)}, length, 512);
    looper.press("record");
    // Layer 1: 0.2 over the last 2000 frames of the loop, kept.
    (void)looper.runner.renderFrames({}, length - 2000, 512);
    looper.press("record");
    (void)looper.runner.renderFrames({constant(2000, 0.2f), constant(2000, 0.2f)}, 2000, 512);
    looper.press("record");
    // 65534 more layers of one frame each near the start, then one more: layer 1 again.
    for (int k = 0; k < 65534; ++k) {
        // Opens and closes one overdub per rendered frame. The play head moves from frame 0 to
        // 65534 over the whole loop, so these layers stay clear of the old one, which starts at
        // frame 98000.
        looper.press("record");
        looper.press("record");
        (void)looper.runner.renderFrames({}, 1, 1);
    }
    (void)looper.runner.renderFrames({}, 512, 512);
    looper.press("record");  // layer 1 again, open
    (void)looper.runner.renderFrames({}, 64, 64);
    looper.press("undo");
    std::vector<std::vector<float>> out = looper.runner.renderFrames({}, length, 512);
    // Wherever the play head is, somewhere in this pass it crosses the old layer's frames.
    float loudest = 0.0f;
    for (float v : out[0]) loudest = std::max(loudest, v);
    // The base 0.1 plus the old layer's 0.2. If undo had taken the old frames for its own, the
    // peak would be 0.1.
    EXPECT_NEAR(loudest, 0.3f, 1e-4f) << "the old layer is still heard after undo of the new one";
}

TEST(Looper, ResetStopsAtFrameZeroAndIgnoresEarlierPresses) {
    LooperRig looper;
    std::size_t const length = 4800;
    looper.press("record");
    (void)looper.play({constant(length, 0.2f), constant(length, 0.2f)});
    looper.press("record");
    (void)looper.silence(1000);
    looper.press("clear");  // pressed while bypassed: ignored
    // Renders no frames, so the press is still unhandled when `reset` runs.
    looper.runner.renderFrames({}, 0, 1);
    {
        // Runs `reset` under the audio thread guard, since it has to be callable from there.
        kv::test::AudioThreadScope audio("reset");
        looper.instance.reset();
    }
    (void)looper.silence(64);
    // Stopped and not Empty shows that the loop survived and the earlier clear was dropped.
    EXPECT_EQ(looper.state(), Stopped);
    EXPECT_EQ(looper.readings()[1], 0.0f);
}

TEST(Looper, LongestLoopChangeDiscardsTheLoop) {
    LooperRig looper;
    looper.press("record");
    (void)looper.play({constant(4800, 0.2f), constant(4800, 0.2f)});
    looper.press("record");
    (void)looper.silence(64);
    looper.set("memory", 1);
    // The changed memory setting is picked up and completed between blocks, in this order, before
    // audio runs again.
    looper.instance.refreshAssets();
    looper.instance.finishAssets();
    (void)looper.silence(64);
    EXPECT_EQ(looper.state(), Empty);
}

}  // namespace

/*
 * Plays kv::SpeedTrainer through short blocks with a MusicClock and an EngineClock, and checks the
 * tempo of the spans that come out and the state the trainer shows after a block. TrainerRun does
 * the driving: set() publishes settings, block() records spans and shown states, and tempoAt() and
 * barTempos() look the tempo of a beat up in the recorded spans. The record is shared state that
 * grows over a test, so a test that starts the clock again clears the spans first. The cases cover
 * the default ramp, ladders that rise, fall and climb, count-in, stop and restart, changed
 * settings, host transport, backing drive and an unusable metre.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "Signals.h"
#include "kv/engine/EngineClock.h"
#include "kv/practice/SpeedTrainer.h"

using kv::SpeedTrainer;
using Status = kv::SpeedTrainer::Status;

namespace {

using kv::test::rate;

/// The trainer driving the engine's own clock the way the engine does: beginBlock, then
/// run and the clock's next span until the block is done, then endBlock.
struct TrainerRun {
    // One stretch of constant tempo. Its length in beats is not stored but follows from frames *
    // tempo / 60 / rate.
    struct Span {
        double beat;
        double tempo;
        std::uint64_t frames;
    };
    // One entry per finished block, pairing its first beat with what the trainer showed after
    // endBlock.
    struct Block {
        double beat;  ///< where the block began
        SpeedTrainer::Shown shown;
    };

    kv::MusicClock clock;
    kv::EngineClock engineClock;
    SpeedTrainer trainer;
    std::vector<Span> spans;
    std::vector<Block> blocks;
    double beat = 0.0;  ///< where the next span begins

    TrainerRun() {
        clock.running = true;
        clock.tempo = 120.0;
        // Room for 131072 entries is taken here because block() appends inside an
        // AudioThreadScope. Within that count push_back does not allocate.
        spans.reserve(1 << 17);
        blocks.reserve(1 << 17);
    }

    void set(SpeedTrainer::Settings settings) {
        // Overrides whatever the caller passed, so a test that wants the trainer off has to call
        // trainer.set itself.
        settings.on = true;
        trainer.set(settings);
    }
    void block(std::uint64_t frames, bool hostTransport = false) {
        kv::test::AudioThreadScope audio("SpeedTrainer");
        // Taken from the end of the previous span and not from the clock, so a test that restarts
        // the clock has to reset beat as well.
        double const first = beat;
        trainer.beginBlock(hostTransport);
        for (std::uint64_t done = 0; done < frames;) {
            // Under host transport the trainer is not asked for a length and the whole block
            // becomes one span. Otherwise run() may return less than the rest of the block, which
            // is how a step can land on a bar line in the middle of a block.
            std::uint64_t const n = hostTransport ? frames : trainer.run(clock, frames - done, rate);
            // A length of 0 would loop forever, and one above the rest would wrap the unsigned
            // frames - done. A failed assertion returns from block() before endBlock, and
            // playUntil then stops because HasFatalFailure is true.
            ASSERT_GE(n, 1u);
            ASSERT_LE(n, frames - done);
            kv::Transport const span = engineClock.next(clock, rate, n);
            spans.push_back({span.beatPosition, span.tempoBpm, n});
            // At 48 kHz, 512 frames at 120 beats a minute are 512 * 120 / 60 / 48000 = 0.0213
            // beats.
            beat = span.beatPosition + static_cast<double>(n) * span.tempoBpm / 60.0 / rate;
            done += n;
        }
        trainer.endBlock(false);
        blocks.push_back({first, trainer.shown()});
    }
    /// Blocks of 512 frames until the clock reaches `until`.
    void playUntil(double until) {
        while (beat < until && !testing::Test::HasFatalFailure()) block(512);
    }
    /// The tempo of the span that holds `at`.
    double tempoAt(double at) const {
        // The first match wins, and a span holds its first beat but not its end, so a bar line
        // belongs to the span that begins there. After a clock restart the same beats occur twice,
        // and the older span would answer. A beat that no span holds gives -1.
        for (Span const& span : spans)
            if (span.beat <= at &&
                at < span.beat + static_cast<double>(span.frames) * span.tempo / 60.0 / rate)
                return span.tempo;
        return -1.0;
    }
    /// The tempo in each bar from beat 0, as text.
    std::string barTempos(int bars) const {
        std::string text;
        // Looks 0.01 beat past the bar line, so rounding in the beat sums cannot pick the span
        // before it. Each tempo is followed by a space, the last one too, which is the form
        // LadderCase::bars is written in.
        for (int k = 0; k < bars; ++k) text += std::to_string(std::lround(tempoAt(4.0 * k + 0.01))) + " ";
        return text;
    }
};

// With default settings the ramp is 80 + 5 per four bars, capped at 120. The integer division bar
// / 4 picks the rung: bar 3 gives 80, bar 4 gives 85, and bar 32 gives 80 + 5 * 8 = 120, where it
// stays through bar 39.
TEST(SpeedTrainer, DefaultsStepEveryFourBarsUpToTheTargetAndHold) {
    TrainerRun run;
    run.set({});
    run.playUntil(4.0 * 40);
    for (int bar = 0; bar < 40; ++bar) {
        SCOPED_TRACE(bar);
        EXPECT_EQ(run.tempoAt(4.0 * bar + 0.01), std::min(120.0, 80.0 + 5.0 * (bar / 4)));
    }
    // The step lands exactly on the bar line at beat 16: a span ends there at 80 and the
    // next begins there at 85.
    bool found = false;
    // Starts at 1 because a match also reads the span before it.
    for (std::size_t i = 1; i < run.spans.size(); ++i)
        if (std::abs(run.spans[i].beat - 16.0) < 1e-6) {
            found = true;
            EXPECT_EQ(run.spans[i].tempo, 85.0);
            EXPECT_EQ(run.spans[i - 1].tempo, 80.0);
        }
    EXPECT_TRUE(found) << "no span starts at the bar line of beat 16";
    // Bars to the next step: 4, 3, 2, 1 in each group of four, 0 once at 120.
    for (TrainerRun::Block const& block : run.blocks) {
        double const inBar = std::fmod(block.beat, 4.0);
        // The shown state is read after the block while block.beat is its start. Leaving out half
        // a beat on both sides of a bar line keeps the two in the same bar, as a block is at most
        // 0.0213 beats long.
        if (inBar < 0.5 || inBar > 3.5) continue;  // the block crosses no bar line
        auto const bar = static_cast<int>(block.beat / 4.0);
        SCOPED_TRACE(block.beat);
        // Bar 5 is the second of its group, so 4 - 5 % 4 = 3 bars remain. From bar 32 the target
        // is reached and no step is left to wait for.
        EXPECT_EQ(block.shown.untilNext, bar >= 32 ? 0 : 4 - bar % 4);
        EXPECT_EQ(block.shown.status, static_cast<std::uint8_t>(Status::running));
        EXPECT_EQ(block.shown.value, std::min(120.0, 80.0 + 5.0 * (bar / 4)));
        // Bar 39 gives 39 / 4 = 9, held to 8 because the ramp has eight steps from 80 to 120.
        EXPECT_EQ(block.shown.steps, static_cast<std::uint32_t>(std::min(bar / 4, 8)));
    }
}

// One ladder and the bar tempos expected from it. The tests set every to 1, so each bar line after
// the one at beat 0 makes a step.
struct LadderCase {
    char const* what;
    double start, target, step;
    bool climb;
    // How many steps the tempo returns after reaching the target when climb is set. From 120 with
    // step 5 and back 2 the next bar is 120 - 2 * 5 = 110.
    std::int32_t back;
    char const* bars;  ///< the tempo of each bar from beat 0, stepping every bar
};

class SpeedTrainerLadders : public testing::TestWithParam<LadderCase> {};

TEST_P(SpeedTrainerLadders, StepThroughTheirValues) {
    LadderCase const& c = GetParam();
    TrainerRun run;
    run.set(
        {.start = c.start, .target = c.target, .step = c.step, .every = 1, .climb = c.climb, .back = c.back});
    // One space ends each tempo, so counting spaces counts bars: "80 85 90 90 " is four. Dropping
    // the trailing space from a row would lose its last bar.
    auto const bars = static_cast<int>(std::count(c.bars, c.bars + std::strlen(c.bars), ' '));
    run.playUntil(4.0 * bars);
    EXPECT_EQ(run.barTempos(bars), c.bars);
}

// Going back stops at the start: 16 steps of 5 below 120 would be 40, but the row expects 80. A
// falling ladder mirrors this, going from 80 back up to 90 with back 2. Without climb the target
// simply repeats.
INSTANTIATE_TEST_SUITE_P(
    Ramps, SpeedTrainerLadders,
    testing::Values(
        LadderCase{"climb back 2", 80, 120, 5, true, 2, "80 85 90 95 100 105 110 115 120 110 115 120 110 "},
        LadderCase{"climb back 16 stops at the start", 80, 120, 5, true, 16,
                   "80 85 90 95 100 105 110 115 120 80 85 "},
        LadderCase{"falling", 120, 80, 5, false, 2, "120 115 110 105 100 95 90 85 80 80 80 "},
        LadderCase{"falling climb", 120, 80, 5, true, 2, "120 115 110 105 100 95 90 85 80 90 85 80 90 "},
        LadderCase{"negative step counts as its size", 80, 90, -5, false, 2, "80 85 90 90 "},
        LadderCase{"step 0 jumps to the target", 80, 120, 0, false, 2, "80 120 120 120 "},
        LadderCase{"step 0 climbing jumps back to the start", 80, 120, 0, true, 2, "80 120 80 120 80 "}),
    [](auto const& info) {
        std::string name = info.param.what;
        // GoogleTest takes only letters, digits and underscores in these names, so "climb back 2"
        // becomes "climb_back_2". The cast matters because isalnum is undefined for negative char
        // values.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// One bar of count-in puts the first span at beat -4. Were the bar line at 0 counted, every = 1
// would already give 85 in the first bar; the steps come at beats 4 and 8 instead.
TEST(SpeedTrainer, ACountInBarIsNotCounted) {
    TrainerRun run;
    run.clock.countInBars = 1;
    run.set({.every = 1});
    run.playUntil(8.5);
    EXPECT_DOUBLE_EQ(run.spans.front().beat, -4.0);
    EXPECT_EQ(run.tempoAt(-3.9), 80.0);
    EXPECT_EQ(run.tempoAt(0.01), 80.0);  // the bar line at 0 only arms the grid
    EXPECT_EQ(run.tempoAt(4.01), 85.0);
    EXPECT_EQ(run.tempoAt(8.01), 90.0);
}

TEST(SpeedTrainer, AStopKeepsTheRampAndTheRestartArmsTheGridAgain) {
    TrainerRun run;
    run.set({});
    run.playUntil(9.0);  // bar lines 4 and 8 counted
    run.clock.running = false;
    run.block(512);
    EXPECT_EQ(run.blocks.back().shown.status, static_cast<std::uint8_t>(Status::waitingForTransport));
    // Two of the four bars were counted before the stop, so 4 - 2 = 2 remain, and the stopped
    // clock has not cleared them.
    EXPECT_EQ(run.blocks.back().shown.untilNext, 2);
    run.clock.running = true;
    // The restart plays beats 0 to 9 a second time. Old spans would answer tempoAt first, and an
    // old beat of 9 or more would make playUntil return without playing.
    run.spans.clear();
    run.beat = 0.0;
    run.playUntil(9.0);
    EXPECT_EQ(run.spans.front().beat, 0.0) << "the clock starts again from its count-in";
    // Beat 0 arms; beat 4 is the third bar counted, beat 8 the fourth: the step.
    EXPECT_EQ(run.tempoAt(7.99), 80.0);
    EXPECT_EQ(run.tempoAt(8.01), 85.0);
}

// Compares settings by content: publishing the same values again keeps the current rung and step
// count, while a changed every takes the ladder back to its start. At beat 17 the default ramp has
// made its one step, at beat 16, and stands at 85.
TEST(SpeedTrainer, EqualSettingsKeepTheRampAndAChangedEveryRestartsIt) {
    TrainerRun run;
    run.set({});
    run.playUntil(17.0);
    ASSERT_EQ(run.trainer.ladder().current, 85.0);
    run.set({});  // an unrelated transport edit publishes the same settings again
    run.block(512);
    EXPECT_EQ(run.trainer.ladder().current, 85.0);
    EXPECT_EQ(run.trainer.ladder().steps, 1);

    run.set({.every = 3});
    run.block(512);
    EXPECT_EQ(run.trainer.ladder().current, 80.0);
    EXPECT_EQ(run.trainer.ladder().steps, 0);
    EXPECT_EQ(run.blocks.back().shown.untilNext, 3);
    // The grid starts over: beat 20 arms, 24, 28 and 32 count; the step comes at 32.
    run.playUntil(33.0);
    EXPECT_EQ(run.tempoAt(31.99), 80.0);
    EXPECT_EQ(run.tempoAt(32.01), 85.0);
}

TEST(SpeedTrainer, SwitchedOffItShowsNothingAndLeavesTheClockAlone) {
    TrainerRun run;
    run.block(512);
    EXPECT_EQ(run.blocks.back().shown.status, static_cast<std::uint8_t>(Status::off));
    EXPECT_EQ(run.blocks.back().shown.value, 0.0);
    EXPECT_EQ(run.spans.back().tempo, 120.0);
    run.set({});
    run.block(512);
    EXPECT_EQ(run.spans.back().tempo, 80.0);
    // Goes to the trainer directly, since TrainerRun::set would switch it on again. The next block
    // then runs at the clock's own 120 instead of the ladder's 80.
    run.trainer.set({.on = false});
    run.block(512);
    EXPECT_EQ(run.spans.back().tempo, 120.0);
    EXPECT_EQ(run.blocks.back().shown.status, static_cast<std::uint8_t>(Status::off));
    EXPECT_EQ(run.blocks.back().shown.untilNext, 0);
}

// 800 blocks of 512 frames last 8.5 s, which at 99 beats a minute is about 14 beats and so more
// than three bars. With every = 1 a counting trainer would have left 80 by then, so the unchanged
// value shows that it does not count here.
TEST(SpeedTrainer, WithTheHostsTransportItOnlyShowsHostTempo) {
    TrainerRun run;
    run.set({.every = 1});
    // Any value other than 0 would do: the last check wants to see that it has been cleared by the
    // time run() returns.
    run.clock.tempoOverride = 99.0;
    for (int i = 0; i < 800; ++i) run.block(512, true);
    EXPECT_EQ(run.blocks.back().shown.status, static_cast<std::uint8_t>(Status::hostTempo));
    EXPECT_EQ(run.blocks.back().shown.value, 80.0);
    std::uint64_t frames = 600;
    // With nothing to split, the trainer gives back the whole length it was offered.
    EXPECT_EQ(run.trainer.run(run.clock, frames, rate), frames);
    EXPECT_EQ(run.clock.tempoOverride.load(), 0.0);
}

// With drive 1 the ladder belongs to the backing and not to the clock, so the spans stay at 120.
// New settings still have to be taken while it waits, which the reset to 90 with a count of 0
// proves.
TEST(SpeedTrainer, DrivingTheBackingWaitsForALoopAndStillResetsItsLadder) {
    TrainerRun run;
    run.set({.drive = 1, .start = 70, .target = 100});
    run.block(512);
    EXPECT_EQ(run.blocks.back().shown.status, static_cast<std::uint8_t>(Status::waitingForLoop));
    EXPECT_EQ(run.spans.back().tempo, 120.0) << "the clock keeps the session's tempo";
    ASSERT_NE(run.trainer.backingLadder(), nullptr);
    // Counts through the pointer and reads the result through ladder(), which shows that both
    // reach the same ladder.
    run.trainer.backingLadder()->countOne();
    EXPECT_EQ(run.trainer.ladder().count, 1);
    run.set({.drive = 1, .start = 90, .target = 100});
    run.block(512);
    EXPECT_EQ(run.trainer.ladder().current, 90.0);
    EXPECT_EQ(run.trainer.ladder().count, 0);
    // The argument decides the status with drive 1: false in block() gave waitingForLoop, true
    // gives running.
    run.trainer.endBlock(true);
    EXPECT_EQ(run.trainer.shown().status, static_cast<std::uint8_t>(Status::running));
    run.set({.drive = 0});
    run.block(512);
    EXPECT_EQ(run.trainer.backingLadder(), nullptr);
}

// A waiting trainer still shows its ladder value, 80, so a status of waiting does not mean an
// empty display.
TEST(SpeedTrainer, AStoppedClockOrUnusableMetreWaits) {
    TrainerRun run;
    run.set({});
    run.clock.running = false;
    run.block(512);
    EXPECT_EQ(run.blocks.back().shown.status, static_cast<std::uint8_t>(Status::waitingForTransport));
    EXPECT_EQ(run.blocks.back().shown.value, 80.0);
    run.clock.running = true;
    run.clock.denominator = 0;
    // Calls the trainer by hand instead of through block(), so the engine clock is not asked for a
    // span with a denominator of 0. The trainer must take the full 512 frames as one run, since
    // there is no bar line to stop at.
    run.trainer.beginBlock(false);
    EXPECT_EQ(run.trainer.run(run.clock, 512, rate), 512u);
    run.trainer.endBlock(false);
    EXPECT_EQ(run.trainer.shown().status, static_cast<std::uint8_t>(Status::waitingForTransport));
}

}  // namespace

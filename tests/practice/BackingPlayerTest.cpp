/*
 * Plays clips through the backing player without a sound card and compares the output and the
 * state it shows with worked-out frame counts. Load, play, seek and loop calls only queue
 * commands; they take effect when playBacking next runs the audio side, so tests run a block
 * before they look at the result. Most clips are noise, so that a shifted or swapped sample shows
 * up, and tests that compare samples skip the short fade at the start of a voice.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "AudioThreadGuard.h"
#include "BackingRun.h"
#include "Measures.h"
#include "Signals.h"
#include "kv/practice/BackingPlayer.h"

using kv::BackingPlayer;
using kv::test::clipOf;
using kv::test::playBacking;

namespace {

using kv::test::rate;

/// A player prepared at 48 kHz holding `left` (and `right`), installed and paused at 0.
std::unique_ptr<BackingPlayer> playerWith(kv::test::Samples const& left, kv::test::Samples const* right = nullptr,
                                          float gain = 1.0f) {
    auto player = std::make_unique<BackingPlayer>();
    // Set before prepare so that the gain is at rest when play starts. A ramp takes 960 frames at
    // 48 kHz and would reach past the 241 frames that the exact comparison skips.
    player->setGain(gain);
    player->prepare(rate);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so fits only void
    // functions.
    EXPECT_TRUE(player->load(clipOf(left, right)));
    // One block lets the audio side take the clip from the queue. Nothing plays yet, so the
    // position stays at 0.
    playBacking(*player, 64, 64);
    return player;
}

/// The first frame from `from` on whose sample is not 0, or the size.
std::uint64_t firstSound(kv::test::Samples const& x, std::uint64_t from = 0) {
    while (from < x.size() && x[from] == 0.0f) ++from;
    return from;
}

TEST(BackingPlayer, AtSpeedOneAndPitchZeroItPlaysTheClipTimesTheGainExactlyAfterTheFade) {
    // Different seeds for the two sides make swapped or mixed channels fail.
    kv::test::Samples const left = kv::test::noise(20000, 3);
    kv::test::Samples const right = kv::test::noise(20000, 4);
    auto const player = playerWith(left, &right, 0.5f);
    ASSERT_TRUE(player->play(true));
    kv::test::Played const played = playBacking(*player, 10000, 64);
    // The fade adds up 240 float steps, which may end a hair away from full level, so one more
    // frame is left out.
    std::uint64_t const settled = player->fadeFrames() + 1;
    for (std::uint64_t i = settled; i < 10000; ++i) {
        ASSERT_EQ(played.out[0][i], left[i] * 0.5f) << "left, frame " << i;
        ASSERT_EQ(played.out[1][i], right[i] * 0.5f) << "right, frame " << i;
    }
    EXPECT_EQ(player->shown().position, 10000u);
}

struct ChannelCase {
    bool stereoClip;
    std::uint64_t outputs;
};

class BackingChannels : public testing::TestWithParam<ChannelCase> {};

// One output channel hears (left + right) / 2; a one-channel clip plays on both sides.
TEST_P(BackingChannels, MapTheClipOntoTheOutput) {
    auto const [stereoClip, outputs] = GetParam();
    kv::test::Samples const left = kv::test::noise(4000, 5);
    kv::test::Samples const right = kv::test::noise(4000, 6);
    auto const player = playerWith(left, stereoClip ? &right : nullptr);
    ASSERT_TRUE(player->play(true));
    kv::test::Played const played = playBacking(*player, 3000, 128, outputs);
    // A clip with one channel counts as the same signal on both sides, so on one output it gives
    // (left + left) / 2, which is left exactly.
    kv::test::Samples const& second = stereoClip ? right : left;
    // Starts at 300 to be past the 240 frames of the fade.
    for (std::uint64_t i = 300; i < 3000; ++i) {
        if (outputs == 1) {
            ASSERT_EQ(played.out[0][i], (left[i] + second[i]) * 0.5f) << "frame " << i;
        } else {
            ASSERT_EQ(played.out[0][i], left[i]) << "frame " << i;
            ASSERT_EQ(played.out[1][i], second[i]) << "frame " << i;
        }
    }
}

// A stereo clip on two outputs is left out here, as the test above covers it.
INSTANTIATE_TEST_SUITE_P(Layouts, BackingChannels,
                         testing::Values(ChannelCase{true, 1}, ChannelCase{false, 2}, ChannelCase{false, 1}));

struct SizeCase {
    double rate;
    std::uint64_t grain, radius, fade, gainRamp;
};

class BackingSizes : public testing::TestWithParam<SizeCase> {};

// 0.025 × 44100 = 1102.5 and 0.005 × 44100 = 220.5 round away from zero.
TEST_P(BackingSizes, FollowTheRate) {
    // A player without a clip is enough, since prepare alone fixes these sizes.
    SizeCase const expected = GetParam();
    BackingPlayer player;
    player.prepare(expected.rate);
    EXPECT_EQ(player.grainFrames(), expected.grain);
    EXPECT_EQ(player.searchRadius(), expected.radius);
    EXPECT_EQ(player.fadeFrames(), expected.fade);
    EXPECT_EQ(player.gainRampFrames(), expected.gainRamp);
}

// At 48000 Hz the sizes are 25 ms, 12 ms, 5 ms and 20 ms. At 44100 Hz the radius is 529.2 and
// rounds down to 529, while the ramp is exactly 882.
INSTANTIATE_TEST_SUITE_P(Rates, BackingSizes,
                         testing::Values(SizeCase{44100.0, 1103, 529, 221, 882},
                                         SizeCase{48000.0, 1200, 576, 240, 960}));

struct LoopCase {
    std::uint64_t start, end;
    bool on, valid;
};

class BackingLoops : public testing::TestWithParam<LoopCase> {};

TEST_P(BackingLoops, AreValidFromFiftyMillisecondsInsideTheClip) {
    LoopCase const loop = GetParam();
    auto const player = playerWith(kv::test::noise(48000, 7));
    // Only queues the region, so it succeeds for unusable regions too. Whether the loop is valid
    // is known after the block below.
    ASSERT_TRUE(player->setLoop({.on = loop.on, .start = loop.start, .end = loop.end}));
    playBacking(*player, 64, 64);
    EXPECT_EQ(player->loopValid(), loop.valid);
}

INSTANTIATE_TEST_SUITE_P(Regions, BackingLoops,
                         testing::Values(LoopCase{1000, 3400, true, true},     // exactly 0.05 × rate
                                         LoopCase{1000, 3399, true, false},    // one frame less
                                         LoopCase{45600, 48000, true, true},   // ends at the clip's end
                                         LoopCase{45600, 48001, true, false},  // past it
                                         LoopCase{5000, 1000, true, false},    // backwards
                                         LoopCase{1000, 9000, false, false}));

// Follows the position in blocks of 100 frames from 6000: block 38 ends after 3900 frames at 9900,
// and the clip's end at 10000 comes one block later. By block 40 the player has stopped and gone
// back to 0.
TEST(BackingPlayer, AVoicePastTheLoopEndPlaysOnToTheClipsEndAndRewinds) {
    auto const player = playerWith(kv::test::noise(10000, 8));
    ASSERT_TRUE(player->seek(6000));
    ASSERT_TRUE(player->setLoop({.on = true, .start = 1000, .end = 5000}));
    ASSERT_TRUE(player->play(true));
    kv::test::Played const played = playBacking(*player, 6000, 100);
    EXPECT_TRUE(player->loopValid());
    // 4000 frames to the end (no wrap at 5000 on the way), then a 5 ms fade to silence.
    EXPECT_TRUE(played.shownPerBlock[38].playing);
    EXPECT_EQ(played.shownPerBlock[38].position, 9900u);
    EXPECT_FALSE(played.shownPerBlock[40].playing);
    EXPECT_EQ(played.shownPerBlock[40].position, 0u);
    // 6000 is the size of the output, so this says that nothing sounds once the fade is over.
    EXPECT_EQ(firstSound(played.out[0], 4000 + player->fadeFrames()), 6000u);
    // A play now starts from the beginning, inside the loop, and wraps.
    ASSERT_TRUE(player->play(true));
    kv::test::Played const again = playBacking(*player, 6000, 100);
    EXPECT_TRUE(again.shownPerBlock.back().playing);
    // Of the 6000 frames, 5000 lead to the loop's end, and the other 1000 run on from 1000 to
    // 2000.
    EXPECT_EQ(again.shownPerBlock.back().position, 2000u);  // wrapped at 5000 to 1000
}

TEST(BackingPlayer, ALoadWhilePlayingFadesOutInstallsPausedAtZeroAndAQueuedPlayStartsIt) {
    kv::test::Samples const first = kv::test::noise(30000, 9);
    kv::test::Samples const second = kv::test::noise(30000, 10);
    auto const player = playerWith(first);
    ASSERT_TRUE(player->play(true));
    playBacking(*player, 1000, 64);
    // The generation goes up by one with each clip installed, which shows which load has taken
    // effect.
    std::uint64_t const generation = player->shown().generation;

    ASSERT_TRUE(player->load(clipOf(second)));
    // 512 frames leave room for the 240 frames of the old clip's fade and for the new clip to be
    // installed after it.
    kv::test::Played const paused = playBacking(*player, 512, 64);
    EXPECT_EQ(player->shown().generation, generation + 1);
    EXPECT_TRUE(player->shown().loaded);
    EXPECT_FALSE(player->shown().playing);
    EXPECT_EQ(player->shown().position, 0u);
    // 240 float steps of 1/240 may leave a hair above 0: one frame more.
    EXPECT_EQ(kv::test::peak(paused.out[0], player->fadeFrames() + 1), 0.0f);
    EXPECT_GT(kv::test::peak(paused.out[0], 0, 200), 0.0f);  // the old clip fading

    // Both commands wait in the queue together and are carried out in order, so the play applies
    // to the new clip.
    ASSERT_TRUE(player->load(clipOf(first)));
    ASSERT_TRUE(player->play(true));
    kv::test::Played const played = playBacking(*player, 2000, 64);
    EXPECT_EQ(player->shown().generation, generation + 2);
    EXPECT_TRUE(player->shown().playing);
    // Nothing sounded, so the new clip is installed and started in the first block.
    for (std::uint64_t i = 300; i < 2000; ++i) ASSERT_EQ(played.out[0][i], first[i]) << "frame " << i;
}

TEST(BackingPlayer, FollowingACountInStartsExactlyWhenTheMusicDoesAndAStopPausesInPlace) {
    // A constant level makes the first heard frame certain, where noise could happen to start with
    // a 0.
    auto const player = playerWith(kv::test::Samples(200000, 0.25f));
    player->setFollow(true);
    // 293 blocks of 512 frames, so the stop falls exactly on a block's edge.
    std::uint64_t stopAt = 150016;
    // At 120 bpm a frame is 2 / 48000 of a beat, so beat 0 comes at frame 96000. That is 187.5
    // blocks of 512, so the voice has to start in the middle of a block and not at its edge.
    auto const transport = [&](std::uint64_t at) {
        // One bar of 4/4 counted in at 120 bpm: beat −4 is 96000 frames before beat 0.
        return kv::Transport{.tempoBpm = 120.0,
                             .beatPosition = -4.0 + static_cast<double>(at) * 2.0 / rate,
                             .samplePosition = static_cast<std::int64_t>(at),
                             .playing = at < stopAt};
    };
    kv::test::Played const played = playBacking(*player, 160000, 512, 2, transport);
    // The voice's first frame has fade level 0; its second is the first heard.
    EXPECT_EQ(firstSound(played.out[0]), 96001u);
    EXPECT_FALSE(player->shown().playing);
    // The position stays where the stop found it: 150016 - 96000 = 54016 frames into the clip.
    EXPECT_EQ(player->shown().position, stopAt - 96000);
}

TEST(BackingPlayer, WithALadderEachLoopWrapCountsAPassAndTheNewSpeedIsHeardFromTheWrap) {
    auto const player = playerWith(kv::test::noise(48000, 11));
    // Two passes of the loop raise the speed by 10 percent until it reaches 100.
    kv::SpeedLadder ladder{.start = 80, .target = 100, .step = 10, .every = 2, .current = 80};
    ASSERT_TRUE(player->setLoop({.on = true, .start = 0, .end = 4800}));
    ASSERT_TRUE(player->play(true));
    // At 0.8 a pass of 4800 frames lasts 6000 output frames.
    kv::test::Played const first = playBacking(*player, 11900, 100, 2, {}, &ladder);
    // The wrap at output frame 6000 counted the first pass; the second is due at 12000, just after
    // this run. The next 300 frames cross it and bring the speed to 90.
    EXPECT_EQ(ladder.current, 80.0);
    EXPECT_EQ(ladder.count, 1);
    playBacking(*player, 300, 100, 2, {}, &ladder);
    EXPECT_EQ(ladder.current, 90.0);
    EXPECT_EQ(ladder.steps, 1);
    // About 200 frames have played at 0.9 since the wrap, so the position is near 180, and the 900
    // frames that follow stay clear of the loop's end at 4800.
    std::uint64_t const before = player->shown().position;
    playBacking(*player, 1000, 100, 2, {}, &ladder);
    EXPECT_NEAR(static_cast<double>(player->shown().position - before), 900.0, 1.0);
    // Two passes at 0.9 (10667 frames) reach the target.
    playBacking(*player, 10800, 100, 2, {}, &ladder);
    EXPECT_EQ(ladder.current, 100.0);
    EXPECT_EQ(ladder.steps, 2);
    // Makes sure the loop was audible, as the counters alone could be right with a silent output.
    EXPECT_GT(kv::test::rms(first.out[0], 1000), 0.1);
}

TEST(BackingPlayer, AFullRingRefusesAndTheCallerKeepsTheClip) {
    BackingPlayer player;
    player.prepare(rate);
    std::uint64_t accepted = 0;
    while (player.play(true)) ++accepted;
    // No block has run, so nothing has left the ring and it takes exactly its capacity.
    EXPECT_EQ(accepted, BackingPlayer::commandCapacity);
    auto clip = clipOf(kv::test::noise(100, 12));
    // std::move only offers the pointer. A refused load must leave it untouched, or the clip would
    // be lost to the caller.
    EXPECT_FALSE(player.load(std::move(clip)));
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->audio.frameCount(), 100u);
    EXPECT_FALSE(player.seek(10));
    EXPECT_FALSE(player.setLoop({}));
    // Once the audio thread has run, the ring takes commands again.
    playBacking(player, 64, 64);
    EXPECT_TRUE(player.load(std::move(clip)));
    // Success moves the clip into the player, which leaves the caller's pointer null.
    EXPECT_EQ(clip, nullptr);
}

TEST(BackingPlayer, AnEmptyClipUnloadsAndCollectFreesWhatCameBack) {
    auto const player = playerWith(kv::test::noise(1000, 13));
    EXPECT_TRUE(player->shown().loaded);
    // A clip without audio is the way to unload. It takes the same queue as any other, so the
    // state changes only after a block.
    auto empty = std::make_unique<kv::BackingClip>();
    EXPECT_TRUE(player->load(std::move(empty)));
    playBacking(*player, 64, 64);
    EXPECT_FALSE(player->shown().loaded);
    EXPECT_EQ(player->shown().length, 0u);
    // Comes after the block, because the replaced clip can be handed back only once the audio side
    // has let go of it.
    player->collect();
}

TEST(BackingPlayer, ChangingTheSpeedWhilePlayingCrossfadesIntoAStretchAtTheSamePlace) {
    // A steady tone makes a dip or a bump in the crossfade measurable as a change of amplitude.
    kv::test::Samples const tone = kv::test::sine(440.0, rate, 96000, 0.5);
    auto const player = playerWith(tone);
    ASSERT_TRUE(player->play(true));
    playBacking(*player, 4800, 64);
    player->setSpeed(1.2);
    // Each window of 2400 frames holds exactly 22 periods of 440 Hz, which keeps the amplitude
    // reading steady. The position should end at 4800 + 28800 = 33600, well inside the clip.
    kv::test::Played const played = playBacking(*player, 24000, 64);
    // The level holds through the crossfade and the position moves 1.2 frames per frame.
    for (std::uint64_t from = 0; from + 2400 <= 24000; from += 2400)
        EXPECT_NEAR(kv::test::sineAmplitude(played.out[0], from, from + 2400), 0.5, 0.03) << "from " << from;
    EXPECT_NEAR(static_cast<double>(player->shown().position), 4800.0 + 1.2 * 24000.0, 2.0);
}

TEST(BackingPlayer, TheFirstHopOfAStretchingVoiceIsTheClipAtUnitGain) {
    kv::test::Samples const left = kv::test::noise(20000, 14);
    auto const player = playerWith(left);
    // Set before play, so the voice stretches from its first frame and no crossfade gets into the
    // comparison.
    player->setSpeed(0.75);
    ASSERT_TRUE(player->seek(5000));
    ASSERT_TRUE(player->play(true));
    // One grain is 1200 frames at 48 kHz. The run stops there because the clip is read at its own
    // pace only during this first hop.
    kv::test::Played const played = playBacking(*player, player->grainFrames(), 64);
    // The voice reads the clip at ratio 1 from 5000 during its first hop: only the fade
    // shapes it.
    for (std::uint64_t i = player->fadeFrames() + 1; i < player->grainFrames(); ++i)
        ASSERT_NEAR(played.out[0][i], left[5000 + i], 1e-6f) << "frame " << i;
}

}  // namespace

/*
 * Checks how the recorder plays takes through a player. play() loads the audio, brings it to the
 * engine's rate and puts a command in the player's ring, while state() shows a notice of what is
 * playing. The tests act as the audio side: drain() makes the player take its commands, and
 * update() lets the recorder compare the notice with what the player shows. Without a drain,
 * commands stay in the ring, which several tests use to inspect them or to fill it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "TakeUseRig.h"

namespace {

using kv::json;
using kv::record::TakeKind;
using kv::record::TakePlayer;
using kv::recordtest::TakeUseRig;

TEST(TakePlayback, BringsATakeToTheEnginesRateOnlyWhenItIsHalfAHertzOff) {
    struct Case {
        double fileRate;
        double engineRate;
        std::uint64_t frames;  ///< what the player gets of 4410 frames
    };
    // In the first case 4410 x 48000 / 44100 = 4800 frames. In the second the rates differ by only
    // 0.4 Hz, so the audio is passed on as it is.
    for (Case const c : {Case{44100.0, 48000.0, 4800}, Case{48000.0, 48000.4, 4410}}) {
        SCOPED_TRACE(c.engineRate);
        TakeUseRig use;
        use.rig.engine->prepare(c.engineRate, 512, 2, 2);
        std::string const id = use.makeTake("Lick", c.fileRate, 4410);
        std::string error;
        // The first flag chooses the processed file over the dry one, giving Mode::output or
        // Mode::input; the second asks for looping.
        ASSERT_TRUE(use.recorder->play(id, false, true, 0.0, error)) << error;
        ASSERT_EQ(use.player->ring.size(), 1u);
        auto const& command = use.player->ring.front();
        EXPECT_EQ(command.buffer->frameCount(), c.frames);
        EXPECT_EQ(command.mode, TakePlayer::Mode::input);
        EXPECT_TRUE(command.loop);
        // An unchanged frame count alone would not rule out resampling, so the samples are
        // compared too.
        if (c.frames == 4410) {
            kv::AudioBuffer const same = kv::recordtest::rampAudio(1, 4410);
            for (std::uint64_t i = 0; i < 4410; ++i) ASSERT_EQ(command.buffer->channel(0)[i], same.channel(0)[i]);
        }
    }
}

TEST(TakePlayback, StartsFromTheFirstFrameForANegativeStartAndClampsOneBeyondTheEnd) {
    TakeUseRig use;
    std::string const id = use.makeTake("Lick", 48000.0, 48000);
    std::string error;
    // At 48000 Hz, 0.5 seconds is frame 24000. Nine seconds would be frame 432000, so the start is
    // held at 47999, the last frame of the take.
    for (auto const& [seconds, frame] : {std::pair{-3.0, 0ull}, std::pair{0.5, 24000ull}, std::pair{9.0, 47999ull}}) {
        ASSERT_TRUE(use.recorder->play(id, true, false, seconds, error)) << error;
        // Nothing drains the ring, so earlier commands are still in it and the newest is at the
        // back.
        EXPECT_EQ(use.player->ring.back().start, frame) << seconds;
        EXPECT_EQ(use.player->ring.back().mode, TakePlayer::Mode::output);
    }
}

// Covers an unknown id, a take without the file asked for and a take of zero frames. None of them
// may queue a command or change the revision.
TEST(TakePlayback, NamesWhatCannotBePlayed) {
    TakeUseRig use;
    std::string const imported = use.makeTake("Song", 48000.0, 100, true, false, TakeKind::imported);
    std::string const empty = use.makeTake("Nothing", 48000.0, 0);
    std::uint64_t const revision = use.recorder->revision();
    std::string error;
    EXPECT_FALSE(use.recorder->play("take-nope", false, false, 0.0, error));
    EXPECT_EQ(error, "no take 'take-nope'");
    EXPECT_FALSE(use.recorder->play(imported, true, false, 0.0, error));
    EXPECT_EQ(error, "cannot open " + (use.folder() / imported / "processed.wav").string());
    EXPECT_FALSE(use.recorder->play(empty, false, false, 0.0, error));
    EXPECT_EQ(error, "the take holds no audio");
    EXPECT_EQ(use.recorder->revision(), revision);
    EXPECT_TRUE(use.player->ring.empty());
}

TEST(TakePlayback, APlayerThatTakesNoCommandsRefusesAndTheNoticeStays) {
    TakeUseRig use;
    std::string const first = use.makeTake("First", 48000.0, 100);
    std::string const second = use.makeTake("Second", 48000.0, 100);
    std::string error;
    // Fills each slot without draining, so the next play() finds no room. That gets the same
    // message as a missing player.
    for (std::size_t i = 0; i < TakePlayer::commandSlots; ++i)
        ASSERT_TRUE(use.recorder->play(first, false, false, 0.0, error)) << error;
    std::uint64_t const revision = use.recorder->revision();
    EXPECT_FALSE(use.recorder->play(second, false, false, 0.0, error));
    EXPECT_EQ(error, "the sound card is not running");
    EXPECT_EQ(use.recorder->revision(), revision);
    // The refused take must not replace the notice, which still names the last accepted one.
    EXPECT_EQ(use.recorder->state()["playing"]["take"], first);
}

TEST(TakePlayback, WithoutAPlayerNothingPlays) {
    TakeUseRig use(false);
    // The player has to be removed before make(), which builds the recorder from these options.
    use.rig.options.player.reset();
    use.make();
    std::string const id = use.makeTake("Lick", 48000.0, 100);
    std::string error;
    EXPECT_FALSE(use.recorder->play(id, false, false, 0.0, error));
    EXPECT_EQ(error, "the sound card is not running");
}

TEST(TakePlayback, ASecondPlayReplacesTheNoticeAndThePlayerMovesOn) {
    TakeUseRig use;
    std::string const first = use.makeTake("First", 48000.0, 100);
    std::string const second = use.makeTake("Second", 48000.0, 200);
    std::string error;
    ASSERT_TRUE(use.recorder->play(first, false, true, 0.0, error));
    use.player->drain();
    use.recorder->update();
    ASSERT_TRUE(use.recorder->play(second, true, false, 0.0, error));
    // The notice changes as soon as play() succeeds, before the player has taken the command.
    EXPECT_EQ(use.recorder->state()["playing"], (json{{"take", second}, {"source", "processed"}, {"loop", false}}));
    use.player->drain();
    use.recorder->update();
    EXPECT_EQ(use.player->shown().length, 200u);
    // The player reports the number of the command it is on. The second play is command 2, which
    // lets its notice be told apart from the first one's.
    EXPECT_EQ(use.player->shown().command, 2u);
    EXPECT_EQ(use.recorder->state()["playing"]["take"], second);
}

// The command is never drained, so the player cannot confirm it. After exactly two seconds the
// notice is still there; one nanosecond more and update() removes it, raising the revision once.
TEST(TakePlayback, ANoticeWhosePlayNeverStartsGoesTwoSecondsLater) {
    TakeUseRig use;
    std::string const id = use.makeTake("Lick", 48000.0, 100);
    std::string error;
    ASSERT_TRUE(use.recorder->play(id, false, false, 0.0, error));
    std::uint64_t const revision = use.recorder->revision();
    use.rig.clock.advance(std::chrono::seconds(2));
    use.recorder->update();
    EXPECT_FALSE(use.recorder->state()["playing"].is_null());
    EXPECT_EQ(use.recorder->revision(), revision);
    use.rig.clock.advance(std::chrono::nanoseconds(1));
    use.recorder->update();
    EXPECT_TRUE(use.recorder->state()["playing"].is_null());
    EXPECT_EQ(use.recorder->revision(), revision + 1);
}

TEST(TakePlayback, AConfirmedNoticeLastsUntilThePlayerStops) {
    TakeUseRig use;
    std::string const id = use.makeTake("Lick", 48000.0, 100);
    std::string error;
    ASSERT_TRUE(use.recorder->play(id, false, false, 0.0, error));
    use.player->drain();
    // This update sees the player on the command and confirms the notice, after which the
    // two-second limit no longer applies. The ten seconds that follow would otherwise remove it.
    use.recorder->update();
    use.rig.clock.advance(std::chrono::seconds(10));
    use.recorder->update();
    EXPECT_FALSE(use.recorder->state()["playing"].is_null());
    // Set directly to imitate a take that has run out; the notice goes at the next update().
    use.player->showing.playing = false;
    use.recorder->update();
    EXPECT_TRUE(use.recorder->state()["playing"].is_null());
}

TEST(TakePlayback, StoppingQueuesAStopEvenWithNothingPlaying) {
    TakeUseRig use;
    std::uint64_t const revision = use.recorder->revision();
    // The stop goes to the player regardless of any notice, but with no notice to remove the
    // revision stays the same.
    use.recorder->stopPlaying();
    EXPECT_EQ(use.player->stops, 1u);
    EXPECT_EQ(use.recorder->revision(), revision);
}

TEST(TakePlayback, AudioOfNamesTheFileABackingTrackLoads) {
    TakeUseRig use;
    std::string const both = use.makeTake("Both", 48000.0, 10);
    std::string const imported = use.makeTake("Imported", 48000.0, 10, true, false, TakeKind::imported);
    std::string const neither = use.makeTake("Neither", 48000.0, 10, false, false);
    struct Case {
        std::string id;
        char const* file;  ///< null: nothing
    };
    // The processed file is preferred, di.wav is the fallback, and a take with neither gives
    // nothing. \"../Takes\" leads to a folder that exists, yet it must not be accepted as an id.
    for (Case const& c : {Case{both, "processed.wav"}, Case{imported, "di.wav"}, Case{neither, nullptr},
                          Case{"", nullptr}, Case{"take-nope", nullptr}, Case{"../Takes", nullptr}}) {
        SCOPED_TRACE(c.id);
        auto const file = use.recorder->audioOf(c.id);
        if (c.file == nullptr) {
            EXPECT_FALSE(file);
        } else {
            EXPECT_EQ(file, use.folder() / c.id / c.file);
        }
    }
}

}  // namespace

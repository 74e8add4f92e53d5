/*
 * Checks the recorder's riff catcher from playing to disk: simulated playing fills a ring, keep()
 * accepts a request for the latest seconds of it, and pump() then writes the riff as a take.
 * Because accepting and writing are separate steps, a refusal comes back from keep() in its error
 * string, while a failure during writing shows up later in catcherError(). Where a take results,
 * the tests read it back from the disk and compare it with what the rig's player produced. Options
 * and seams must be set on the rig before the Recorder is built from them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "RecorderRig.h"
#include "kv/record/Takes.h"

namespace {

using kv::record::Recorder;
using kv::record::Take;
using kv::recordtest::delayFrames;
using kv::recordtest::readWavFile;
using kv::recordtest::Rig;
using kv::recordtest::testRate;
using kv::recordtest::WavFile;

constexpr std::uint64_t second = 8000;  // frames at the tests' rate

/// A rig whose catcher is on with 60 seconds, playing a loud ramp that never repeats.
struct CatcherRig : Rig {
    CatcherRig() {
        options.catcher = {.on = true, .seconds = 60.0};
        player.signal = [](std::uint64_t n, std::uint64_t c) { return 0.5f + kv::recordtest::rampAt(n, c) * 0.25f; };
    }
    // Builds a new Takes over the folder at each call, so the list does not depend on the
    // recorder's own object.
    std::vector<Take> takes() const { return kv::record::Takes(root / "Takes").list(); }
};

/// Keeps and writes a riff; its take.
std::optional<Take> keepNow(Recorder& recorder, std::optional<double> seconds) {
    std::string error;
    EXPECT_TRUE(recorder.keep(seconds, error)) << error;
    // keep() has only accepted the request; this call does the writing on the test's own thread,
    // so keeping() is false as soon as it returns.
    recorder.pump();
    EXPECT_FALSE(recorder.keeping());
    EXPECT_EQ(recorder.catcherError(), "");
    // The optional is empty when the kept id is not on the disk, so callers assert on it before
    // reading the take.
    return kv::record::Takes(recorder.takes().path()).find(recorder.lastKept());
}

TEST(RiffCatcher, KeepsAtMostWhatWasAskedAndWhatTheCatcherHolds) {
    CatcherRig rig;
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(500000);  // more than the 62 seconds the ring holds
    // A dry frame counts only once its processed counterpart has come out, delayFrames later, so
    // the riff ends this much before the player's position.
    std::uint64_t const to = rig.player.position() - delayFrames;
    struct Case {
        std::optional<double> seconds;
        std::uint64_t frames;
    };
    // At 8000 frames a second, 10 seconds are 80000 frames. Asking for 500 seconds is cut to the
    // catcher's 60, or 480000 frames, and asking for no length gives the same 480000. Nothing is
    // played between the cases, so the end computed above holds for all three.
    for (Case const test : {Case{10.0, 10 * second}, Case{500.0, 60 * second}, Case{std::nullopt, 60 * second}}) {
        SCOPED_TRACE(test.seconds.value_or(-1.0));
        std::optional<Take> const take = keepNow(recorder, test.seconds);
        ASSERT_TRUE(take);
        EXPECT_EQ(take->kind, kv::record::TakeKind::captured);
        EXPECT_EQ(take->frames, test.frames);
        EXPECT_EQ(take->latency, delayFrames);
        EXPECT_EQ(take->inputs, 2u);
        EXPECT_EQ(take->dropped, 0u);
        EXPECT_EQ(take->rig["meta"]["name"], "Crunch");
        // Loud from the first window: no pre-roll, the riff ends at the last dry frame
        // whose processed frame had been played.
        std::uint64_t const from = to - test.frames;
        std::optional<WavFile> const dry = readWavFile(rig.takeFile(take->id, "di.wav"));
        std::optional<WavFile> const processed = readWavFile(rig.takeFile(take->id, "processed.wav"));
        ASSERT_TRUE(dry && processed);
        ASSERT_EQ(dry->frames(), test.frames);
        ASSERT_EQ(processed->frames(), test.frames);
        // A stride of 997 keeps the comparison short. Being prime, it does not fall into step with
        // the 80-frame loudness windows. The last frame is rarely hit this way, so it is compared
        // separately after the loop.
        for (std::uint64_t i = 0; i < test.frames; i += 997) {
            ASSERT_EQ(dry->samples[1][i], rig.player.dry[1][from + i]) << i;
            // Both files start at the same musical moment: the processed sample for dry frame n
            // left the engine at n + delayFrames. The loop reads dry channel 1 and processed
            // channel 0, and the end checks read the opposite ones, so both channels of both files
            // are covered.
            ASSERT_EQ(processed->samples[0][i], rig.player.output[0][from + delayFrames + i]) << i;
        }
        EXPECT_EQ(dry->samples[0].back(), rig.player.dry[0][to - 1]);
        EXPECT_EQ(processed->samples[1].back(), rig.player.output[1][to + delayFrames - 1]);
    }
}

TEST(RiffCatcher, ARiffStartsTwoTenthsOfASecondBeforeThePlaying) {
    // 3 s of hiss at an RMS of 0.001, then playing at 0.1: the first 10 ms window above
    // 0.004 is the 300th, so the riff starts at 300 x 80 - 1600 frames.
    CatcherRig rig;
    rig.player.signal = [](std::uint64_t n, std::uint64_t) {
        float const level = n < 3 * second ? 0.001f : 0.1f;
        // Alternating the sign gives a signal whose RMS over a window equals its level, so the
        // loudness of each window is known exactly.
        return n % 2 == 0 ? level : -level;
    };
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    // The extra delayFrames let the processed sound catch up, which puts the end of the riff at
    // exactly dry frame 80000.
    rig.player.play(10 * second + delayFrames);
    std::optional<Take> const take = keepNow(recorder, 10.0);
    ASSERT_TRUE(take);
    // This is 24000 - 1600 = 22400, which leaves 80000 - 22400 = 57600 frames in the take although
    // 10 seconds were asked for.
    std::uint64_t const first = 300 * 80 - 1600;
    EXPECT_EQ(take->frames, 10 * second - first);
    std::optional<WavFile> const dry = readWavFile(rig.takeFile(take->id, "di.wav"));
    ASSERT_TRUE(dry);
    // Sample 0 is frame 22400 and sample 1600 is frame 24000, the first loud one. Both are even,
    // so the signal is positive at each.
    EXPECT_EQ(dry->samples[0][0], 0.001f);  // the pre-roll is hiss
    EXPECT_EQ(dry->samples[0][1600], 0.1f);
}

// Each case breaks one condition that keep() needs. The last two sit on either side of a boundary:
// with exactly delayFrames played, no dry frame has its processed counterpart yet, so there are
// still zero frames to keep.
TEST(RiffCatcher, KeepIsRefusedWhenThereIsNothingToKeep) {
    struct Case {
        char const* what;
        bool on;
        bool prepared;
        std::uint64_t played;
        char const* error;
    };
    for (Case const test : {
             Case{"the catcher is off", false, true, second, "the riff catcher is off"},
             Case{"no sound card", true, false, 0, "the sound card is not running"},
             Case{"less than the latency played", true, true, delayFrames / 2, "nothing has been played yet"},
             Case{"just the latency played", true, true, delayFrames, "nothing has been played yet"},
         }) {
        SCOPED_TRACE(test.what);
        CatcherRig rig;
        rig.options.catcher.on = test.on;
        Recorder recorder(*rig.engine, rig.options);
        if (test.prepared) rig.player.start();
        rig.player.play(test.played);
        std::string error;
        EXPECT_FALSE(recorder.keep(std::nullopt, error));
        EXPECT_EQ(error, test.error);
        // A refused request must not leave a keep pending, or later ones would be turned away as
        // well.
        EXPECT_FALSE(recorder.keeping());
    }
}

TEST(RiffCatcher, ARiffThatCannotBeWrittenLeavesNoTake) {
    struct Case {
        char const* what;
        bool silent;
        bool restart;
        int writesLeft;
        char const* error;
    };
    // Static storage lets the lambda below use the counter without capturing it. It outlives a
    // single case, so the loop sets it again each time.
    static std::atomic<int> writesLeft{0};
    auto const writeAt = [](int fd, void const* data, unsigned long size, long long offset) -> long {
        // fetch_sub returns the value from before the subtraction: starting from 2, two writes go
        // through and the third fails.
        if (writesLeft.fetch_sub(1) <= 0) return -1;
        return ::pwrite(fd, data, size, offset);
    };
    for (Case const test : {
             Case{"silence", true, false, 1000, "nothing was played to keep"},
             Case{"a restart", false, true, 1000, "the sound card restarted while the riff was being kept"},
             Case{"a full disk", false, false, 2, "the disk refused the riff"},
         }) {
        SCOPED_TRACE(test.what);
        CatcherRig rig;
        if (test.silent) rig.player.signal = [](std::uint64_t, std::uint64_t) { return 0.0f; };
        writesLeft = test.writesLeft;
        rig.options.seams.files.writeAt = writeAt;
        rig.player.start();
        Recorder recorder(*rig.engine, rig.options);
        rig.player.play(2 * second);
        std::string error;
        ASSERT_TRUE(recorder.keep(std::nullopt, error)) << error;
        // One riff is kept at a time, so a second request before pump() is refused without
        // disturbing the first.
        EXPECT_FALSE(recorder.keep(std::nullopt, error));
        EXPECT_EQ(error, "the last riff is still being kept");
        // Restarting between keep() and pump() takes the ring away from a request that was already
        // accepted.
        if (test.restart) rig.player.start();
        // Read after both keep() calls, so the difference checked below is what pump() alone adds:
        // one step for the failure.
        std::uint64_t const revisions = recorder.catcherRevision();
        recorder.pump();
        EXPECT_FALSE(recorder.keeping());
        EXPECT_EQ(recorder.catcherError(), test.error);
        EXPECT_EQ(recorder.lastKept(), "");
        EXPECT_EQ(recorder.catcherRevision(), revisions + 1);
        EXPECT_TRUE(rig.takes().empty());
        EXPECT_TRUE(!std::filesystem::exists(rig.root / "Takes") || std::filesystem::is_empty(rig.root / "Takes"));
    }
}

TEST(RiffCatcher, SetCatcherIsRefusedDuringATakeOrAKeep) {
    CatcherRig rig;
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(second);
    std::string error;
    ASSERT_TRUE(recorder.start(error)) << error;
    EXPECT_FALSE(recorder.setCatcher(false, std::nullopt, error));
    EXPECT_EQ(error, "a take is being recorded from the catcher's memory; stop recording first");
    recorder.stop();
    // Stopping does not release the ring yet: the take still has frames to be written, and the
    // settings stay locked until pump() has finished it.
    EXPECT_FALSE(recorder.setCatcher(std::nullopt, 90.0, error)) << "the take is still being written";
    rig.clock.advance(std::chrono::seconds(1));
    recorder.pump();

    ASSERT_TRUE(recorder.keep(std::nullopt, error)) << error;
    EXPECT_FALSE(recorder.setCatcher(std::nullopt, 90.0, error));
    EXPECT_EQ(error, "the last riff is still being kept");
    // These are the values already in force, so the call succeeds even though a keep is pending.
    EXPECT_TRUE(recorder.setCatcher(true, 60.0, error)) << "changing nothing is never refused";
    recorder.pump();
    EXPECT_TRUE(recorder.setCatcher(std::nullopt, 90.0, error)) << error;
}

TEST(RiffCatcher, SetCatcherThatChangesNothingTouchesNeitherFileNorRing) {
    CatcherRig rig;
    rig.options.catcherFile = rig.root / "RiffCatcher.json";
    rig.options.catcher.seconds = 30.0;
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(second);
    kv::RecordTap::View const before = rig.engine->recordTap().view();
    std::uint64_t const revision = recorder.revision();
    std::string error;
    // The settings in force are on and 30 seconds. An empty optional leaves its setting alone, and
    // asking for 10 seconds must also leave the 30 in place.
    for (auto const& [on, seconds] : {std::pair<std::optional<bool>, std::optional<double>>{true, 30.0},
                                      {std::nullopt, 10.0}, {std::nullopt, std::nullopt}, {true, std::nullopt}}) {
        EXPECT_TRUE(recorder.setCatcher(on, seconds, error)) << error;
    }
    // Lets the engine run once more before the view is read, so that a ring exchanged while
    // playing would be noticed.
    rig.player.play(1);
    EXPECT_EQ(rig.engine->recordTap().view().generation, before.generation);
    EXPECT_EQ(rig.engine->recordTap().view().ring, before.ring);
    EXPECT_EQ(recorder.revision(), revision);
    EXPECT_FALSE(std::filesystem::exists(rig.options.catcherFile));

    // 400 seconds is accepted but cut to 300, and the file holds the cut value rather than the one
    // asked for.
    ASSERT_TRUE(recorder.setCatcher(std::nullopt, 400.0, error)) << error;
    EXPECT_EQ(recorder.catcher().seconds, 300.0);
    EXPECT_EQ(recorder.revision(), revision + 1);
    EXPECT_EQ(kv::json::parse(kv::test::readText(rig.options.catcherFile)),
              kv::json({{"on", true}, {"seconds", 300.0}}));
    rig.player.play(1);
    // The ring has two seconds and one frame more than the setting: 302 x 8000 + 1 = 2416001
    // frames.
    EXPECT_EQ(rig.engine->recordTap().view().ring->capacity, 302 * second + 1);
}

TEST(RiffCatcher, OffAndOnAgainEmptiesTheMemory) {
    CatcherRig rig;
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(5 * second);
    std::string error;
    ASSERT_TRUE(recorder.setCatcher(false, std::nullopt, error)) << error;
    EXPECT_FALSE(recorder.keep(std::nullopt, error));
    EXPECT_EQ(error, "the riff catcher is off");
    ASSERT_TRUE(recorder.setCatcher(true, std::nullopt, error)) << error;
    rig.player.play(second);
    std::optional<Take> const take = keepNow(recorder, std::nullopt);
    ASSERT_TRUE(take);
    // Only the second played since switching on again counts, less the latency. Had the earlier 5
    // seconds survived, the take would be longer.
    EXPECT_EQ(take->frames, second - delayFrames);
}

TEST(RiffCatcher, TheRiffBeingWrittenCanNeitherBeRenamedNorRemoved) {
    CatcherRig rig;
    // The writer is held at its first copy after the riff's take was made.
    std::mutex gate;
    std::condition_variable turned;
    bool held = false;
    bool open = false;
    // Runs on the writer's thread. Copies made before the take is in the folder pass straight
    // through, and the first one after that sets held and waits for open. As held stays true,
    // later copies are not stopped again. Waiting releases the mutex, so the test thread can take
    // it meanwhile.
    rig.options.seams.copied = [&] {
        if (kv::record::Takes(rig.root / "Takes").list().empty()) return;
        std::unique_lock lock(gate);
        if (held) return;
        held = true;
        turned.notify_all();
        turned.wait(lock, [&] { return open; });
    };
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(2 * second);
    std::string error;
    ASSERT_TRUE(recorder.keep(std::nullopt, error)) << error;
    // pump() will block inside the hook, so it needs a thread of its own.
    std::thread writer([&] { recorder.pump(); });
    {
        std::unique_lock lock(gate);
        turned.wait(lock, [&] { return held; });
    }
    std::string const id = rig.takes().at(0).id;
    EXPECT_FALSE(recorder.renameTake(id, "Mine", error));
    EXPECT_EQ(error, "the take is being recorded");
    // The same message is expected again, so the old text must go or the next check could pass on
    // it.
    error.clear();
    EXPECT_FALSE(recorder.removeTake(id, error));
    EXPECT_EQ(error, "the take is being recorded");
    {
        std::lock_guard lock(gate);
        // Changed under the mutex so that the writer cannot miss it between testing its condition
        // and going to sleep.
        open = true;
    }
    turned.notify_all();
    // The take is released only when pump() has returned, so the rename that should succeed has to
    // come after the join.
    writer.join();
    EXPECT_EQ(recorder.lastKept(), id);
    EXPECT_TRUE(recorder.renameTake(id, "Mine", error)) << error;
    EXPECT_EQ(rig.takes().at(0).name, "Mine");
}

}  // namespace

// The practice log's counting, listening to the engine, saving (with the disk failing as
// a full one would), clearing and the goal.

#include "kv/practice/PracticeLog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>

#include "AudioThreadGuard.h"
#include "Signals.h"
#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/engine/Engine.h"
#include "kv/practice/Sources.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

using kv::json;
using kv::practice::PracticeLog;
using kv::practice::PracticeOptions;
using kv::practice::Reached;

namespace {

// At this rate 900 ticks make 30 s, the time after which the log saves.
constexpr double tickSeconds = 1.0 / 30.0;
constexpr float loudPeak = 0.5f;

// The disk as the durable write meets it: each step can fail as on a full disk, and
// every sync is counted (one per written file).
bool writeFails = false, syncFails = false, closeFails = false;
// Reset by the fixture for each test.
int syncs = 0;
// Fails before touching the file and sets errno, as a real write would. These calls are plain
// functions, so their switches are globals.
long logWrite(int fd, void const* data, unsigned long size) {
    if (writeFails) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, data, size);
}
// Counts the attempt before it may fail, so failed syncs are in `syncs` too.
int logSync(int fd) {
    ++syncs;
    if (syncFails) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}
// Closes the descriptor for real even when it reports a failure; otherwise each pretended failure
// would leak one.
int logClose(int fd) {
    int const closed = ::close(fd);
    if (closeFails) {
        errno = EIO;
        return -1;
    }
    return closed;
}

// Gives an empty string when the file does not exist.
std::string textOfFile(std::filesystem::path const& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Fixture for a log on a folder of its own, with a date, a file deletion and disk calls that a
// test can steer.
class PracticeLogTest : public testing::Test {
protected:
    // The switches are globals shared by the tests, so they are cleared both before and after each
    // one.
    PracticeLogTest() { writeFails = syncFails = closeFails = false, syncs = 0; }
    ~PracticeLogTest() override { writeFails = syncFails = closeFails = false; }

    // The options hold lambdas that point at the fixture, so a log made from them must not outlive
    // it.
    PracticeOptions logOptions() {
        PracticeOptions options;
        options.path = folder / "PracticeLog.json";
        // Read at each call, so changing `todayText` would move a running log to another day.
        options.today = [this] { return todayText; };
        options.fileCalls = {logWrite, logSync, logClose};
        // A refusal leaves the file where it is. Otherwise the overload with an error code is
        // used, which does not throw, and a file that is already gone is no error.
        options.removeFile = [this](std::filesystem::path const& path) {
            if (removeFails) return std::make_error_code(std::errc::permission_denied);
            std::error_code failed;
            std::filesystem::remove(path, failed);
            return failed;
        };
        return options;
    }
    /// Ticks of 1/30 s: `loud` of them loud, then `quiet` quiet.
    static void ticks(PracticeLog& log, int loud, int quiet = 0, std::string const& preset = "Clean") {
        for (int i = 0; i < loud; ++i) log.tick(tickSeconds, loudPeak, preset, {});
        for (int i = 0; i < quiet; ++i) log.tick(tickSeconds, 0.0f, preset, {});
    }
    // A missing or broken file gives a null value, so a comparison fails instead of the read
    // throwing.
    json fileJson() const { return kv::parseJson(textOfFile(folder / "PracticeLog.json")).value_or(json()); }

    kv::test::TempFolder folder;
    std::string todayText = "2024-03-09";
    bool removeFails = false;
};

TEST_F(PracticeLogTest, NothingCountsBeforeTheFirstLoudTick) {
    PracticeLog log(logOptions());
    // Ten seconds of silence: the grace period needs a loud tick to start it.
    ticks(log, 0, 300);
    EXPECT_FALSE(log.isPlaying());
    EXPECT_TRUE(log.allDays().empty());
    EXPECT_EQ(log.revision(), 1u);
}

TEST_F(PracticeLogTest, QuietTicksCountThroughTheGracePeriod) {
    PracticeLog log(logOptions());
    ticks(log, 1);
    EXPECT_TRUE(log.isPlaying());
    EXPECT_EQ(log.revision(), 2u);
    // 120 quiet ticks are 4 s of grace. They count in full, so with the loud one the day has 121
    // ticks.
    ticks(log, 0, 120);
    EXPECT_TRUE(log.isPlaying());
    EXPECT_NEAR(log.secondsOn("2024-03-09"), 121 * tickSeconds, 1e-9);
    EXPECT_EQ(log.revision(), 2u);
    ticks(log, 0, 1);  // the 121st quiet tick
    EXPECT_FALSE(log.isPlaying());
    // The revision went up when playing began and goes up again as it ends; the tick that ends it
    // adds no time.
    EXPECT_EQ(log.revision(), 3u);
    EXPECT_NEAR(log.secondsOn("2024-03-09"), 121 * tickSeconds, 1e-9);
}

TEST_F(PracticeLogTest, LoudAtMinusFortyFiveDecibels) {
    // The limit is 10^(-45/20), about 0.00562, and a peak exactly on it is loud. The peak is
    // compared with its sign, so -0.5 is quiet.
    struct Case {
        float peak;
        bool loud;
    } const cases[] = {
        {0.0f, false},
        {static_cast<float>(std::pow(10.0, -45.01 / 20.0)), false},
        {static_cast<float>(std::pow(10.0, -45.0 / 20.0)), true},
        {0.0057f, true},
        {1.5f, true},
        {-0.5f, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.peak);
        // A new log for each case, since a running grace period would carry over. A log that ends
        // saves its day, but 1/30 s is written as 0.0, so the next case still starts from zero.
        PracticeLog log(logOptions());
        log.tick(tickSeconds, c.peak, "", {});
        EXPECT_EQ(log.isPlaying(), c.loud);
        EXPECT_NEAR(log.secondsOn("2024-03-09"), c.loud ? tickSeconds : 0.0, 1e-12);
    }
}

TEST_F(PracticeLogTest, ATickCountsAtMostOneSecond) {
    PracticeLog log(logOptions());
    log.tick(5.0, loudPeak, "", {});
    EXPECT_EQ(log.secondsOn("2024-03-09"), 1.0);
    // A negative time counts as 0 and takes nothing away.
    log.tick(-2.0, loudPeak, "", {});
    EXPECT_EQ(log.secondsOn("2024-03-09"), 1.0);
    // The page hears of running practice every 5 s.
    std::uint64_t const revision = log.revision();
    // With the second counted above, three more make 4 s, still short of the 5; the fourth reaches
    // it and raises the revision.
    for (int i = 0; i < 3; ++i) log.tick(1.0, loudPeak, "", {});
    EXPECT_EQ(log.revision(), revision);
    log.tick(1.0, loudPeak, "", {});
    EXPECT_EQ(log.revision(), revision + 1);
}

TEST_F(PracticeLogTest, BestTempoAndSpeedRiseOnlyOnLoudTicks) {
    PracticeLog log(logOptions());
    log.tick(tickSeconds, loudPeak, "", {.tempo = 0.0, .speed = 85.0});
    log.tick(tickSeconds, 0.0f, "", {.tempo = 0.0, .speed = 95.0});  // grace: counted, not raised
    log.tick(tickSeconds, loudPeak, "", {});                         // trainer off: never lowers
    // Values that are not finite are ignored, so neither best is spoiled.
    log.tick(tickSeconds, loudPeak, "", {.tempo = std::nan(""), .speed = INFINITY});
    PracticeLog::Day const& day = log.allDays().at("2024-03-09");
    EXPECT_EQ(day.speed, 85.0);
    EXPECT_EQ(day.tempo, 0.0);
    // The two bests are kept apart: a new tempo arriving with a speed of 0 leaves the 85 standing.
    log.tick(tickSeconds, loudPeak, "", {.tempo = 132.0, .speed = 0.0});
    EXPECT_EQ(log.allDays().at("2024-03-09").tempo, 132.0);
    EXPECT_EQ(log.allDays().at("2024-03-09").speed, 85.0);
}

TEST_F(PracticeLogTest, SavesAfterThirtySecondsAndRetriesFailedSaves) {
    // Each step of the durable write fails in turn, through a pointer to its switch, and the
    // outcome has to be the same for all three.
    struct Case {
        char const* step;
        bool* failing;
    } const cases[] = {{"write", &writeFails}, {"sync", &syncFails}, {"close", &closeFails}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.step);
        // The log of the case before has been destroyed and may have saved as it went; its 30 s
        // would otherwise be read into this one.
        std::filesystem::remove(folder / "PracticeLog.json");
        PracticeLog log(logOptions());
        // 899 ticks are 29.97 s, one tick short of the save.
        ticks(log, 899);
        EXPECT_FALSE(std::filesystem::exists(folder / "PracticeLog.json"));
        *c.failing = true;
        ticks(log, 1);  // 30 s: the save fails
        EXPECT_FALSE(std::filesystem::exists(folder / "PracticeLog.json"));
        EXPECT_TRUE(log.isDirty());
        // Counts whatever is in the folder: 0 means neither a log nor a partly written file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 0)
            << "a temporary file was left behind";
        *c.failing = false;
        // The failed save is tried again at the next tick that counts, not after another 30 s.
        ticks(log, 0, 1);  // a counting tick (grace) tries again
        EXPECT_FALSE(log.isDirty());
        // 901 ticks are 30.03 s, which the file holds as 30.0.
        EXPECT_NEAR(fileJson()["days"]["2024-03-09"]["seconds"].get<double>(), 30.0, 0.05);
    }
}

TEST_F(PracticeLogTest, AFolderThatCannotBeMadeIsRetried) {
    // A plain file in the middle of the path makes creating the folders fail.
    std::ofstream(folder / "blocker") << "a file where a folder should be";
    PracticeOptions options = logOptions();
    options.path = folder / "blocker" / "data" / "PracticeLog.json";
    PracticeLog log(std::move(options));
    ticks(log, 900);
    EXPECT_TRUE(log.isDirty());
    // Asking for a save directly reports the failure as well, and the log stays dirty.
    EXPECT_FALSE(log.save());
    std::filesystem::remove(folder / "blocker");
    // With the blocker gone, one more counted tick saves, creating both missing folders on the
    // way.
    ticks(log, 1);
    EXPECT_FALSE(log.isDirty());
    EXPECT_TRUE(std::filesystem::exists(folder / "blocker" / "data" / "PracticeLog.json"));
}

TEST_F(PracticeLogTest, ClearKeepsOnlyTheGoal) {
    {
        PracticeLog log(logOptions());
        log.setGoal(20);
        ticks(log, 90);
        ASSERT_TRUE(log.save());
        // The goal is not 0, so the file has something to keep and is rewritten without days.
        log.clear();
        EXPECT_TRUE(log.allDays().empty());
    }
    EXPECT_EQ(fileJson(), json({{"version", 1}, {"goal", 20}, {"days", json::object()}}));
    {
        PracticeLog log(logOptions());
        EXPECT_EQ(log.goal(), 20);
        log.setGoal(0);
        ticks(log, 90);
        ASSERT_TRUE(log.save());
        std::uint64_t const revision = log.revision();
        // With a goal of 0 nothing is worth keeping, so clearing deletes the file and raises the
        // revision once.
        log.clear();
        EXPECT_EQ(log.revision(), revision + 1);
        EXPECT_FALSE(std::filesystem::exists(folder / "PracticeLog.json"));
    }
    // Looked at again after the log's destructor, which must not bring the file back.
    EXPECT_FALSE(std::filesystem::exists(folder / "PracticeLog.json"));  // nothing left to save
}

TEST_F(PracticeLogTest, AFailedDeleteLeavesAnEmptyLogInItsPlace) {
    {
        PracticeLog log(logOptions());
        ticks(log, 90);
        ASSERT_TRUE(log.save());
        removeFails = true;
        writeFails = true;  // and the empty log cannot be written at first either
        // Deleting fails first, then writing the empty log in its place. The old file is still
        // whole on disk, and the log stays dirty so that a later save can finish the job.
        log.clear();
        EXPECT_TRUE(log.isDirty());
        EXPECT_TRUE(fileJson()["days"].contains("2024-03-09"));
        writeFails = false;
    }  // the destructor's save retries
    EXPECT_EQ(fileJson(), json({{"version", 1}, {"goal", 0}, {"days", json::object()}}));
    PracticeLog reread(logOptions());
    EXPECT_TRUE(reread.allDays().empty());
}

TEST_F(PracticeLogTest, SameGoalTwiceWritesOnce) {
    PracticeLog log(logOptions());
    std::uint64_t const revision = log.revision();
    log.setGoal(25);
    // The same goal again is no change: no write and no new revision.
    log.setGoal(25);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(log.revision(), revision + 1);
    EXPECT_EQ(fileJson()["goal"], 25);
    log.setGoal(900);
    EXPECT_EQ(log.goal(), 600);
    log.setGoal(-4);
    EXPECT_EQ(log.goal(), 0);
    // Each real change writes at once: 25, then 600 from 900, then 0 from -4.
    EXPECT_EQ(syncs, 3);
}

TEST_F(PracticeLogTest, EarSessionsAreClampedAndKeptTwoHundredADay) {
    PracticeLog log(logOptions());
    // `asked` runs from 1 to 201, so it tells which session was dropped. A log that is full gives
    // up its oldest session, whereas reading a file that is too long keeps the first 200.
    for (int i = 0; i < 201; ++i) log.addEarSession("chords", i + 1, 0, 1.0, {});
    std::vector<PracticeLog::EarSession> const& ear = log.allDays().at("2024-03-09").ear;
    ASSERT_EQ(ear.size(), 200u);
    EXPECT_EQ(ear.front().asked, 2);  // the oldest went
    EXPECT_EQ(ear.back().asked, 201);
    EXPECT_EQ(fileJson()["days"]["2024-03-09"]["ear"].size(), 200u);  // saved at once

    // `asked` is held to 1 to 10000 first and `right` to 0 to that result, so 3 right out of 0
    // asked becomes 1 out of 1. Seconds stop at one day, and a negative or non-finite time becomes
    // 0.
    struct Case {
        int asked, right;
        double seconds;
        int wantAsked, wantRight;
        double wantSeconds;
    } const cases[] = {
        {0, 3, -1.0, 1, 1, 0.0},
        {20000, 15000, 1e9, 10000, 10000, 86400.0},
        {10, -2, std::nan(""), 10, 0, 0.0},
        {10, 4, INFINITY, 10, 4, 0.0},
    };
    for (Case const& c : cases) {
        log.addEarSession("scales", c.asked, c.right, c.seconds, {});
        // Looked up anew for each case, as adding to the list can move its elements. The day is
        // full by now, so each case also pushes out an old session.
        PracticeLog::EarSession const& added = log.allDays().at("2024-03-09").ear.back();
        EXPECT_EQ(added.asked, c.wantAsked);
        EXPECT_EQ(added.right, c.wantRight);
        EXPECT_EQ(added.seconds, c.wantSeconds);
    }
}

/// The log listening to a real engine: the input's peak, the preset name and the
/// trainer's tempo from the session.
TEST_F(PracticeLogTest, ListensToTheEngine) {
    // Shared with the engine through its options, so the test sees the same trainer and backing
    // track that the engine runs.
    auto sources = std::make_shared<kv::practice::Sources>();
    kv::EngineOptions options;
    options.practice = sources;
    kv::Engine engine(kv::ModuleRegistry{}, options);
    json session = kv::session::makeDefault();
    session["master"]["limiter"] = false;
    session["ui"]["presetName"] = "Clean";
    session["transport"] = {
        {"tempo", 120},
        {"metronome", {{"on", true}}},
        {"trainer", {{"on", true}, {"every", 1}, {"tempo", {{"start", 200}, {"target", 240}, {"step", 5}}}}}};
    // load returns something that tests true when it refuses the session, so false is success.
    ASSERT_FALSE(engine.load(session));
    engine.prepare(48000.0, 512, 1, 2);
    engine.startFresh();
    engine.enablePracticePeak(true);

    // The same block is played over and over without joining up at its ends, which does not matter
    // as just the peak is used.
    std::vector<float> const guitar = kv::test::sine(220.0, 48000.0, 512, 0.25);
    kv::AudioBuffer in(1, 512);
    std::copy(guitar.begin(), guitar.end(), in.channel(0));
    kv::AudioBuffer out(2, 512);
    // The buffers are made outside, so the guard covers nothing but the engine's processing.
    auto playBlocks = [&](int blocks) {
        kv::test::AudioThreadScope audio("Engine::process for the practice log");
        for (int i = 0; i < blocks; ++i) engine.process(std::as_const(in).block(), out.block(), {}, nullptr);
    };
    // The trainer's status is set by processing, so blocks must run before it is read: 8 of 512
    // frames, about 85 ms.
    playBlocks(8);
    ASSERT_EQ(sources->trainer().shown().status, static_cast<std::uint8_t>(kv::SpeedTrainer::Status::running));

    PracticeLog log(logOptions());
    // Takes the peak left by the blocks, so this tick is loud and starts the playing.
    kv::practice::listen(log, engine, *sources, tickSeconds);
    kv::practice::listen(log, engine, *sources, tickSeconds);  // the peak was taken: quiet, in grace
    PracticeLog::Day const& day = log.allDays().at("2024-03-09");
    EXPECT_NEAR(day.presets.at("Clean"), 2 * tickSeconds, 1e-12);
    // The trainer's start value, not the 120 of the transport.
    EXPECT_EQ(day.tempo, 200.0);
    EXPECT_TRUE(log.isPlaying());

    // Driving the backing track, the shown value is a speed in percent; without a preset
    // name the time goes to the empty name.
    session.erase("ui");
    session["transport"]["trainer"] = {
        {"on", true}, {"drive", "backing"}, {"every", 1}, {"speed", {{"start", 80}, {"target", 100}, {"step", 5}}}};
    ASSERT_FALSE(engine.load(session));
    auto clip = std::make_unique<kv::BackingClip>();
    // One second at 48 kHz; the loop set below covers its first half.
    clip->audio.setSize(2, 48000);
    ASSERT_TRUE(sources->backing().load(std::move(clip)));
    ASSERT_TRUE(sources->backing().setLoop({.on = true, .start = 0, .end = 24000}));
    ASSERT_TRUE(sources->backing().play(true));
    playBlocks(8);
    ASSERT_EQ(sources->trainer().shown().status, static_cast<std::uint8_t>(kv::SpeedTrainer::Status::running));
    // New blocks have run since the last call, so there is a fresh peak and this tick is loud, as
    // raising the best speed requires.
    kv::practice::listen(log, engine, *sources, tickSeconds);
    PracticeLog::Day const& later = log.allDays().at("2024-03-09");
    EXPECT_NEAR(later.presets.at(""), tickSeconds, 1e-12);
    EXPECT_EQ(later.speed, 80.0);
    // The earlier best tempo stands, since the trainer now shows a speed.
    EXPECT_EQ(later.tempo, 200.0);
    engine.update();
}

}  // namespace

/*
 * Checks how Logger turns log calls and audio-thread events into lines, holds recent ones in
 * memory and writes them to size-capped files. A logged line shows in recent() at once but reaches
 * the file in a drain, whether called directly, run by the thread from start() or done by the
 * destructor. RtEvents queues join through attach(), and the same drain empties them. A fixed
 * clock makes the time stamps exact, so tests can compare whole lines. The RotatingFile tests
 * drive the file layer alone, with caps of a few bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

#include "AudioThreadGuard.h"
#include "TempFolder.h"
#include "kv/diag/Logger.h"
#include "kv/rt/Clock.h"

namespace fs = std::filesystem;
using kv::diag::Level;
using kv::diag::Logger;
using kv::diag::LoggerOptions;
using kv::diag::Microseconds;
using kv::diag::RtEvent;
using kv::diag::RtEvents;
using kv::test::readText;
using kv::test::TempFolder;

namespace {
Microseconds at(std::int64_t microseconds) { return Microseconds(std::chrono::microseconds(microseconds)); }

// 2024-03-05T06:07:08.009Z
constexpr std::int64_t fixedTime = 1709618828009000;

// The empty folder leaves the logger without a file, so file() is empty; tests that need one set
// folder afterwards. The values are positional and must follow the member order of LoggerOptions.
// The cap limits the lines written per kind of audio event, and 400 recent lines leave room for a
// full event queue.
LoggerOptions memoryOnly(std::uint64_t cap = 5, Level minimum = Level::info) {
    return LoggerOptions{{}, "korvel", 1 << 20, 4, 400, minimum, cap, [] { return at(fixedTime); }};
}
}  // namespace

// Each CR and each LF becomes one space, so "\r\n" gives two and the message stays on one line.
// The level is padded to seven characters, the width of "warning", to keep the sources aligned.
// Times are cut down to whole milliseconds: 1500 microseconds before 1969 began ends in .998, not
// .999.
TEST(LoggerFormat, WritesUtcTimeLevelColumnSourceAndOneLineMessage) {
    struct Case { std::int64_t us; Level level; char const* message; char const* line; };
    Case const cases[] = {
        {fixedTime, Level::info, "hello", "2024-03-05T06:07:08.009Z info   [engine] hello"},
        {fixedTime, Level::warning, "w", "2024-03-05T06:07:08.009Z warning[engine] w"},
        {fixedTime, Level::error, "a\nb\r\nc", "2024-03-05T06:07:08.009Z error  [engine] a b  c"},
        {0, Level::debug, "", "1970-01-01T00:00:00.000Z debug  [engine] "},
        // Before 1970 every part rounds towards negative infinity.
        {-1, Level::info, "x", "1969-12-31T23:59:59.999Z info   [engine] x"},
        {-86'400'000'000LL * 365 - 1500, Level::info, "y", "1968-12-31T23:59:59.998Z info   [engine] y"},
        {951'782'400'000'000LL, Level::info, "leap", "2000-02-29T00:00:00.000Z info   [engine] leap"},
        // A file name that is not UTF-8 (Linux allows any bytes) keeps the line UTF-8.
        {fixedTime, Level::warning, "'Riff\xFF.wav' could not be loaded",
         "2024-03-05T06:07:08.009Z warning[engine] 'Riff\xEF\xBF\xBD.wav' could not be loaded"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Logger::format(at(c.us), c.level, "engine", c.message), c.line);
    }
}

TEST(LoggerLevels, NamesAreExactAndStrict) {
    EXPECT_EQ(kv::diag::levelName(Level::warning), "warning");
    // The four levels take the values 0 to 3, so 4 is the first one without a name.
    EXPECT_THROW((void)kv::diag::levelName(static_cast<Level>(4)), std::out_of_range);
    EXPECT_EQ(kv::diag::levelFromName("error"), Level::error);
    for (char const* name : {"Error", "INFO", " info", "info ", "", "warn"})
        EXPECT_FALSE(kv::diag::levelFromName(name).has_value()) << name;
}

TEST(Logger, DropsLinesBelowTheMinimumAndKeepsTheRecentOnes) {
    auto options = memoryOnly();
    // With room for three, logging 0 to 4 pushes out 0 and 1. recent() gives the oldest kept line
    // first, so 2 is at the front and 4 at the back, and recent(1) returns the newest.
    options.recentLines = 3;
    Logger logger(options);
    logger.log(Level::debug, "x", "dropped");
    EXPECT_TRUE(logger.recent(10).empty());
    for (int i = 0; i < 5; ++i) logger.log(Level::info, "x", std::to_string(i));
    auto const lines = logger.recent(10);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("] 2"), std::string::npos);
    EXPECT_NE(lines[2].find("] 4"), std::string::npos);
    ASSERT_EQ(logger.recent(1).size(), 1u);
    EXPECT_EQ(logger.recent(1)[0], lines[2]);
    EXPECT_TRUE(logger.file().empty());
}

TEST(Logger, WritesPendingLinesToTheFileOnDrain) {
    TempFolder folder;
    auto options = memoryOnly();
    options.folder = folder.path() / "Logs";
    {
        Logger logger(options);
        EXPECT_EQ(logger.file(), folder.path() / "Logs" / "korvel.log");
        logger.log(Level::info, "app", "first");
        logger.drain();
        EXPECT_EQ(readText(logger.file()), "2024-03-05T06:07:08.009Z info   [app] first\n");
        // Either the thread or the destructor may write "second", depending on timing. The file is
        // therefore read after the inner block, when the outcome is the same both ways.
        logger.start(std::chrono::milliseconds(5));
        logger.log(Level::error, "app", "second");
    }  // the destructor drains what the thread has not
    EXPECT_EQ(readText(folder.path() / "Logs" / "korvel.log"),
              "2024-03-05T06:07:08.009Z info   [app] first\n"
              "2024-03-05T06:07:08.009Z error  [app] second\n");
}

// The log thread and a direct drain (a shutdown path, a test) may run at once; the file
// must still receive the lines in the order they were logged.
TEST(Logger, ConcurrentDrainsWriteLinesInTheOrderTheyWereLogged) {
    TempFolder folder;
    auto options = memoryOnly();
    options.folder = folder.path();
    options.maxBytes = std::uint64_t(1) << 30;
    constexpr int lineCount = 60000;
    {
        Logger logger(options);
        std::atomic<bool> done{false};
        auto drainUntilDone = [&] {
            while (!done.load(std::memory_order_acquire)) logger.drain();
        };
        std::thread first(drainUntilDone), second(drainUntilDone);
        for (int i = 0; i < lineCount; ++i) logger.log(Level::info, "n", std::to_string(i));
        // A drainer may see the flag before it has taken the last lines; the Logger's destructor
        // writes those at the end of the block, before the file is read.
        done.store(true, std::memory_order_release);
        first.join();
        second.join();
    }
    std::istringstream lines(readText(folder.path() / "korvel.log"));
    std::string line;
    int expected = 0, inversions = 0;
    while (std::getline(lines, line)) {
        int const number = std::stoi(line.substr(line.find("] ") + 2));
        if (number != expected) ++inversions;
        // Counting goes on from the number just read, so one missing line adds one inversion
        // instead of spoiling every later comparison. Lines missing at the very end add none,
        // which is why the final value of expected is checked too.
        expected = number + 1;
    }
    EXPECT_EQ(inversions, 0);
    EXPECT_EQ(expected, lineCount) << "the last line written";
}

// A clock that throws on demand stands in for running out of memory inside a pass.
struct FailingClock {
    // Atomic because the test arms it while the log thread may be the one to read it. The exchange
    // in now() clears it as it throws, so one arming causes exactly one failure.
    static inline std::atomic<bool> armed{false};
    static Microseconds now() {
        if (armed.exchange(false)) throw std::bad_alloc();
        return at(fixedTime);
    }
};

TEST(Logger, AFailedPassIsReportedByTheNextAndNeverThrown) {
    TempFolder folder;
    auto options = memoryOnly();
    options.folder = folder.path();
    options.clock = &FailingClock::now;
    {
        Logger logger(options);
        logger.log(Level::info, "app", "before");
        FailingClock::armed = true;
        EXPECT_NO_THROW(logger.drain());
        logger.log(Level::info, "app", "after");
        logger.drain();

        // The log thread meets the same failure and carries on.
        FailingClock::armed = true;
        // Waiting for the flag to clear proves that the thread's pass took the failure. Logging
        // "later" before that would not show that the thread had met it first.
        logger.start(std::chrono::milliseconds(1));
        while (FailingClock::armed.load()) std::this_thread::yield();
        logger.log(Level::info, "app", "later");
    }  // the destructor's drain writes what is left
    std::string const text = readText(folder.path() / "korvel.log");
    for (char const* wanted : {"] before\n", "] after\n", "] later\n",
                               "error  [log] 1 log pass(es) failed, lines may be missing: std::bad_alloc\n"})
        EXPECT_NE(text.find(wanted), std::string::npos) << wanted << " in\n" << text;
}

TEST(RotatingFile, MovesFilesUpAndDropsTheOldestBeyondKeep) {
    TempFolder folder;
    // Each short line takes 5 bytes with its newline, so two fill the cap of 10 exactly and the
    // third starts a new file. The last line is 21 bytes, more than any file may hold, and gets a
    // file of its own rather than being split.
    kv::diag::RotatingFile file(folder.path(), "korvel", 10, 2);
    for (char const* line : {"aaaa", "bbbb", "cccc", "dddd", "eeeeeeeeeeeeeeeeeeee"}) file.write(line);
    file.flush();
    EXPECT_EQ(readText(file.pathOf(0)), "eeeeeeeeeeeeeeeeeeee\n");  // too long, but whole
    EXPECT_EQ(readText(file.pathOf(1)), "cccc\ndddd\n");
    EXPECT_EQ(readText(file.pathOf(2)), "aaaa\nbbbb\n");
    EXPECT_FALSE(fs::exists(file.pathOf(3)));
}

TEST(RotatingFile, KeepZeroAndCapZero) {
    TempFolder folder;
    {
        // 5 + 8 bytes pass the cap of 8, and with no older files kept the first line is discarded.
        // The second fits exactly.
        kv::diag::RotatingFile file(folder.path(), "k0", 8, 0);
        for (char const* line : {"aaaa", "bbbbbbb"}) file.write(line);
        file.flush();
        EXPECT_EQ(readText(file.pathOf(0)), "bbbbbbb\n");
        EXPECT_FALSE(fs::exists(file.pathOf(1)));
    }
    {
        // A cap of 0 does not stop writing: each line is too long for it and so lands in its own
        // file.
        kv::diag::RotatingFile file(folder.path(), "c0", 0, 3);
        for (char const* line : {"a", "b", "c"}) file.write(line);
        file.flush();
        EXPECT_EQ(readText(file.pathOf(0)), "c\n");
        EXPECT_EQ(readText(file.pathOf(1)), "b\n");
        EXPECT_EQ(readText(file.pathOf(2)), "a\n");
    }
}

TEST(RotatingFile, ContinuesAnExistingFileAndCountsItsBytes) {
    TempFolder folder;
    { std::ofstream(folder.path() / "korvel.log") << "12345678\n"; }
    kv::diag::RotatingFile file(folder.path(), "korvel", 12, 1);
    // The count starts from what is already on disk, so the cap also holds for a file carried over
    // from an earlier run.
    EXPECT_EQ(file.byteCount(), 9u);
    file.write("xy");  // 9 + 3 = 12 fits
    file.write("z");   // would pass the cap
    file.flush();
    EXPECT_EQ(readText(file.pathOf(1)), "12345678\nxy\n");
    EXPECT_EQ(readText(file.pathOf(0)), "z\n");
}

// Supplies events of a chosen kind and age, and pushes them under the audio-thread guard.
class LoggerEvents : public testing::Test {
protected:
    // A negative age puts the event in the future. The figure 12.3456 shows the rounding to two
    // decimals, as 12.35 in the lines.
    static RtEvent event(std::uint8_t kind, std::int64_t ageNs = 0) {
        return RtEvent{kind, kv::rt::nowNanoseconds() - ageNs, 12.3456, 10.0};
    }
    void push(RtEvents& events, RtEvent const& e) {
        // The scope covers the push alone, so the logger calls in the tests run outside it.
        kv::test::AudioThreadScope audio("RtEvents::push");
        events.push(e);
    }
};

// Six overruns and one late event go through a single drain. A cap of 5 gives 5 overrun lines, a
// summary of 1 and the late line, 7 in all; a cap of 0 gives one summary for each kind, 2; a cap
// of 6 is just enough, so there is no summary and 7 lines.
TEST_F(LoggerEvents, CapsLinesPerKindAndSummarisesTheRest) {
    struct Case { std::uint64_t cap, eventLines; char const* summary; std::uint64_t totalLines; };
    // The late event is alone of its kind: written, unless the cap is 0 (then summarised).
    for (auto const c : {Case{5, 5, "\u2026 and 1 more like it", 7}, Case{0, 0, "\u2026 and 6 more like it", 2},
                         Case{6, 6, nullptr, 7}}) {
        SCOPED_TRACE(c.cap);
        Logger logger(memoryOnly(c.cap));
        RtEvents events;
        logger.attach(events, "audio");
        for (int i = 0; i < 6; ++i) push(events, event(RtEvent::callbackOverran));
        push(events, event(RtEvent::callbackLate));
        logger.drain();
        auto const lines = logger.recent(100);
        std::uint64_t overran = 0;
        bool summary = false;
        for (auto const& line : lines) {
            if (line.find("warning[audio] audio callback overran: took 12.35 ms of 10.00 ms") != std::string::npos)
                ++overran;
            if (c.summary != nullptr && line.find(std::string("warning[audio] ") + c.summary) != std::string::npos)
                summary = true;
        }
        EXPECT_EQ(overran, c.eventLines);
        EXPECT_EQ(summary, c.summary != nullptr);
        EXPECT_EQ(lines.size(), c.totalLines);
        // The queue is declared after the logger and so is destroyed first; detaching keeps the
        // logger's final drain from reaching a queue that is gone.
        logger.detach(events);
    }
}

TEST_F(LoggerEvents, AFullRingDropsAndReportsTheLoss) {
    Logger logger(memoryOnly(1000));
    RtEvents events;
    logger.attach(events, "audio");
    // The queue holds 256 events, so the 257th is dropped and the earlier ones stay. Kind 7 has no
    // wording of its own and is written as a plain "audio event". The cap of 1000 keeps summaries
    // out of the count: 256 events plus one loss report.
    for (int i = 0; i < 257; ++i) push(events, event(7));
    EXPECT_EQ(logger.rtDepth(), 256u);
    EXPECT_EQ(logger.rtDropped(), 1u);
    logger.drain();
    auto const lines = logger.recent(1000);
    ASSERT_EQ(lines.size(), 257u);
    EXPECT_NE(lines[0].find("warning[audio] audio event"), std::string::npos);
    EXPECT_NE(lines.back().find("] 1 audio-thread events were dropped (the queue was full)"), std::string::npos);
    EXPECT_EQ(logger.rtDepth(), 0u);
    logger.drain();
    EXPECT_EQ(logger.recent(1000).size(), 257u);  // reported once
    logger.detach(events);
}

TEST_F(LoggerEvents, StampsEventsWithTheirAgeButNeverInTheFuture) {
    Logger logger(memoryOnly());
    RtEvents events;
    logger.attach(events, "audio");
    // The event's age is taken off the logger's clock: 08.009 less 1.9995 s is 06.0095, which
    // prints as 06.009. The slack keeps that result as long as less than half a millisecond passes
    // before the drain.
    push(events, event(RtEvent::callbackLate, 1'999'500'000));  // two seconds old, less half a millisecond of slack
    push(events, event(RtEvent::callbackLate, -5'000'000'000));  // ahead of the drain
    logger.drain();
    auto const lines = logger.recent(10);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 24), "2024-03-05T06:07:06.009Z");
    // An event from the future is stamped with the drain's own time instead of five seconds later.
    EXPECT_EQ(lines[1].substr(0, 24), "2024-03-05T06:07:08.009Z");
    EXPECT_NE(lines[0].find("audio callback late: 12.35 ms after the one before, expected 10.00 ms"),
              std::string::npos);
    logger.detach(events);
}

TEST_F(LoggerEvents, DetachWritesWaitingEventsAndAttachIgnoresEarlierDrops) {
    Logger logger(memoryOnly());
    RtEvents events;
    for (int i = 0; i < 300; ++i) push(events, event(9));  // 44 dropped before attaching
    while (events.pop()) {
    }
    // Attaching takes the queue's present drop count as its starting point; otherwise the 44
    // earlier losses would add a second line here.
    logger.attach(events, "late");
    push(events, event(9));
    // No drain is called, so the waiting event is written by detach itself.
    logger.detach(events);
    auto const lines = logger.recent(10);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[late] audio event"), std::string::npos);
    EXPECT_EQ(logger.rtDepth(), 0u);
}

TEST_F(LoggerEvents, AtMinimumLevelErrorEventsAreEmptiedButNotWritten) {
    Logger logger(memoryOnly(5, Level::error));
    RtEvents events;
    logger.attach(events, "audio");
    // Overruns are warnings, below the minimum of error. Ten also exceed the cap of 5, so this
    // shows that the summary is held back as well, while the queue is still emptied.
    for (int i = 0; i < 10; ++i) push(events, event(RtEvent::callbackOverran));
    logger.drain();
    EXPECT_TRUE(logger.recent(10).empty());
    EXPECT_EQ(logger.rtDepth(), 0u);
    logger.detach(events);
}

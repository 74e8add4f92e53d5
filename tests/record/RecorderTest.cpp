#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fstream>

#include "RecorderRig.h"
#include "kv/record/Takes.h"

namespace {

using kv::json;
using kv::record::Recorder;
using kv::record::Take;
using kv::recordtest::delayFrames;
using kv::recordtest::readWavFile;
using kv::recordtest::Rig;
using kv::recordtest::WavFile;

/// The one take in the folder.
Take onlyTake(Rig const& rig) {
    std::vector<Take> const takes = kv::record::Takes(rig.root / "Takes").list();
    EXPECT_EQ(takes.size(), 1u);
    return takes.empty() ? Take{} : takes.front();
}

/// Every frame of processed.wav is the processed frame the tap got at start + latency + i
/// (or silence past `heard`, the last processed frame that was played), and every frame
/// of di.wav the dry frame at start + i.
void expectAligned(Rig const& rig, Take const& take, std::uint64_t start, std::uint64_t heard) {
    std::optional<WavFile> const processed = readWavFile(rig.takeFile(take.id, "processed.wav"));
    ASSERT_TRUE(processed);
    ASSERT_EQ(processed->channels, 2u);
    ASSERT_EQ(processed->frames(), take.frames);
    EXPECT_EQ(processed->dataSize, take.frames * 8);
    EXPECT_EQ(processed->riffSize, processed->fileSize - 8);
    for (std::uint64_t i = 0; i < take.frames; ++i) {
        std::uint64_t const at = start + take.latency + i;
        for (std::uint64_t c = 0; c < 2; ++c)
            ASSERT_EQ(processed->samples[c][i], at < heard ? rig.player.output[c][at] : 0.0f) << "frame " << i;
    }
    if (take.inputs == 0) {
        EXPECT_FALSE(std::filesystem::exists(rig.takeFile(take.id, "di.wav")));
        return;
    }
    std::optional<WavFile> const dry = readWavFile(rig.takeFile(take.id, "di.wav"));
    ASSERT_TRUE(dry);
    ASSERT_EQ(dry->channels, take.inputs);
    ASSERT_EQ(dry->frames(), take.frames);
    for (std::uint64_t i = 0; i < take.frames; ++i)
        for (std::uint64_t c = 0; c < take.inputs; ++c)
            ASSERT_EQ(dry->samples[c][i], rig.player.dry[c][start + i]) << "frame " << i;
}

TEST(Recorder, ATakeLinesUpTheProcessedFramesWithTheDryOnes) {
    // Takes of 2, 1 and 0 inputs, stopped while the audio goes on: the stop waits for
    // the latency's frames, which then arrive.
    for (std::uint64_t const inputs : {2u, 1u, 0u}) {
        SCOPED_TRACE(inputs);
        Rig rig;
        rig.player.inputs = inputs;
        rig.player.start();
        Recorder recorder(*rig.engine, rig.options);
        rig.player.play(1000);  // the recorder's ring arrives with the first piece
        std::uint64_t const start = rig.player.position();
        std::string error;
        ASSERT_TRUE(recorder.start(error)) << error;
        EXPECT_TRUE(recorder.recording());
        rig.player.play(3000, 100);
        recorder.pump();
        rig.player.play(2000, 100);
        std::uint64_t const end = rig.player.position();
        recorder.stop();
        EXPECT_FALSE(recorder.recording());
        recorder.pump();
        EXPECT_TRUE(recorder.takeInProgress()) << "the latency's frames are still owed";
        rig.player.play(100);
        recorder.pump();
        EXPECT_FALSE(recorder.takeInProgress());

        Take const take = onlyTake(rig);
        EXPECT_EQ(take.kind, kv::record::TakeKind::recorded);
        EXPECT_EQ(take.frames, end - start);
        EXPECT_EQ(take.inputs, inputs);
        EXPECT_EQ(take.latency, delayFrames);
        EXPECT_EQ(take.sampleRate, kv::recordtest::testRate);
        EXPECT_EQ(take.dropped, 0u);
        EXPECT_EQ(take.rig["kind"], "session");
        EXPECT_EQ(take.rig["meta"]["name"], "Crunch");
        EXPECT_EQ(recorder.error(), "");
        expectAligned(rig, take, start, rig.player.position());
    }
}

TEST(Recorder, AStopWaitsASecondForTheLatencyThenWritesSilenceNotCountedAsDropped) {
    Rig rig;
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(256);
    std::uint64_t const start = rig.player.position();
    std::string error;
    ASSERT_TRUE(recorder.start(error)) << error;
    rig.player.play(2000);
    std::uint64_t const end = rig.player.position();
    recorder.stop();  // and the sound card stops too

    recorder.pump();
    rig.clock.advance(std::chrono::nanoseconds(999'999'999));
    recorder.pump();
    EXPECT_TRUE(recorder.takeInProgress());
    rig.clock.advance(std::chrono::nanoseconds(1));
    recorder.pump();
    EXPECT_FALSE(recorder.takeInProgress());

    Take const take = onlyTake(rig);
    EXPECT_EQ(take.frames, end - start);
    EXPECT_EQ(take.dropped, 0u);
    EXPECT_EQ(recorder.error(), "");
    expectAligned(rig, take, start, end);
}

TEST(Recorder, TheSizesInTheHeadersFollowEveryPass) {
    Rig rig;
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(256);
    std::string error;
    ASSERT_TRUE(recorder.start(error)) << error;
    rig.player.play(1000);
    recorder.pump();
    std::string const id = *recorder.takeInProgress();
    for (char const* file : {"di.wav", "processed.wav"}) {
        std::optional<WavFile> const wav = readWavFile(rig.takeFile(id, file));
        ASSERT_TRUE(wav) << file;
        EXPECT_EQ(wav->dataSize, wav->fileSize - 44) << file;
        EXPECT_EQ(wav->riffSize, wav->fileSize - 8) << file;
        EXPECT_EQ(wav->frames(), 1000 - delayFrames) << file;
    }
}

TEST(Recorder, StartIsRefusedWithoutASoundCardAndWhileATakeRunsOrIsWritten) {
    Rig rig;
    Recorder recorder(*rig.engine, rig.options);
    std::string error;
    EXPECT_FALSE(recorder.start(error));
    EXPECT_EQ(error, "the sound card is not running");
    EXPECT_FALSE(std::filesystem::exists(rig.root / "Takes"));

    rig.player.start();
    rig.player.play(256);
    ASSERT_TRUE(recorder.start(error)) << error;
    EXPECT_FALSE(recorder.start(error));
    EXPECT_EQ(error, "already recording");
    rig.player.play(256);

    std::uint64_t const revision = recorder.revision();
    recorder.stop();
    EXPECT_EQ(recorder.revision(), revision + 1);
    recorder.stop();
    EXPECT_EQ(recorder.revision(), revision + 1) << "a second stop changes nothing";
    EXPECT_FALSE(recorder.start(error));
    EXPECT_EQ(error, "the last take is still being written");

    rig.player.play(256);
    recorder.pump();
    EXPECT_FALSE(recorder.takeInProgress());
    std::uint64_t const frames = onlyTake(rig).frames;
    recorder.stop();
    EXPECT_EQ(recorder.revision(), revision + 2) << "only the finish moved it";
    EXPECT_EQ(onlyTake(rig).frames, frames);
}

TEST(Recorder, ARestartEndsTheTakeWithTheFramesCopied) {
    Rig rig;
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(256);
    std::uint64_t const start = rig.player.position();
    std::string error;
    ASSERT_TRUE(recorder.start(error)) << error;
    rig.player.play(1500);
    recorder.pump();
    std::uint64_t const copied = rig.player.position() - delayFrames - start;
    rig.player.play(700);  // never copied: the sound card restarts first
    rig.engine->prepare(kv::recordtest::testRate, kv::recordtest::pieceFrames, 2, 2);
    recorder.pump();
    EXPECT_FALSE(recorder.takeInProgress());
    Take const take = onlyTake(rig);
    EXPECT_EQ(take.frames, copied);
    EXPECT_EQ(recorder.error(), "");
}

TEST(Recorder, DestroyingTheRecorderSavesTheTakeItWasWriting) {
    // With the writer thread running beside the audio.
    Rig rig;
    rig.player.start();
    rig.options.threaded = true;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    {
        Recorder recorder(*rig.engine, rig.options);
        rig.player.play(256);
        start = rig.player.position();
        std::string error;
        ASSERT_TRUE(recorder.start(error)) << error;
        rig.player.play(6000, 64);
        end = rig.player.position();
    }
    Take const take = onlyTake(rig);
    EXPECT_EQ(take.frames, end - start);
    EXPECT_EQ(take.dropped, 0u);
    expectAligned(rig, take, start, end);
}

/// File calls that refuse every write that grows a file from the n-th on (for `reason`),
/// or a close; and a take.json write refused for want of space. Rewriting bytes a file
/// already holds (its header's sizes) goes through, as on a full disk. With `halfLast`,
/// the last write let through stores only half its bytes, as a disk that fills during a
/// block does.
struct RefusingDisk {
    static inline std::atomic<int> writesLeft{0};
    static inline std::atomic<int> reason{ENOSPC};
    static inline std::atomic<bool> refuseClose{false};
    static inline std::atomic<bool> halfLast{false};
    static long writeAt(int fd, void const* data, unsigned long size, long long offset) {
        struct stat file {};
        if (::fstat(fd, &file) == 0 && offset + static_cast<long long>(size) <= file.st_size)
            return ::pwrite(fd, data, size, offset);
        int const left = writesLeft.fetch_sub(1);
        if (left <= 0) {
            errno = reason.load();
            return -1;
        }
        if (left == 1 && halfLast.load()) size = std::max(size / 2, 1ul);
        return ::pwrite(fd, data, size, offset);
    }
    static int close(int fd) {
        int const closed = ::close(fd);
        return refuseClose.load() ? -1 : closed;
    }
    static long fullWrite(int, void const*, unsigned long) {
        errno = ENOSPC;
        return -1;
    }
};

TEST(Recorder, ADiskThatRefusesStopsTheTake) {
    struct Case {
        char const* what;
        int writesLeft;  // the two headers are the first two writes, then di and processed by turns
        bool halfLast;
        int reason;
        bool refuseClose;
        bool refuseRecord;     // take.json finds the disk full as well
        std::uint64_t frames;  // kept, in 8192-frame blocks
        char const* error;
    };
    // A full disk refuses the finished take.json too: the take still lists with the
    // frames its files hold, and the message names the disk, not the record. Whatever
    // stopped it, the take's length, both headers and both files' lengths agree.
    char const* const full = "the disk is full; the take was stopped";
    for (Case const test : {
             Case{"a block refused", 2 + 2 * 2, false, EIO, false, false, 2 * 8192,
                  "the disk refused the take; it was stopped"},
             Case{"a full disk", 2 + 2 * 2, false, ENOSPC, false, true, 2 * 8192, full},
             Case{"a disk that fills during a block", 2 + 2 * 2 + 1, true, ENOSPC, false, true, 2 * 8192, full},
             Case{"di.wav takes a block processed.wav is refused", 2 + 2 * 2 + 1, false, ENOSPC, false, false,
                  2 * 8192, full},
             Case{"the close refused", 1000, false, ENOSPC, true, false, 20000,
                  "the disk refused to close the take's files"},
         }) {
        SCOPED_TRACE(test.what);
        Rig rig;
        rig.options.seams.files = {&RefusingDisk::writeAt, &RefusingDisk::close};
        if (test.refuseRecord) rig.options.seams.records.write = &RefusingDisk::fullWrite;
        RefusingDisk::writesLeft = test.writesLeft;
        RefusingDisk::halfLast = test.halfLast;
        RefusingDisk::reason = test.reason;
        RefusingDisk::refuseClose = test.refuseClose;
        rig.player.start();
        Recorder recorder(*rig.engine, rig.options);
        rig.player.play(256);
        std::string error;
        ASSERT_TRUE(recorder.start(error)) << error;
        rig.player.play(20000);
        recorder.stop();
        recorder.pump();
        rig.clock.advance(std::chrono::seconds(1));
        recorder.pump();
        EXPECT_FALSE(recorder.takeInProgress());
        EXPECT_FALSE(recorder.recording());
        EXPECT_EQ(recorder.error(), test.error);
        Take const take = onlyTake(rig);
        EXPECT_EQ(take.frames, test.frames);
        for (char const* file : {"di.wav", "processed.wav"}) {
            std::optional<WavFile> const wav = readWavFile(rig.takeFile(take.id, file));
            ASSERT_TRUE(wav) << file;
            EXPECT_EQ(wav->frames(), take.frames) << file << " holds more than the take";
            EXPECT_EQ(wav->dataSize, take.frames * 4 * wav->channels) << file << "'s header";
        }
        RefusingDisk::refuseClose = false;
        RefusingDisk::halfLast = false;
    }
}

TEST(Recorder, TheTakeBeingRecordedCanNeitherBeRenamedNorRemoved) {
    Rig rig;
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(256);
    std::string error;
    ASSERT_TRUE(recorder.start(error)) << error;
    std::string const id = *recorder.takeInProgress();
    EXPECT_FALSE(recorder.renameTake(id, "Mine", error));
    EXPECT_EQ(error, "the take is being recorded");
    recorder.stop();  // still being written
    error.clear();
    EXPECT_FALSE(recorder.removeTake(id, error));
    EXPECT_EQ(error, "the take is being recorded");

    rig.clock.advance(std::chrono::seconds(1));
    recorder.pump();
    std::uint64_t const revision = recorder.revision();
    ASSERT_TRUE(recorder.renameTake(id, "Mine", error)) << error;
    EXPECT_EQ(onlyTake(rig).name, "Mine");
    ASSERT_TRUE(recorder.removeTake(id, error)) << error;
    EXPECT_EQ(recorder.revision(), revision + 2);
    EXPECT_FALSE(std::filesystem::exists(rig.root / "Takes" / id));
}

TEST(Recorder, TheTickFreesReplacedRingsButNeverWaitsForAReader) {
    Rig rig;
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(256);  // the recorder's ring takes the first one's place
    kv::RecordTap& tap = rig.engine->recordTap();
    EXPECT_EQ(tap.ringsHeld(), 2u);

    std::mutex gate;
    std::condition_variable turned;
    bool reading = false;
    bool done = false;
    std::thread reader([&] {
        kv::RecordTap::Reading const held(tap);
        std::unique_lock lock(gate);
        reading = true;
        turned.notify_all();
        turned.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(gate);
        turned.wait(lock, [&] { return reading; });
    }
    rig.engine->update();  // returns at once, and frees nothing under the reader
    {
        std::lock_guard lock(gate);
        done = true;
    }
    turned.notify_all();
    reader.join();
    EXPECT_EQ(tap.ringsHeld(), 2u);
    rig.engine->update();
    EXPECT_EQ(tap.ringsHeld(), 1u);
}

TEST(Recorder, ReadsTheCatchersSettingsFileToSizeTheTap) {
    struct Case {
        char const* file;  // null: no file
        bool on;
        double seconds;
        double tapSeconds;
    };
    for (Case const test : {
             Case{nullptr, true, 60.0, 62.0},
             Case{R"({"on": true, "seconds": 20})", true, 30.0, 32.0},
             Case{R"({"on": true, "seconds": 400})", true, 300.0, 302.0},
             Case{R"({"on": false, "seconds": "60"})", false, 60.0, 10.0},
             Case{"not json", true, 60.0, 62.0},
         }) {
        SCOPED_TRACE(test.file ? test.file : "no file");
        Rig rig;
        rig.options.catcher = {.on = true, .seconds = 60.0};
        rig.options.catcherFile = rig.root / "RiffCatcher.json";
        if (test.file != nullptr) kv::test::writeFile(rig.options.catcherFile, std::string_view(test.file));
        rig.player.start();
        Recorder const recorder(*rig.engine, rig.options);
        EXPECT_EQ(recorder.catcher().on, test.on);
        EXPECT_EQ(recorder.catcher().seconds, test.seconds);
        EXPECT_EQ(recorder.tapSeconds(), test.tapSeconds);
        rig.player.play(1);
        EXPECT_EQ(rig.engine->recordTap().view().ring->capacity,
                  static_cast<std::uint64_t>(test.tapSeconds * kv::recordtest::testRate) + 1);
    }
}

}  // namespace

namespace {

/// The voluntary sleeps of the recorder's writer thread so far (it names itself), or
/// nothing while it cannot be found.
std::optional<std::uint64_t> writerSleeps() {
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "kv-recorder") continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(line.find(':') + 1));
    }
    return std::nullopt;
}

}  // namespace

TEST(Recorder, AnIdleWriterSleepsUntilATakeStartsAndThenWritesIt) {
    // Without a take or a riff the writer has nothing to copy: it must not wake at its
    // recording pace (every 50 ms) meanwhile, yet a take started then is written at once.
    Rig rig;
    rig.player.start();
    rig.options.threaded = true;
    Recorder recorder(*rig.engine, rig.options);
    std::optional<std::uint64_t> before;
    for (int i = 0; i < 500 && !before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        before = writerSleeps();
    }
    ASSERT_TRUE(before) << "no thread named kv-recorder";
    rig.player.play(256);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::optional<std::uint64_t> const after = writerSleeps();
    ASSERT_TRUE(after);
    // Its first pass may still have been on its way to sleep when the count was first read.
    EXPECT_LE(*after - *before, 1u) << "the idle writer woke " << *after - *before << " times in 0.4 s";

    std::uint64_t const start = rig.player.position();
    std::string error;
    ASSERT_TRUE(recorder.start(error)) << error;
    rig.player.play(4000, 64);
    std::uint64_t const end = rig.player.position();
    recorder.stop();
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recorder.takeInProgress() && std::chrono::steady_clock::now() < until) {
        rig.player.play(256);  // the processed frames the latency still owes
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(recorder.takeInProgress()) << "the writer never finished the take";
    Take const take = onlyTake(rig);
    EXPECT_EQ(take.frames, end - start);
    EXPECT_EQ(take.dropped, 0u);
}

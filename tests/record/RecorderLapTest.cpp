// A writer that falls a lap behind the audio thread: the frames the audio thread may
// have overwritten are written as silence and counted, and no sample from a later lap
// reaches a take.

#include <gtest/gtest.h>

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
using kv::recordtest::WavFile;

// The tap holds 10 s at 8000 Hz; a reader keeps the largest piece (256 frames) and
// 100 ms (800 frames) away from the ring's oldest frame.
constexpr std::uint64_t capacity = 80001;
constexpr std::uint64_t margin = 256 + 800;

/// Stops the take, lets the stop's wait pass and writes the rest; the take.
Take finishTake(Rig& rig, Recorder& recorder) {
    recorder.stop();
    rig.clock.advance(std::chrono::seconds(1));
    recorder.pump();
    EXPECT_FALSE(recorder.takeInProgress());
    std::vector<Take> const takes = kv::record::Takes(rig.root / "Takes").list();
    EXPECT_EQ(takes.size(), 1u);
    return takes.empty() ? Take{} : takes.front();
}

/// Every frame of both files is either the frame the tap got at its place, or silence
/// that the take counts: the first `lost` dry frames (and the processed frames the
/// latency later that are older than the same tap frame).
void expectNoStaleSample(Rig const& rig, Take const& take, std::uint64_t start, std::uint64_t lost) {
    EXPECT_EQ(take.dropped, lost);
    std::optional<WavFile> const dry = readWavFile(rig.takeFile(take.id, "di.wav"));
    std::optional<WavFile> const processed = readWavFile(rig.takeFile(take.id, "processed.wav"));
    ASSERT_TRUE(dry && processed);
    ASSERT_EQ(dry->frames(), take.frames);
    ASSERT_EQ(processed->frames(), take.frames);
    std::uint64_t const end = rig.player.position();
    for (std::uint64_t i = 0; i < take.frames; ++i) {
        std::uint64_t const at = start + i;
        for (std::uint64_t c = 0; c < 2; ++c) {
            ASSERT_EQ(dry->samples[c][i], i < lost ? 0.0f : rig.player.dry[c][at]) << "dry frame " << i;
            std::uint64_t const late = at + delayFrames;
            bool const gone = late < start + lost || late >= end;
            ASSERT_EQ(processed->samples[c][i], gone ? 0.0f : rig.player.output[c][late]) << "processed frame " << i;
        }
    }
}

TEST(RecorderLap, APassALapBehindSkipsWhatTheAudioThreadReachedWithAPieceInFlight) {
    Rig rig;
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(256);
    std::uint64_t const start = rig.player.position();
    std::string error;
    ASSERT_TRUE(recorder.start(error)) << error;
    rig.player.play(capacity + 20000);

    // The audio thread has written the dry side of its next piece over the oldest
    // frames, but not yet moved the position: the pass runs now.
    kv::AudioBuffer const piece(2, 256);
    kv::RecordTap& tap = rig.engine->recordTap();
    {
        kv::test::AudioThreadScope audio("RecordTap::pushInput");
        tap.pushInput(piece.block());
    }
    std::uint64_t const position = rig.player.position();
    recorder.pump();
    {
        kv::test::AudioThreadScope audio("RecordTap::pushProcessed");
        tap.pushProcessed(piece.block());
    }
    for (std::uint64_t c = 0; c < 2; ++c) {
        rig.player.dry[c].resize(position + 256, 0.0f);
        rig.player.output[c].resize(position + 256, 0.0f);
    }

    Take const take = finishTake(rig, recorder);
    std::uint64_t const lost = position + margin - capacity - start;
    expectNoStaleSample(rig, take, start, lost);
    EXPECT_EQ(recorder.error(), "the disk fell behind: " + std::to_string(lost) + " samples of the take are silence");
}

TEST(RecorderLap, AWriterHeldInACopyWhileTheAudioRunsALapCountsEveryFrameItMayHaveLost) {
    Rig rig;
    std::mutex gate;
    std::condition_variable turned;
    bool armed = false;
    bool held = false;
    bool open = false;
    rig.options.seams.copied = [&] {
        std::unique_lock lock(gate);
        if (!armed || held) return;
        held = true;
        turned.notify_all();
        turned.wait(lock, [&] { return open; });
    };
    rig.player.start();
    Recorder recorder(*rig.engine, rig.options);
    rig.player.play(256);
    std::uint64_t const start = rig.player.position();
    std::string error;
    ASSERT_TRUE(recorder.start(error)) << error;
    rig.player.play(3000);
    {
        std::lock_guard lock(gate);
        armed = true;
    }
    // The writer copies the first block and waits there while the audio thread runs
    // more than a lap past it.
    std::thread writer([&] { recorder.pump(); });
    {
        std::unique_lock lock(gate);
        turned.wait(lock, [&] { return held; });
    }
    rig.player.play(capacity + 10000);
    {
        std::lock_guard lock(gate);
        open = true;
    }
    turned.notify_all();
    writer.join();
    EXPECT_TRUE(recorder.takeInProgress());

    std::uint64_t const lost = rig.player.position() + margin - capacity - start;
    Take const take = finishTake(rig, recorder);
    expectNoStaleSample(rig, take, start, lost);
}

}  // namespace

/*
 * Checks how an audio file becomes a take: its size and length are limited, its channels are cut
 * to two, its rate is matched to a prepared engine, and the result is written into a folder of its
 * own. In most tests importFile() finishes before it returns, so the outcome can be read from
 * error() at once; the threaded test has to wait for it. A rig made with false has no recorder
 * until make() is called, which leaves room to set seams and options first.
 */
#include <gtest/gtest.h>

#include <sndfile.h>

#include "../assets/AudioFiles.h"
#include "TakeUseRig.h"

namespace {

using kv::record::Take;
using kv::record::TakeKind;
using kv::recordtest::TakeUseRig;

/// The only take there is.
Take soleTake(TakeUseRig const& use) {
    // A wrong count fails the test without ending it, so an empty list yields a default Take
    // instead of reading a first element that does not exist.
    std::vector<Take> const takes = use.takes().list();
    EXPECT_EQ(takes.size(), 1u);
    return takes.empty() ? Take{} : takes.front();
}

// Relies on importing within the call. With the threaded option the message would be read before
// the import had run.
std::string importError(TakeUseRig& use, std::filesystem::path const& file) {
    use.recorder->importFile(file);
    return use.recorder->error();
}

// The engine is not prepared here, so there is no rate to convert to and the 44100 Hz of the file
// is kept. Only the last extension is dropped from the name, which leaves the inner \".final\" in
// place.
TEST(TakeImport, KeepsTheFirstTwoChannelsAtTheFilesRateWhenNothingWasPrepared) {
    TakeUseRig use;
    std::filesystem::path const file = use.rig.root / "Songs" / "My Riff.final.wav";
    kv::AudioBuffer const six = kv::recordtest::rampAudio(6, 441);
    kv::recordtest::writeFloatWav(file, six, 44100.0);
    EXPECT_EQ(importError(use, file), "");
    Take const take = soleTake(use);
    EXPECT_EQ(take.name, "My Riff.final");
    EXPECT_EQ(take.kind, TakeKind::imported);
    EXPECT_EQ(take.sampleRate, 44100.0);
    EXPECT_EQ(take.frames, 441u);
    EXPECT_EQ(take.inputs, 2u);
    EXPECT_EQ(take.latency, 0u);
    EXPECT_EQ(take.from, "");
    EXPECT_EQ(take.rig["kind"], "session");
    // An imported file has no processed side, so the take holds di.wav alone and its latency is 0.
    EXPECT_FALSE(std::filesystem::exists(use.folder() / take.id / "processed.wav"));
    std::string error;
    auto const di = kv::readWav(use.folder() / take.id / "di.wav", error);
    ASSERT_TRUE(di) << error;
    ASSERT_EQ(di->audio.channelCount(), 2u);
    // Exact equality is possible because the source is a float WAV and no rate conversion takes
    // place.
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < 441; ++i) ASSERT_EQ(di->audio.channel(c)[i], six.channel(c)[i]);
}

TEST(TakeImport, BringsAFileToThePreparedEnginesRate) {
    TakeUseRig use;
    use.rig.engine->prepare(48000.0, 512, 2, 2);
    std::filesystem::path const file = use.rig.root / "lick.wav";
    kv::recordtest::writeFloatWav(file, kv::recordtest::rampAudio(1, 4410), 44100.0);
    EXPECT_EQ(importError(use, file), "");
    Take const take = soleTake(use);
    EXPECT_EQ(take.sampleRate, 48000.0);
    // 4410 frames at 44100 Hz last a tenth of a second, which is 4800 frames at 48000 Hz.
    EXPECT_EQ(take.frames, 4800u);
    EXPECT_EQ(take.inputs, 1u);
}

TEST(TakeImport, ReadsAMonoMp3) {
    std::vector<float> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * float(i));
    auto const bytes = kv::test::writeAudio(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100, tone);
    // MP3 support depends on how libsndfile was built, so the test is skipped where the encoder
    // gives no bytes.
    if (bytes.empty()) GTEST_SKIP() << "this libsndfile cannot write MP3";
    TakeUseRig use;
    kv::test::writeFile(use.rig.root / "riff.mp3", bytes);
    EXPECT_EQ(importError(use, use.rig.root / "riff.mp3"), "");
    Take const take = soleTake(use);
    EXPECT_EQ(take.inputs, 1u);
    EXPECT_EQ(take.name, "riff");
}

TEST(TakeImport, TakesFifteenMinutesAndNotAFrameMore) {
    TakeUseRig use;
    std::filesystem::path const exact = use.rig.root / "exact.wav";
    std::filesystem::path const longer = use.rig.root / "longer.wav";
    // At 1000 Hz, 15 minutes are 15 x 60 x 1000 = 900000 frames, so the low rate keeps the files
    // small while the limit is hit to the frame.
    kv::recordtest::writeFloatWav(exact, kv::AudioBuffer(1, 900'000), 1000.0);
    kv::recordtest::writeFloatWav(longer, kv::AudioBuffer(1, 900'001), 1000.0);
    // The longer file goes first, so the empty list afterwards proves that a refused import leaves
    // nothing behind.
    EXPECT_EQ(importError(use, longer), "\"longer.wav\" is longer than 15 minutes");
    EXPECT_TRUE(use.takes().list().empty());
    EXPECT_EQ(importError(use, exact), "");
    EXPECT_EQ(soleTake(use).frames, 900'000u);
}

TEST(TakeImport, TakesOneGibibyteAndNotAByteMore) {
    TakeUseRig use(false);
    kv::AudioBuffer const small = kv::recordtest::rampAudio(1, 100);
    std::vector<std::filesystem::path> read;
    // Answers with the same 100-frame WAV whatever the path, and notes each path asked for. The
    // files on disk can then be empty of audio, and the test can tell whether a read was
    // attempted.
    use.rig.options.seams.readFile = [&](std::filesystem::path const& path) {
        read.push_back(path);
        return std::optional(kv::encodeWav(small.block(), 48000.0, kv::WavEncoding::Float32));
    };
    use.make();
    // Sparse: the sizes are what the size check sees, without a gibibyte on the disk.
    std::filesystem::path const exact = use.rig.root / "exact.wav";
    std::filesystem::path const over = use.rig.root / "over.wav";
    // One gibibyte is 1024 x 1024 x 1024 = 1073741824 bytes; the second file is one byte larger.
    for (auto const& [file, size] : {std::pair{exact, 1'073'741'824ull}, std::pair{over, 1'073'741'825ull}}) {
        // The temporary stream creates the file and closes it at once, since resize_file needs an
        // existing file.
        std::ofstream{file};
        std::filesystem::resize_file(file, size);
    }
    EXPECT_EQ(importError(use, over), "\"over.wav\" is larger than 1 GB");
    // The size is checked before reading, so an oversized file is never loaded into memory.
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(importError(use, exact), "");
    EXPECT_EQ(read, std::vector{exact});
    EXPECT_EQ(soleTake(use).frames, 100u);
}

TEST(TakeImport, NamesTheFileItCouldNotRead) {
    TakeUseRig use;
    std::filesystem::create_directories(use.rig.root / "a folder.wav");
    kv::test::writeFile(use.rig.root / "notes.txt", std::string_view("not audio"));
    struct Case {
        std::filesystem::path file;
        std::string error;
    };
    // A folder and a missing file fail at reading and share one message, while the text file is
    // read but not recognised as audio. Messages give the file name without its folder.
    for (Case const& c : {
             Case{use.rig.root / "a folder.wav", "\"a folder.wav\" could not be read: it may have been moved or removed"},
             Case{use.rig.root / "gone.wav", "\"gone.wav\" could not be read: it may have been moved or removed"},
             Case{use.rig.root / "notes.txt", "\"notes.txt\" could not be imported: not a WAV, FLAC or MP3 file"},
         }) {
        EXPECT_EQ(importError(use, c.file), c.error);
    }
    EXPECT_TRUE(use.takes().list().empty());
    // The next import clears the message as it starts.
    kv::recordtest::writeFloatWav(use.rig.root / "good.wav", kv::recordtest::rampAudio(1, 10), 8000.0);
    EXPECT_EQ(importError(use, use.rig.root / "good.wav"), "");
}

TEST(TakeImport, AFailedWriteLeavesNoTake) {
    TakeUseRig use(false);
    // Fails each write with a message naming the target. The check below shows that this text
    // reaches error() and that the target lies in the takes folder.
    use.rig.options.seams.writeAudio = [](std::filesystem::path const& path, kv::ConstAudioBlock, double,
                                          std::string& error) {
        error = "cannot write " + path.string();
        return false;
    };
    use.make();
    kv::recordtest::writeFloatWav(use.rig.root / "good.wav", kv::recordtest::rampAudio(1, 10), 8000.0);
    EXPECT_TRUE(importError(use, use.rig.root / "good.wav").starts_with("cannot write " + use.folder().string()));
    EXPECT_TRUE(use.takes().list().empty());
    // Checks the folder itself as well as the list, because a directory without a usable take
    // might not be listed.
    EXPECT_TRUE(std::filesystem::is_empty(use.folder()));
}

TEST(TakeImport, KeepsABackingTrackUnlessItIsATakesOwnFile) {
    TakeUseRig use;
    std::string const take = use.makeTake("Mine", 8000.0, 10);
    use.recorder->keepImported(use.folder() / take / "di.wav");
    // The detour through \"..\" leads to the same take, so the paths must be compared by where
    // they lead and not by their spelling.
    use.recorder->keepImported(use.folder() / ".." / "Takes" / take / "processed.wav");
    EXPECT_EQ(use.takes().list().size(), 1u);
    // \"Takes2\" begins with the same letters as the takes folder. A plain text prefix test would
    // mistake this file for a take's own, and the second take would be missing.
    std::filesystem::path const beside = use.rig.root / "Takes2" / "song.wav";
    kv::recordtest::writeFloatWav(beside, kv::recordtest::rampAudio(1, 10), 8000.0);
    use.recorder->keepImported(beside);
    EXPECT_EQ(use.takes().list().size(), 2u);
}

TEST(TakeImport, OnAThreadTheOutcomeArrivesWithTheTick) {
    TakeUseRig use(false);
    use.rig.options.threaded = true;
    use.make();
    kv::recordtest::writeFloatWav(use.rig.root / "good.wav", kv::recordtest::rampAudio(1, 10), 8000.0);
    // The failing import is queued first, to show that it does not keep the next one from running.
    use.recorder->importFile(use.rig.root / "gone.wav");
    use.recorder->importFile(use.rig.root / "good.wav");
    EXPECT_EQ(use.recorder->state()["importing"], true);
    // Read once both imports are queued. The two outcomes together then raise the revision by one,
    // not by two.
    std::uint64_t const revision = use.recorder->revision();
    use.recorder->waitForImports();
    EXPECT_EQ(use.recorder->state()["importing"], false);
    EXPECT_EQ(use.recorder->revision(), revision + 1);
    EXPECT_EQ(use.takes().list().size(), 1u);
}

}  // namespace

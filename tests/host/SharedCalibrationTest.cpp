/*
 * Checks the calibration record and the levelling phrase that are kept as files in one folder
 * below XDG_DATA_HOME. Readers are tested against files the tests write themselves, and writers by
 * reading back or by looking into the folder. A new phrase goes to a partial file that is renamed
 * over the old one, so the failure tests check that the old content stays and that no partial file
 * of the writer's is left. The fixture empties the folder around each test, because the tests
 * share it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "TempFolder.h"
#include "kv/assets/Wav.h"
#include "kv/base/AtomicWrite.h"
#include "kv/base/Json.h"
#include "kv/host/SharedCalibration.h"
#include "kv/host/SharedLogger.h"

namespace {

namespace fs = std::filesystem;
using kv::test::readText;
using kv::test::writeFile;

// Sorted, because a directory is listed in no particular order.
std::vector<std::string> namesIn(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// The calibration folder under the test home, emptied before and after each test.
class SharedCalibration : public testing::Test {
protected:
    // A missing folder is no error here, and a plain file at that path is removed as well.
    void SetUp() override { fs::remove_all(folder); }
    void TearDown() override { fs::remove_all(folder); }

    // Uses writeWav directly, so a test can choose a rate and channel count of its own. There must
    // be at least one channel, and the others must be at least as long as the first, which sets
    // the frame count.
    void writePhraseFile(std::vector<std::vector<float>> const& channels, double rate) {
        std::vector<float const*> pointers;
        for (auto const& channel : channels) pointers.push_back(channel.data());
        fs::create_directories(folder);
        std::string error;
        ASSERT_TRUE(
            kv::writeWav(folder / "levelling-phrase.wav",
                         kv::ConstAudioBlock{pointers.data(), pointers.size(), 0, channels.front().size()},
                         rate, kv::WavEncoding::Float32, error))
            << error;
    }

    // XDG_DATA_HOME must be set before the fixture is built, as a path cannot be made from a null
    // pointer.
    fs::path const folder = fs::path(std::getenv("XDG_DATA_HOME")) / "Korvel/Calibration";
};

// A missing file and cut-off JSON both give no value, whereas an empty object is a valid record
// with each field at its default.
TEST_F(SharedCalibration, ReadsOnlyJson) {
    EXPECT_FALSE(kv::sharedCalibration::read().has_value());
    writeFile(folder / "calibration.json", std::string_view("{\"trimDb\": 3"));
    EXPECT_FALSE(kv::sharedCalibration::read().has_value());
    writeFile(folder / "calibration.json", std::string_view("{}"));
    std::optional<kv::audio::Calibration> const empty = kv::sharedCalibration::read();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, kv::audio::Calibration{});
}

TEST_F(SharedCalibration, WrittenRecordReadsBack) {
    kv::audio::Calibration calibration;
    calibration.trimDb = 6.5f;
    calibration.peakDb = -12.0f;
    calibration.guardDb = -3.0f;
    ASSERT_TRUE(kv::sharedCalibration::write(calibration));
    // Compares the text on disk too, so the file has to be the record's JSON indented by two
    // spaces and nothing more.
    EXPECT_EQ(readText(folder / "calibration.json"), calibration.toJson().dump(2));
    EXPECT_EQ(kv::sharedCalibration::read(), calibration);
}

TEST_F(SharedCalibration, FailedWriteIsReportedAndLogged) {
    // The logger is the one shared with the code under test, so its newest line is the warning
    // from the failed write.
    std::shared_ptr<kv::diag::Logger> const log = kv::sharedLogger::get();
    // A file where the folder should be: nothing can be written below it.
    writeFile(folder, std::string_view("in the way"));
    EXPECT_FALSE(kv::sharedCalibration::write(kv::audio::Calibration{}));
    std::string const last = log->recent(1).front();
    EXPECT_NE(last.find("warning[host] the calibration was not saved: could not make " + folder.string()),
              std::string::npos)
        << last;
    fs::remove(folder);
}

// A phrase at 44100 Hz is refused, not resampled. Of two channels only the first is returned, and
// a file that is not a whole WAV gives an empty phrase, just as a missing one does.
TEST_F(SharedCalibration, PhraseReadsOnlyA48kHzFirstChannel) {
    EXPECT_TRUE(kv::sharedCalibration::readPhrase().empty());
    writePhraseFile({{0.5f, -0.25f, 0.125f}}, 44100.0);
    EXPECT_TRUE(kv::sharedCalibration::readPhrase().empty());
    writePhraseFile({{0.5f, -0.25f, 0.125f}, {0.75f, 0.75f, 0.75f}}, 48000.0);
    EXPECT_EQ(kv::sharedCalibration::readPhrase(), (std::vector<float>{0.5f, -0.25f, 0.125f}));
    writeFile(folder / "levelling-phrase.wav", std::string_view("RIFF...."));
    EXPECT_TRUE(kv::sharedCalibration::readPhrase().empty());
}

TEST_F(SharedCalibration, WrittenPhraseReadsBackAndEmptyKeepsIt) {
    std::vector<float> const phrase{0.1f, 0.2f, -0.3f, 0.4f};
    kv::sharedCalibration::writePhrase(phrase);
    // Compared exactly, so the samples must be stored without rounding, even 0.1, which has no
    // exact binary form.
    EXPECT_EQ(kv::sharedCalibration::readPhrase(), phrase);
    // An empty phrase is no request to clear: the stored one stays.
    kv::sharedCalibration::writePhrase({});
    EXPECT_EQ(kv::sharedCalibration::readPhrase(), phrase);
    EXPECT_FALSE(fs::exists(folder / "levelling-phrase.wav.writing"));
}

TEST_F(SharedCalibration, FailedPhraseRenameLeavesNoPartialFile) {
    // A non-empty folder at the phrase's name: the rename over it fails.
    writeFile(folder / "levelling-phrase.wav/keep", std::string_view("kept"));
    // The failure comes at the last step, when the partial file already exists and has to be
    // cleaned up.
    kv::sharedCalibration::writePhrase(std::vector<float>{0.5f, 0.5f});
    EXPECT_FALSE(fs::exists(folder / "levelling-phrase.wav.writing"));
    EXPECT_EQ(readText(folder / "levelling-phrase.wav/keep"), "kept");
}

namespace fullDisk {
// Fails like the system's write on a full disk: it returns -1 with the reason in errno.
long write(int, void const*, unsigned long) {
    errno = ENOSPC;
    return -1;
}
}  // namespace fullDisk

TEST_F(SharedCalibration, FailedPhraseWriteKeepsTheOldPhrase) {
    writePhraseFile({{0.25f}}, 48000.0);
    kv::detail::FileCalls calls = kv::detail::systemFileCalls();
    // Only the write is replaced; the other file calls stay the system's, so the failure strikes
    // in the middle of an otherwise real save.
    calls.write = &fullDisk::write;
    kv::sharedCalibration::detail::writePhrase(std::vector<float>{0.5f, 0.5f}, calls);
    EXPECT_EQ(kv::sharedCalibration::readPhrase(), std::vector<float>{0.25f});
    // The old phrase is the only name left, so the partial file is gone.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"levelling-phrase.wav"});
}

// Whatever lies at the partial file's name (left by a crash, or a folder, or a link to
// elsewhere) is never written through nor removed, and the phrase is still replaced.
TEST_F(SharedCalibration, ATakenPartialNameIsPassedOver) {
    // A folder with something in it can neither be opened for writing nor unlinked like a file, so
    // the writer needs another name for its partial file.
    fs::create_directories(folder / "levelling-phrase.wav.writing/inside");
    writePhraseFile({{0.25f}}, 48000.0);
    kv::sharedCalibration::writePhrase(std::vector<float>{0.5f, 0.5f});
    EXPECT_EQ(kv::sharedCalibration::readPhrase(), (std::vector<float>{0.5f, 0.5f}));
    // Exactly these two names: whatever other name the writer used in between must not remain.
    EXPECT_EQ(namesIn(folder),
              (std::vector<std::string>{"levelling-phrase.wav", "levelling-phrase.wav.writing"}));
    EXPECT_TRUE(fs::exists(folder / "levelling-phrase.wav.writing/inside"));
}

}  // namespace

/*
 * Exercises the folder of takes on a real temporary disk: each take is a folder named by its id,
 * holding a take.json record and perhaps audio files. create picks the id, and a name if none is
 * given, and writes them back into the caller's take; find and list read the records again, so the
 * tests compare memory with disk. Other tests put files, links or failing system calls in the way
 * and check both the error text and that the earlier state is still there.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cerrno>
#include <set>
#include <thread>

#include "TempFolder.h"
#include "kv/base/AtomicWrite.h"
#include "kv/base/Json.h"
#include "kv/record/Takes.h"
#include "kv/record/WavWriter.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using kv::record::Take;
using kv::record::Takes;
using kv::test::readText;
using kv::test::writeFile;

// 2024-02-29 00:00:00 UTC, the leap day.
constexpr double leapDay = 1709164800.0;

Take takeAt(double created, std::string name = "x") {
    Take take;
    take.created = created;
    take.name = std::move(name);
    return take;
}

// Takes its argument by value because create writes the chosen id into it; the caller gets only
// that id.
std::string createdId(Takes const& takes, Take take) {
    std::string error;
    EXPECT_TRUE(takes.create(take, error)) << error;
    return take.id;
}

std::vector<std::string> idsOf(std::vector<Take> const& takes) {
    std::vector<std::string> ids;
    for (Take const& take : takes) ids.push_back(take.id);
    return ids;
}

// temp is declared before takes because takes is built from its path, and members are initialised
// in order of declaration. Constructing Takes makes no folder, which lets a test put a plain file
// in its place first.
class TakesFolder : public testing::Test {
protected:
    kv::test::TempFolder temp;
    Takes takes{temp / "Takes"};
};

TEST_F(TakesFolder, IdsAreTheCreationSecondInUtc) {
    // Fractions go down to the whole second, also before 1970: -0.5 belongs to second -1, which is
    // 23:59:59 on the last day of 1969, where cutting towards zero would give 1970. 86399.9
    // seconds after midnight is still 23:59:59 of the leap day.
    struct Case {
        double created;
        char const* id;
    } const cases[] = {
        {0.0, "take-19700101-000000"},
        {leapDay + 86399.9, "take-20240229-235959"},
        {-0.5, "take-19691231-235959"},
        {951782400.0, "take-20000229-000000"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(createdId(takes, takeAt(c.created)), c.id);
    }
}

TEST_F(TakesFolder, TakesOfOneSecondGetSuffixesAndAnythingInTheWayIsTaken) {
    // 5.1, 5.5 and 5.9 all fall in second 5, so the ids collide; the first has no suffix and the
    // next ones count from 2.
    EXPECT_EQ(createdId(takes, takeAt(leapDay + 5.1)), "take-20240229-000005");
    EXPECT_EQ(createdId(takes, takeAt(leapDay + 5.5)), "take-20240229-000005-2");
    EXPECT_EQ(createdId(takes, takeAt(leapDay + 5.9)), "take-20240229-000005-3");

    writeFile(takes.folderOf("take-20240229-000006"), "a plain file");
    EXPECT_EQ(createdId(takes, takeAt(leapDay + 6.0)), "take-20240229-000006-2");
}

TEST_F(TakesFolder, AFolderThatCannotBeMadeRefusesTheTake) {
    // A plain file at the path of the takes folder keeps any folder from being made below it.
    writeFile(takes.path(), "a file where the folder should be");
    Take take = takeAt(0.0);
    std::string error;
    EXPECT_FALSE(takes.create(take, error));
    EXPECT_EQ(error, "could not make a folder for the take in " + takes.path().string());
}

TEST_F(TakesFolder, EightThreadsCreatingTakesInOneSecondAllGetTheirOwnFolder) {
    constexpr int threads = 8;
    // One slot per thread, so the workers share nothing but takes. The flags are char because
    // vector<bool> packs its bits together, and writing neighbouring ones from several threads
    // would be a data race.
    std::vector<Take> made(threads, takeAt(leapDay + 1.0, ""));
    std::vector<std::string> errors(threads);
    std::vector<char> succeeded(threads, 0);
    {
        // The threads are joined when this vector goes out of scope, so the results below are read
        // only after the last worker has ended.
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] { succeeded[i] = takes.create(made[i], errors[i]); });
    }
    std::set<std::string> ids;
    for (int i = 0; i < threads; ++i) {
        EXPECT_TRUE(succeeded[i]) << errors[i];
        ids.insert(made[i].id);
    }
    // A set drops duplicates, so eight entries mean eight different ids.
    EXPECT_EQ(ids.size(), std::size_t{threads});
    EXPECT_EQ(takes.list().size(), std::size_t{threads});
}

TEST_F(TakesFolder, NamelessTakesAreNumberedAfterTheLargestTakeNumber) {
    // The new number is the largest one found plus 1: 3 and 12 give 13, and the gap between them
    // is not filled. A name counts only as "Take " followed by digits alone, with a capital T. 007
    // reads as 7, 1000000 still counts, but 99999999 is passed over, so the third case starts
    // again at 1.
    struct Case {
        std::vector<std::string> names;
        std::string expected;
    } const cases[] = {
        {{"Take 3", "Take 12", "Guitar"}, "Take 13"},
        {{}, "Take 1"},
        {{"Take 99999999", "Take 7b", "take 7", "Take ", "Take"}, "Take 1"},
        {{"Take 007", "Take 1000000"}, "Take 1000001"},
    };
    int folder = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        // A folder of its own for each case, so that names from an earlier case do not raise the
        // number.
        Takes const own(temp / ("case" + std::to_string(folder++)));
        double created = 100.0;
        for (std::string const& name : c.names) createdId(own, takeAt(created++, name));
        Take fresh = takeAt(created, "");
        std::string error;
        ASSERT_TRUE(own.create(fresh, error)) << error;
        // The chosen name must reach both the caller's take and the record on disk.
        EXPECT_EQ(fresh.name, c.expected);
        EXPECT_EQ(own.find(fresh.id)->name, c.expected);
    }
}

TEST_F(TakesFolder, InvalidIdsAreRefusedByEveryOperation) {
    // Records where an unchecked id would reach them: in the parent and in a subfolder.
    std::string const record = kv::record::toJson(takeAt(1.0)).dump();
    writeFile(temp / "take.json", record);
    writeFile(takes.folderOf("a") / "b" / "take.json", record);
    // With the records above, ".." would lead to the one in the parent and "a/b" to the one in the
    // subfolder. A lookup that only asked whether a record exists would accept both.
    for (std::string const id : {"", ".", "..", "a/b", "a:b", "a\\b"}) {
        SCOPED_TRACE(id);
        std::string const message = "no take '" + id + "'";
        EXPECT_FALSE(Takes::valid(id));
        EXPECT_FALSE(takes.find(id).has_value());
        Take take = takeAt(1.0);
        take.id = id;
        std::string error;
        EXPECT_FALSE(takes.save(take, error));
        EXPECT_EQ(error, message);
        // Cleared so that the text from the call before cannot pass for this one's.
        error.clear();
        EXPECT_FALSE(takes.rename(id, "new", error));
        EXPECT_EQ(error, message);
        error.clear();
        EXPECT_FALSE(takes.remove(id, {}, error));
        EXPECT_EQ(error, message);
    }
    // The refused remove of "a/b" must not have deleted the folder.
    EXPECT_TRUE(fs::exists(takes.folderOf("a") / "b" / "take.json"));
    EXPECT_TRUE(Takes::valid("take-20240229-235959-2"));
}

TEST_F(TakesFolder, ListsReadableTakesNewestFirstThenByLargerId) {
    // Writes records directly, because create would choose the ids itself.
    auto const put = [&](std::string const& id, double created) {
        writeFile(takes.folderOf(id) / "take.json", kv::record::toJson(takeAt(created)).dump());
    };
    put("take-a", 200.0);
    put("take-b", 200.0);
    put("take-x", 300.0);
    put("take-b2", 200.0);
    put("\xFF\xFEnot-utf8", 400.0);  // cannot be named in JSON
    // From here on come entries that list must skip without failing: text that does not parse, a
    // kind that is refused, a folder with no record, and a plain file where a folder is expected.
    writeFile(takes.folderOf("broken") / "take.json", "{\"name\": ");
    writeFile(takes.folderOf("refused") / "take.json", R"({"kind": "overdub"})");
    fs::create_directories(takes.folderOf("empty"));
    writeFile(takes.folderOf("plain"), kv::record::toJson(takeAt(500.0)).dump());
    // A link to a take's folder is listed as a take under the link's own name. It shares the
    // creation time 300 with take-x and comes after it because "take-x" is the larger id.
    fs::create_symlink(takes.folderOf("take-x"), takes.folderOf("take-link"));

    std::vector<Take> const listed = takes.list();
    EXPECT_EQ(idsOf(listed),
              (std::vector<std::string>{"take-x", "take-link", "take-b2", "take-b", "take-a"}));
    // dump throws on strings that are not UTF-8, so one badly named folder in the list would spoil
    // the whole page.
    json page = json::array();
    for (Take const& take : listed) page.push_back(takes.describe(take));
    EXPECT_NO_THROW((void)page.dump());

    std::string error;
    // Folders that list skips can still be removed by id, so they do not stay behind for good. A
    // plain file is not a take and is refused.
    for (std::string const id : {"broken", "empty"}) {
        EXPECT_TRUE(takes.remove(id, {}, error)) << error;
        EXPECT_FALSE(fs::exists(takes.folderOf(id)));
    }
    EXPECT_FALSE(takes.remove("plain", {}, error));
    EXPECT_EQ(error, "no take 'plain'");
    EXPECT_TRUE(Takes(temp / "nowhere").list().empty());
}

TEST_F(TakesFolder, RemoveUsesTheBinOrDeletes) {
    std::string const id = createdId(takes, takeAt(10.0));
    writeFile(takes.folderOf(id) / Takes::diFile, "audio");
    std::string error;

    fs::path offered;
    // Stands in for a bin that refuses. It must be offered the take's whole folder, and its false
    // must leave the take where it is, with no fallback to deleting.
    auto const refusing = [&](fs::path const& path) {
        offered = path;
        return false;
    };
    EXPECT_FALSE(takes.remove(id, refusing, error));
    EXPECT_EQ(error, "could not move the take to the bin");
    EXPECT_EQ(offered, takes.folderOf(id));
    EXPECT_TRUE(takes.find(id).has_value());

    EXPECT_FALSE(takes.remove("take-missing", {}, error));
    EXPECT_EQ(error, "no take 'take-missing'");

    // An empty function means there is no bin: the folder is deleted.
    EXPECT_TRUE(takes.remove(id, {}, error));
    EXPECT_FALSE(fs::exists(takes.folderOf(id)));
}

TEST_F(TakesFolder, RenameKeepsTheTextAsGivenAndRefusesBlankNames) {
    Take take = takeAt(20.0, "First");
    // A value other than the default, so the comparison below shows that renaming keeps the other
    // fields.
    take.frames = 480;
    std::string error;
    ASSERT_TRUE(takes.create(take, error)) << error;

    EXPECT_FALSE(takes.rename(take.id, " \t ", error));
    EXPECT_EQ(error, "a take needs a name");
    EXPECT_FALSE(takes.rename(take.id, "", error));
    EXPECT_EQ(error, "a take needs a name");
    EXPECT_EQ(takes.find(take.id)->name, "First");

    // Blanks around a name are kept; only a name made of nothing but blanks is refused.
    ASSERT_TRUE(takes.rename(take.id, " x ", error)) << error;
    Take expected = take;
    expected.name = " x ";
    EXPECT_EQ(takes.find(take.id), expected);

    EXPECT_FALSE(takes.rename("take-missing", "y", error));
    EXPECT_EQ(error, "no take 'take-missing'");
}

TEST_F(TakesFolder, SavedRecordsAreTheTakeAndLeaveNoPartBehind) {
    Take take = takeAt(30.0, "Caf\xC3\xA9");
    take.rig = json::parse(R"({"nodes": []})");
    std::string error;
    ASSERT_TRUE(takes.create(take, error)) << error;
    EXPECT_EQ(readText(takes.folderOf(take.id) / "take.json"), kv::record::toJson(take).dump(2));
    // Counts the entries in the folder: the record must be the only one, with no temporary file
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(takes.folderOf(take.id)), fs::directory_iterator()), 1);
    EXPECT_EQ(takes.find(take.id), take);
}

// A disk that fills while the record is written: the write, the sync or the close fails.
namespace fullDisk {
// These stand in for the system calls and fail as those do, with -1 and the reason in errno.
long write(int, void const*, unsigned long) {
    errno = ENOSPC;
    return -1;
}
int sync(int) {
    errno = EIO;
    return -1;
}
int close(int fd) {
    ::close(fd);
    errno = ENOSPC;
    return -1;
}
}  // namespace fullDisk

TEST_F(TakesFolder, ARecordThatDidNotReachTheDiskWholeLeavesTheOldOne) {
    Take take = takeAt(40.0, "Old");
    std::string error;
    ASSERT_TRUE(takes.create(take, error)) << error;
    fs::path const record = takes.folderOf(take.id) / "take.json";
    std::string const old = readText(record);

    auto const real = kv::detail::systemFileCalls();
    // Each case swaps one call and keeps the other two real. ENOSPC from the write or the close
    // gives the text about a full disk, while EIO from the sync gives only the plain one.
    struct Case {
        char const* what;
        kv::detail::FileCalls calls;
        char const* error;  // before the record's path
    } const cases[] = {
        {"write", {&fullDisk::write, real.sync, real.close}, "the disk is full; could not write "},
        {"sync", {real.write, &fullDisk::sync, real.close}, "could not write "},
        {"close", {real.write, real.sync, &fullDisk::close}, "the disk is full; could not write "},
    };
    Take renamed = take;
    renamed.name = "New";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        error.clear();
        EXPECT_FALSE(kv::record::detail::saveWith(takes, renamed, error, c.calls));
        EXPECT_EQ(error, c.error + record.string());
        // The old record must be unchanged to the byte, and the count of one entry shows that the
        // failed attempt cleaned up after itself.
        EXPECT_EQ(readText(record), old);
        EXPECT_EQ(std::distance(fs::directory_iterator(record.parent_path()), fs::directory_iterator()), 1);
    }
}

// A take.json still saying 0 frames was never finished (a crash, a full disk): the
// take's length is what its WAV files hold, even when their headers were never
// rewritten after the first blocks.
TEST_F(TakesFolder, AnUnfinishedRecordTakesItsLengthFromTheAudioFiles) {
    // A sample takes 4 bytes, so two channels make 8 bytes a frame: 8000 bytes are 1000 frames,
    // and 4 bytes more are half a frame that is not counted. Without processed.wav the dry file
    // decides: 2400 bytes at 8 a frame are 300. A record that already says 700 is believed over
    // the 1000 frames in the files.
    struct Case {
        char const* what;
        std::uint64_t recordFrames;  // in take.json
        unsigned processedChannels;  // 0: no processed.wav
        std::uint64_t processedBytes;
        unsigned diChannels;  // 0: no di.wav
        std::uint64_t diBytes;
        std::uint64_t frames;  // listed
    } const cases[] = {
        {"both files", 0, 2, 1000 * 8, 1, 1000 * 4, 1000},
        {"a half frame at the end", 0, 2, 1000 * 8 + 4, 1, 1000 * 4, 1000},
        {"only the dry file", 0, 0, 0, 2, 300 * 8, 300},
        {"no audio files", 0, 0, 0, 0, 0, 0},
        {"a finished record", 700, 2, 1000 * 8, 1, 1000 * 4, 700},
    };
    // The header as the writer makes it when it opens the file: sizes of 0.
    auto writeWav = [](fs::path const& path, unsigned channels, std::uint64_t bytes) {
        kv::record::WavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.open(path, channels, 48000.0, error)) << error;
        ASSERT_TRUE(writer.close());
        // Appended after the writer has closed the file, so the header keeps its sizes of 0 and
        // only the file's length tells how much audio there is.
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(bytes, '\x01');
    };
    double created = 70.0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Take take = takeAt(created += 1.0);
        take.frames = c.recordFrames;
        std::string const id = createdId(takes, take);
        if (c.processedChannels > 0)
            writeWav(takes.folderOf(id) / "processed.wav", c.processedChannels, c.processedBytes);
        if (c.diChannels > 0) writeWav(takes.folderOf(id) / Takes::diFile, c.diChannels, c.diBytes);
        std::optional<Take> const found = takes.find(id);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->frames, c.frames);
    }
}

TEST_F(TakesFolder, ARecordThatCannotReplaceTheOldOneSaysWhy) {
    Take take = takeAt(50.0);
    std::string error;
    ASSERT_TRUE(takes.create(take, error)) << error;
    fs::path const record = takes.folderOf(take.id) / "take.json";
    fs::remove(record);
    // Makes take.json a folder with something in it, which a file cannot replace.
    writeFile(record / "inside", "a folder where the record goes");
    EXPECT_FALSE(takes.save(take, error));
    EXPECT_TRUE(error.starts_with("could not write " + record.string() + ": ")) << error;
    // The reason after the colon comes from the system and may differ, so the test asks only that
    // there is one.
    EXPECT_GT(error.size(), ("could not write " + record.string() + ": ").size());
}

TEST_F(TakesFolder, SavingARemovedTakeDoesNotBringItBack) {
    std::string const id = createdId(takes, takeAt(60.0));
    std::string error;
    ASSERT_TRUE(takes.remove(id, {}, error)) << error;
    // Plays a caller that still holds the id of a take removed meanwhile. save must not make the
    // folder again, or the take would return to the list.
    Take take = takeAt(60.0);
    take.id = id;
    EXPECT_FALSE(takes.save(take, error));
    EXPECT_EQ(error, "could not write " + (takes.folderOf(id) / "take.json").string());
    EXPECT_FALSE(fs::exists(takes.folderOf(id)));
}

TEST_F(TakesFolder, DescribeGivesTheTwelveKeysWithSecondsInMilliseconds) {
    // Seconds are frames divided by rate, rounded to three decimals: 66150 / 44100 is 1.5, 1 /
    // 44100 is about 0.00002 and becomes 0, and 1 / 2000 is 0.0005 and becomes 0.001. A rate of 0
    // gives 0 instead of a division by zero.
    struct Case {
        std::uint64_t frames;
        double sampleRate;
        double seconds;
    } const cases[] = {
        {66150, 44100.0, 1.5},
        {1, 44100.0, 0.0},
        {1, 2000.0, 0.001},  // half a millisecond rounds away from zero
        {1000, 0.0, 0.0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.frames);
        Take take = takeAt(70.0, "Solo");
        take.frames = c.frames;
        take.sampleRate = c.sampleRate;
        EXPECT_EQ(takes.describe(take)["seconds"].get<double>(), c.seconds);
    }

    Take take = takeAt(1709251199.5, "Solo");
    take.kind = kv::record::TakeKind::captured;
    take.frames = 66150;
    take.sampleRate = 44100.0;
    take.inputs = 2;
    take.latency = 64;
    take.dropped = 3;
    take.from = "take-a";
    // Set although the description leaves it out: the rig and the frame count are in the record
    // but not among the twelve keys.
    take.rig = json::object();
    std::string error;
    ASSERT_TRUE(takes.create(take, error)) << error;
    // hasDi asks only for the file, as this text is no WAV. processed.wav is not written, so its
    // flag stays false.
    writeFile(takes.folderOf(take.id) / Takes::diFile, "audio");
    json const described = takes.describe(take);
    EXPECT_EQ(described, json::parse(R"({"id": "take-20240229-235959", "name": "Solo", "kind": "captured",
        "created": 1709251199.5, "seconds": 1.5, "sampleRate": 44100.0, "inputs": 2, "latency": 64,
        "dropped": 3, "from": "take-a", "hasDi": true, "hasProcessed": false})"));
    EXPECT_NE(described.dump().find(R"("seconds":1.5)"), std::string::npos);
}

}  // namespace

/*
 * Checks the two functions that look at a whole packs folder. scan() reads the packs and reports
 * what it could not load; fingerprint() describes the visible entries by path, time and size, so
 * that a change can be noticed without reading content. The tests build small trees with hidden
 * names, links and broken packs and compare complete results, order included. Where times matter
 * they are set by hand after the files are written, because writing changes them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "kv/pack/Scan.h"

namespace fs = std::filesystem;

namespace {

void writeFile(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string packJsonOf(std::string const& id) {
    return R"({"id": ")" + id + R"(", "name": "N", "version": "1", "author": "A", "license": "L"})";
}

/// Sets an entry's modification time (through links) to seconds and nanoseconds.
void setTime(fs::path const& path, long seconds, long nanoseconds) {
    // The first value is the access time and the second the modification time; both are set alike.
    // A failed assertion leaves only this function, not the calling test.
    timespec const times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> idsOf(kv::pack::Scan const& scan) {
    std::vector<std::string> ids;
    for (auto const& pack : scan.packs) ids.push_back(pack.info.id);
    return ids;
}

}  // namespace

// A missing folder, a plain file and an empty path are no errors: each looks the same as a folder
// with nothing in it.
TEST(PacksScan, NothingToReadGivesAnEmptyScanAndFingerprint) {
    kv::test::TempFolder temp;
    writeFile(temp / "file", "x");
    for (fs::path const& path : {fs::path(), temp / "missing", temp / "file"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kv::pack::scan(path), kv::pack::Scan{});
        EXPECT_EQ(kv::pack::fingerprint(path), "");
    }
    fs::create_directories(temp / "empty");
    EXPECT_EQ(kv::pack::fingerprint(temp / "empty"), "");
}

// Byte order puts "B" before "a", so B keeps the id 'same' and a is reported. "empty" is listed as
// a folder but gives neither a pack nor a problem. The hidden folder, the plain file and the name
// that is not UTF-8 leave no trace, while the linked folder is read like any other.
TEST(PacksScan, ReadsVisibleFoldersInByteOrderAndKeepsTheFirstOfAnId) {
    kv::test::TempFolder temp;
    fs::path const packs = temp / "Packs";
    writeFile(packs / "B" / "pack.json", packJsonOf("same"));
    writeFile(packs / "a" / "pack.json", packJsonOf("same"));
    writeFile(packs / ".hidden" / "pack.json", packJsonOf("hidden"));
    writeFile(packs / "plain.json", packJsonOf("plain"));
    writeFile(packs / "bad" / "pack.json", "{");
    writeFile(packs / "empty" / "readme.txt", "no pack here");
    writeFile(packs / "\xff" / "pack.json", packJsonOf("unnamed"));
    writeFile(temp / "elsewhere" / "pack.json", packJsonOf("linked"));
    fs::create_directory_symlink(temp / "elsewhere", packs / "linked");
    // A name that merely begins with "pack.json" must not make a folder count as a pack.
    fs::create_symlink("missing.json", packs / "empty" / "pack.json.not");

    kv::pack::Scan const result = kv::pack::scan(packs);
    EXPECT_EQ(result.folders, (std::vector<fs::path>{packs / "B", packs / "a", packs / "bad", packs / "empty",
                                                     packs / "linked"}));
    EXPECT_EQ(idsOf(result), (std::vector<std::string>{"same", "linked"}));
    EXPECT_EQ(result.packs[0].folder, packs / "B");
    EXPECT_EQ(result.problems, (std::vector<std::string>{
                                   "the pack in 'a' was not loaded: the pack in 'B' has the same id, 'same'",
                                   "the pack in 'bad' was not loaded: pack.json is not valid JSON"}));
}

// The link leads nowhere, so a test for the target's existence would silently skip the folder. The
// entry's name alone decides, and the user gets a problem text instead.
TEST(PacksScan, AnEntryNamedPackJsonOfAnyKindMakesAFolderAPack) {
    kv::test::TempFolder temp;
    fs::create_directories(temp / "Broken");
    fs::create_symlink("nowhere.json", temp / "Broken" / "pack.json");
    EXPECT_EQ(kv::pack::scan(temp.path()).problems,
              std::vector<std::string>{"the pack in 'Broken' was not loaded: pack.json cannot be read"});
}

// A line is path, time in nanoseconds and size: 1700000001 seconds and 5 nanoseconds become
// 1700000001000000005. Folders have size 0, and links show their target's time and size, but a
// linked folder is not walked. "Crunch/pack.json" comes before "Crunch:" because "/" is a smaller
// byte than ":".
TEST(PacksFingerprint, IsEveryVisibleEntrysPathTimeAndSizeInByteOrder) {
    kv::test::TempFolder temp;
    fs::path const packs = temp / "Packs";
    writeFile(packs / "Crunch" / "pack.json", std::string(412, ' '));
    writeFile(packs / "Crunch" / ".draft" / "pack.json", "hidden");
    writeFile(packs / ".scan.json", "hidden");
    writeFile(packs / "plain.txt", "12345");
    writeFile(temp / "Target" / "inside.txt", "not walked");
    fs::create_directory_symlink(temp / "Target", packs / "linked");
    fs::create_symlink("plain.txt", packs / "alias");
    setTime(packs / "Crunch" / "pack.json", 1700000000, 123456789);
    setTime(packs / "Crunch", 1700000001, 5);
    setTime(packs / "plain.txt", 1600000000, 0);
    setTime(temp / "Target", 1500000000, 999999999);

    EXPECT_EQ(kv::pack::fingerprint(packs),
              "Crunch/pack.json:1700000000123456789:412;"
              "Crunch:1700000001000000005:0;"
              "alias:1600000000000000000:5;"
              "linked:1500000000999999999:0;"
              "plain.txt:1600000000000000000:5;");
    // A folder given with a final separator cuts the same relative paths.
    EXPECT_EQ(kv::pack::fingerprint(packs.native() + "/"), kv::pack::fingerprint(packs));
}

TEST(PacksFingerprint, ChangesWithTimesSizesAndNamesButNotContent) {
    kv::test::TempFolder temp;
    fs::path const file = temp / "Pack" / "pack.json";
    writeFile(file, "abc");
    setTime(file, 1700000000, 0);
    setTime(temp / "Pack", 1700000000, 0);
    std::string const before = kv::pack::fingerprint(temp.path());

    // Three bytes again, so with the time put back only the content differs, which the fingerprint
    // does not see.
    writeFile(file, "xyz");
    setTime(file, 1700000000, 0);
    EXPECT_EQ(kv::pack::fingerprint(temp.path()), before) << "same name, time and size";

    setTime(file, 1700000000, 1);
    std::string const touched = kv::pack::fingerprint(temp.path());
    EXPECT_NE(touched, before);

    writeFile(temp / "Pack" / ".hidden", "x");
    // Adding a file changes the folder's own time. Setting it back leaves the hidden file as the
    // only difference; the same is done for new.json below, so that there the new line alone makes
    // the change.
    setTime(temp / "Pack", 1700000000, 0);
    EXPECT_EQ(kv::pack::fingerprint(temp.path()), touched) << "a hidden file gives no line";

    writeFile(temp / "Pack" / "new.json", "x");
    setTime(temp / "Pack", 1700000000, 0);
    EXPECT_NE(kv::pack::fingerprint(temp.path()), touched) << "a new file gives its own line";
}

// The folder "a" and its 40005 files are 40006 visible entries, six more than the limit. The
// hidden files are there to show that they do not use up any of the 40000 lines.
TEST(PacksFingerprint, StopsAtFortyThousandLines) {
    kv::test::TempFolder temp;
    fs::create_directories(temp / "a");
    fs::create_directories(temp / ".hidden");
    for (int i = 0; i < 1000; ++i) writeFile(temp / ".hidden" / std::to_string(i), "");
    for (int i = 0; i < 40005; ++i) {
        fs::path const path = temp / "a" / std::to_string(i);
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    std::string const text = kv::pack::fingerprint(temp.path());
    EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 40000);
    std::vector<std::string> lines;
    // The split relies on each line ending in ";", the last one too: without it, end + 1 would
    // wrap to 0 and the loop would begin again.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t const end = text.find(';', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
}

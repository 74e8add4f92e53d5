/*
 * Checks how user text becomes file names, which folder paths are accepted for presets, and how
 * files are replaced on disk. The write tests use real temporary folders and compare both the
 * target's contents and the full list of names beside it, so a lost old file and a forgotten
 * temporary file both show. Failures are forced by swapping single system calls in a FileCalls
 * table, or by occupying the target or the temporary names beforehand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "TempFolder.h"
#include "kv/base/AtomicWrite.h"
#include "kv/preset/LibraryFiles.h"

namespace {

using kv::preset::fileNameFor;
using kv::preset::folderProblem;
namespace fs = std::filesystem;

// Reads in binary so the bytes compare exactly. A file that can't be opened gives an empty string,
// which fails against the non-empty texts expected here.
std::string contents(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Sorted because directory_iterator promises no order. Hidden names are listed too, so a leftover
// dot file would break the comparisons; subfolders are not entered.
std::vector<std::string> namesIn(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileNameFor, MakesSafeNamesFromUserText) {
    // The two-byte letter takes bytes 80 and 81, so a plain cut at 80 bytes would split it and
    // leave invalid UTF-8. The expected name drops the whole letter and keeps 79 bytes.
    std::string const twoByteAt80 = std::string(79, 'a') + "\xC3\xA9" + "tail";
    struct Case {
        std::string name, expected;
    } const cases[] = {
        {"  My Tone...", "My Tone"},
        {"AC/DC: Back", "AC-DC- Back"},
        {"....", "Untitled"},
        {"", "Untitled"},
        {"COM1", "COM1-"},
        {"com1.backup", "com1.backup-"},
        {"COM10", "COM10"},
        {"aux", "aux-"},
        {"Aux.old", "Aux.old-"},
        {"LPT0", "LPT0"},
        {"tab\there\x7f", "tab-here-"},
        {"a*b?c\"d<e>f|g\\h", "a-b-c-d-e-f-g-h"},
        {std::string(100, 'x'), std::string(80, 'x')},
        {twoByteAt80, std::string(79, 'a')},
        {std::string(79, 'a') + ".   x", std::string(79, 'a')},  // the cut leaves a trailing dot
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
    };
    // The limit counts bytes, and trailing dots and spaces go again after the cut. Reserved device
    // names match in either case and by the part before the dot: "com1.backup" gains a dash at its
    // end, while "COM10" stays as it is.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileNameFor(c.name), c.expected);
    }
}

// An empty problem text means the folder is accepted, and "" itself is a valid folder. A segment
// may have 80 characters but not 81, and a bad segment is refused wherever it stands, as in
// "Live/Blues.".
TEST(FolderProblem, AcceptsUpToFourPlainSegments) {
    for (std::string const& folder :
         std::vector<std::string>{"", "Live/Blues", "a/b/c/d", std::string(80, 'x')}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(folderProblem(folder), "");
    }
    for (std::string const& folder :
         std::vector<std::string>{"/Live", "Live/", "Live//Blues", ".hidden", "a/b/c/d/e", "Bad:Name",
                                  "Blues ", "aux", "Live/Blues.", std::string(81, 'x')}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(folderProblem(folder), "'" + folder + "' can't be a folder for presets");
    }
}

TEST(WriteAtomically, MakesMissingFoldersAndLeavesNoTemporaryFile) {
    kv::test::TempFolder folder;
    fs::path const target = folder / "new/deeper/data.json";
    ASSERT_TRUE(kv::preset::writeAtomically(target, "{\"a\":1}"));
    EXPECT_EQ(contents(target), "{\"a\":1}");
    EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"data.json"});

    // The second write finds the folders and the file in place, so this covers replacing instead
    // of creating.
    ASSERT_TRUE(kv::preset::writeAtomically(target, "second"));
    EXPECT_EQ(contents(target), "second");
}

// Failing calls as a full disk makes them fail: the write after some bytes, the sync, or
// the close. Each must report failure and leave the old file whole, with no temporary.
namespace failing {
// Odd calls write at most 3 bytes and even calls fail, so the writer must notice the short count
// and call again for the rest. With "new contents that do not fit", "new" reaches the file and the
// next call reports a full disk. The counter outlives a test case, so each write must make an even
// number of calls for the next to start afresh.
long shortThenFull(int fd, void const* data, unsigned long size) {
    static thread_local int calls = 0;
    if (++calls % 2 == 1) return ::write(fd, data, size < 3 ? size : 3);
    errno = ENOSPC;
    return -1;
}
long full(int, void const*, unsigned long) {
    errno = ENOSPC;
    return -1;
}
int syncFails(int) {
    errno = EIO;
    return -1;
}
// Really closes the descriptor first, so the test leaks none, and sets errno afterwards because
// the real close could change it.
int closeFails(int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
}
}  // namespace failing

TEST(WriteAtomically, AFailingStepLeavesTheOldFileAndReportsFailure) {
    // Each case starts from the real calls and replaces exactly one, so the failure can come only
    // from the step it names.
    auto const real = kv::detail::systemFileCalls();
    struct Case {
        char const* what;
        kv::detail::FileCalls calls;
    } const cases[] = {
        {"write fails at once", {&failing::full, real.sync, real.close}},
        {"write fails part way", {&failing::shortThenFull, real.sync, real.close}},
        {"sync fails", {real.write, &failing::syncFails, real.close}},
        {"close fails", {real.write, real.sync, &failing::closeFails}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        kv::test::TempFolder folder;
        fs::path const target = folder / "preset.kvpreset";
        // The old file is written with the real calls; only the replacement below meets the
        // failing one.
        ASSERT_TRUE(kv::preset::writeAtomically(target, "old contents"));
        EXPECT_FALSE(kv::detail::writeAtomically(target, "new contents that do not fit", c.calls));
        EXPECT_EQ(contents(target), "old contents");
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"preset.kvpreset"});
    }
}

TEST(WriteAtomically, FailsWhenTheTargetCannotBeReplaced) {
    kv::test::TempFolder folder;
    fs::create_directories(folder / "taken/inside");  // a non-empty folder can't be renamed over
    EXPECT_FALSE(kv::preset::writeAtomically(folder / "taken", "text"));
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"taken"});
}

TEST(WriteAtomically, NeverOpensALinkOrAPipeAtItsTemporaryName) {
    kv::test::TempFolder temp;
    fs::path const target = temp / "preset.kvpreset";
    kv::test::writeFile(target, std::string_view("old"));
    kv::test::writeFile(temp / "elsewhere", std::string_view("theirs"));
    // The name a save used to write through, and names the shared write is handed.
    fs::create_symlink(temp / "elsewhere", temp / ".preset.kvpreset.part");
    fs::create_symlink(temp / "elsewhere", temp / "planted-link");
    // Opening a pipe for writing normally blocks until a reader comes, so a write that opened this
    // one could hang the test.
    ASSERT_EQ(::mkfifo((temp / "planted-pipe").c_str(), 0644), 0);

    ASSERT_TRUE(kv::preset::writeAtomically(target, "new"));
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(contents(temp / "elsewhere"), "theirs");

    std::vector<fs::path> names{temp / "planted-link", temp / "planted-pipe", temp / "free"};
    std::size_t given = 0;
    // Hands out the names in order and then repeats the last one for good. It captures by
    // reference, so replacing names and resetting given below starts a new sequence.
    auto const next = [&] { return names[std::min(given++, names.size() - 1)]; };
    kv::detail::WriteFailure failure;
    ASSERT_TRUE(kv::detail::writeDurably(target, "newer", kv::detail::systemFileCalls(), next,
                                                 &failure));
    // The link and the pipe each cost one attempt, and the third name was free.
    EXPECT_EQ(given, 3u);
    EXPECT_EQ(contents(target), "newer");
    EXPECT_EQ(contents(temp / "elsewhere"), "theirs");
    EXPECT_TRUE(fs::is_symlink(temp / "planted-link"));
    EXPECT_TRUE(fs::is_fifo(temp / "planted-pipe"));
    // The temporary file was renamed onto the target, so its own name is gone.
    EXPECT_FALSE(fs::exists(temp / "free"));

    // Every name taken: the write gives up at the create and the file stays as it was.
    names = {temp / "planted-pipe"};
    given = 0;
    EXPECT_FALSE(kv::detail::writeDurably(target, "lost", kv::detail::systemFileCalls(), next,
                                                  &failure));
    EXPECT_EQ(failure.step, kv::detail::WriteFailure::Step::create);
    EXPECT_EQ(failure.reason, std::errc::file_exists);
    // Since the one name stays taken, this pins the number of attempts before giving up at 16.
    EXPECT_EQ(given, 16u);
    EXPECT_EQ(contents(target), "newer");
    EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{".preset.kvpreset.part", "elsewhere", "planted-link",
                                                               "planted-pipe", "preset.kvpreset"}));
}

}  // namespace

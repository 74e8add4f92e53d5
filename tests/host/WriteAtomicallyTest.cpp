/*
 * Checks that a file is replaced as a whole or not at all: the bytes go to a numbered temporary
 * file beside the target, are synced, and take the target's name by a rename. The tests reach into
 * those steps by passing their own write, sync and close calls, which either record and forward to
 * the system or fail with a chosen errno. Recorders share two global lists that recordingCalls()
 * empties, so a test must read them before it asks for recorders again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "kv/platform/WriteAtomically.h"

namespace {

namespace fs = std::filesystem;
using kv::test::readText;
using kv::test::TempFolder;

/// What the injected calls saw: the temporary files written, and the order of the steps.
std::vector<std::string> writtenTemporaries;
// Global because the recorders are free functions with fixed signatures and have nowhere else to
// put what they see.
std::vector<std::string> fileSteps;

// Linux shows each open descriptor as a link to its file. The link follows a rename, so the
// temporary name can be read only while the write is still going on. A failed lookup gives an
// empty string instead of throwing.
std::string pathOf(int fd) {
    std::error_code failure;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), failure).string();
}

// The name is taken before the forwarded write, and the system's own result is returned, so the
// writer behaves as it would without the recorder.
long recordingWrite(int fd, void const* data, unsigned long size) {
    writtenTemporaries.push_back(pathOf(fd));
    fileSteps.push_back("write");
    return ::write(fd, data, size);
}
int recordingSync(int fd) {
    fileSteps.push_back("sync");
    return ::fsync(fd);
}
int recordingClose(int fd) {
    fileSteps.push_back("close");
    return ::close(fd);
}
// Behaves like a full disk: nothing is written, and errno is set as the real call would set it.
long failingWrite(int, void const*, unsigned long) {
    errno = ENOSPC;
    return -1;
}
int failingSync(int) {
    errno = EIO;
    return -1;
}

// Emptying the lists here makes them describe one write at a time; the caller copies out what it
// needs before the next call.
kv::detail::FileCalls recordingCalls() {
    writtenTemporaries.clear();
    fileSteps.clear();
    return {&recordingWrite, &recordingSync, &recordingClose};
}

// The order of a directory listing is unspecified, so callers compare a single name or just the
// number of entries.
std::vector<fs::path> filesIn(fs::path const& folder) {
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename());
    return files;
}

TEST(WriteAtomically, MakesMissingFoldersAndWritesTheBytes) {
    TempFolder temp;
    fs::path const file = temp / "a/b/c/file.json";
    std::string error = "untouched";
    ASSERT_TRUE(kv::platform::writeAtomically(file, std::string_view("{}\n"), error));
    EXPECT_EQ(readText(file), "{}\n");
    // A success must leave the caller's error text alone.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(filesIn(file.parent_path()), std::vector<fs::path>{"file.json"});
}

TEST(WriteAtomically, BareFileNameMakesNoFolder) {
    TempFolder temp;
    // The working folder belongs to the whole process. It is put back before the ASSERT, which
    // returns from the test on failure and would otherwise leave later tests in a temporary
    // folder.
    fs::path const before = fs::current_path();
    fs::current_path(temp.path());
    std::string error;
    bool const written = kv::platform::writeAtomically("bare.txt", std::string_view("x"), error);
    fs::current_path(before);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(filesIn(temp.path()), std::vector<fs::path>{"bare.txt"});
}

TEST(WriteAtomically, SyncsTheTemporaryFileBeforeTheRename) {
    TempFolder temp;
    fs::path const file = temp / "settings";
    std::string error;
    ASSERT_TRUE(kv::platform::detail::writeAtomically(file, "first", error, recordingCalls()));
    // Five bytes fit one write call, so one recorded name is expected and front() is the temporary
    // file of this write.
    ASSERT_EQ(writtenTemporaries.size(), 1u);
    fs::path const first = writtenTemporaries.front();
    EXPECT_EQ(fileSteps, (std::vector<std::string>{"write", "sync", "close"}));
    ASSERT_TRUE(kv::platform::detail::writeAtomically(file, "second", error, recordingCalls()));
    fs::path const second = writtenTemporaries.front();

    // "<file>.tmp-<pid>-<n>", the process's counter going up by one per write.
    std::string const prefix = file.string() + ".tmp-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(first.string().starts_with(prefix)) << first;
    ASSERT_TRUE(second.string().starts_with(prefix)) << second;
    // If the first name ends in 7, the second must end in 8.
    EXPECT_EQ(std::stoul(second.string().substr(prefix.size())),
              std::stoul(first.string().substr(prefix.size())) + 1);
    EXPECT_EQ(readText(file), "second");
    EXPECT_EQ(filesIn(temp.path()), std::vector<fs::path>{"settings"});
}

// Asking for a name uses up a number but touches no disk: the folder /x need not exist.
TEST(WriteAtomically, TemporaryNamesCountFromTheProcessCounter) {
    fs::path const first = kv::platform::detail::temporaryBeside("/x/y.json");
    fs::path const second = kv::platform::detail::temporaryBeside("/x/y.json");
    std::string const prefix = "/x/y.json.tmp-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(first.string().starts_with(prefix)) << first;
    EXPECT_EQ(second, prefix + std::to_string(std::stoul(first.string().substr(prefix.size())) + 1));
}

TEST(WriteAtomically, FailuresKeepTheOldFileAndLeaveNoTemporary) {
    struct Case {
        char const* name;
        kv::detail::FileCalls calls;
        char const* target;   // inside the temporary folder
        char const* message;  // the error's fixed start, followed by the path named
        char const* named;
    };
    // Each row swaps at most one call for a failing one, so the step that fails is known and the
    // others run for real.
    kv::detail::FileCalls const system = kv::detail::systemFileCalls();
    Case const cases[] = {
        {"a failing write", {&failingWrite, system.sync, system.close}, "file", "could not write ", "file"},
        {"a failing sync", {system.write, &failingSync, system.close}, "file", "could not write ", "file"},
        // A folder in the way of the rename: the data reached the disk but can't take
        // the file's place.
        {"a folder at the target", system, "folder", "could not replace ", "folder"},
        // The parent "file" is a regular file, so no folder can be made there.
        {"a file as the parent", system, "file/inner.json", "could not make ", "file"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        kv::test::writeFile(temp / "file", std::string_view("old"));
        // A folder with something in it can't be replaced by a rename, and its content shows
        // whether the failed write disturbed it.
        kv::test::writeFile(temp / "folder/keep", std::string_view("kept"));
        std::string error;
        EXPECT_FALSE(kv::platform::detail::writeAtomically(temp / c.target, "new", error, c.calls));
        std::string const expected = std::string(c.message) + (temp / c.named).string();
        // The system's reason follows, in its own words; "could not write " has none.
        if (std::string_view(c.message) == "could not write ")
            EXPECT_EQ(error, expected);
        else
            EXPECT_TRUE(error.starts_with(expected + ": ")) << error;
        EXPECT_EQ(readText(temp / "file"), "old");
        EXPECT_EQ(readText(temp / "folder/keep"), "kept");
        // "file" and "folder" are the two entries; a temporary file left behind would be a third.
        EXPECT_EQ(filesIn(temp.path()).size(), 2u);
        EXPECT_EQ(filesIn(temp / "folder").size(), 1u);
    }
}

TEST(WriteAtomically, NeverOpensALinkOrAPipePlantedAtItsTemporaryName) {
    TempFolder temp;
    fs::path const file = temp / "settings";
    kv::test::writeFile(file, std::string_view("old"));
    kv::test::writeFile(temp / "elsewhere", std::string_view("theirs"));
    // The next two names the writer will try: a link to another file, then a pipe that
    // would block an open for writing until a reader came.
    std::string const last = kv::platform::detail::temporaryBeside(file).string();
    // Cuts after the last dash. A name ending in "-4321-7" leaves a prefix ending in "-4321-", so
    // the link gets number 8 and the pipe number 9.
    std::string const prefix = last.substr(0, last.rfind('-') + 1);
    std::uint64_t const next = std::stoul(last.substr(prefix.size())) + 1;
    fs::path const link = prefix + std::to_string(next);
    fs::path const pipe = prefix + std::to_string(next + 1);
    fs::create_symlink(temp / "elsewhere", link);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);

    std::string error;
    // Both planted names stay occupied, so a success means the writer went on to a later number
    // instead of opening or removing what it found.
    ASSERT_TRUE(kv::platform::writeAtomically(file, std::string_view("new"), error)) << error;
    EXPECT_EQ(readText(file), "new");
    EXPECT_EQ(readText(temp / "elsewhere"), "theirs");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(filesIn(temp.path()).size(), 4u);  // the file, the link's target, the link, the pipe
}

}  // namespace

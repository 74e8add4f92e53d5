/*
 * Checks what installing a pack archive does when the packs folder already holds something: an
 * older copy, another pack, or a second install under way. Archives are built in memory and
 * installed into a temporary folder, either through the fixture or through
 * kv::pack::detail::install, which lets a test swap the write, sync and close calls for ones that
 * fail or wait. Results are judged by the error text and by the folder tree. The swapped calls
 * read global atomics, so a test must set these before it starts an install.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "PackArchives.h"
#include "kv/base/AtomicWrite.h"
#include "kv/pack/Install.h"

namespace fs = std::filesystem;
using kv::test::pack::moduleJsonText;
using kv::test::pack::Names;
using kv::test::pack::packJsonText;
using kv::test::pack::storedArchive;
using kv::test::pack::treeOf;

namespace {

// The two archives carry the same id but different files, so the tree tells which copy is in
// place. An old.txt left beside new.txt would mean the copies had been merged, not replaced.
auto const firstTones = storedArchive({{"pack.json", packJsonText("tones", "1.0")}, {"old.txt", "old"}});
auto const secondTones = storedArchive({{"pack.json", packJsonText("tones", "2.0")},
                                        {"modules/amp.json", moduleJsonText("tones.amp")},
                                        {"new.txt", std::string(5000, 'n')}});
Names const firstTree{"tones/", "tones/old.txt", "tones/pack.json"};
Names const secondTree{"tones/", "tones/modules/", "tones/modules/amp.json", "tones/new.txt", "tones/pack.json"};

// The injected calls work until this many calls of theirs have been made, then fail.
std::atomic<int> stagedCallsLeft{0};

// fetch_sub returns the value from before the subtraction. With 2 calls left, the first two see 2
// and 1 and work, the third sees 0 and fails, and later ones see negative numbers and fail too.
bool stagedCallFailsNow() {
    return stagedCallsLeft.fetch_sub(1) <= 0;
}
long stagedWriteFails(int fd, void const* data, unsigned long size) {
    if (stagedCallFailsNow()) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, data, size);
}
/// Writes at most 3 bytes a call, and nothing at all once its calls are spent.
long stagedWriteStalls(int fd, void const* data, unsigned long size) {
    // Zero bytes without an error: a caller that simply tried again would loop forever.
    if (stagedCallFailsNow()) return 0;
    // The limit is an unsigned long because std::min needs both arguments to have one type.
    return ::write(fd, data, std::min(size, 3ul));
}
int stagedSyncFails(int fd) {
    if (stagedCallFailsNow()) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}
int stagedCloseFails(int fd) {
    // The descriptor is really closed before the failure is reported, so the failing case leaks
    // none.
    int const closed = ::close(fd);
    if (stagedCallFailsNow()) {
        errno = EIO;
        return -1;
    }
    return closed;
}

class PackReinstall : public testing::Test {
protected:
    kv::pack::Installed install(std::vector<std::byte> const& archive) { return kv::pack::install(archive, packs, {}); }

    kv::test::TempFolder temp;
    // Declared after temp, from which its path is built. The folder itself is not created here, so
    // the first install has to do that.
    fs::path const packs = temp / "Packs";
};

}  // namespace

TEST_F(PackReinstall, ReplacesTheOldCopyAndLeavesNoHiddenFolder) {
    ASSERT_EQ(install(firstTones).error, "");
    EXPECT_EQ(treeOf(packs), firstTree);
    kv::pack::Installed const result = install(secondTones);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.info.version, "2.0");
    EXPECT_EQ(result.folder, packs / "tones");
    EXPECT_EQ(treeOf(packs), secondTree);
}

TEST_F(PackReinstall, RefusesAnIdInstalledInAnotherFolder) {
    // The folder's name does not matter: the id is read from the pack.json inside it.
    kv::test::writeFile(packs / "My Tones" / "pack.json", packJsonText("tones"));
    EXPECT_EQ(install(secondTones).error,
              "the pack 'tones' is already installed in the folder 'My Tones'; remove that first");
    // Removed so that the next refusal can come only from the linked folder.
    fs::remove_all(packs / "My Tones");

    kv::test::writeFile(temp / "elsewhere" / "pack.json", packJsonText("tones"));
    fs::create_directories(packs);
    fs::create_directory_symlink(temp / "elsewhere", packs / "Linked");
    EXPECT_EQ(install(secondTones).error,
              "the pack 'tones' is already installed in the folder 'Linked'; remove that first");
    // This removes the link alone; the folder it points to stays.
    fs::remove(packs / "Linked");

    // Folders that hold no readable pack of that id are passed over.
    kv::test::writeFile(packs / ".backup" / "pack.json", packJsonText("tones"));
    // These cover a cut-off object that still names the id, valid JSON that is not an object, an
    // object without an id, another pack's id, and a plain file that lies beside the folders.
    kv::test::writeFile(packs / "Broken" / "pack.json", "{\"id\": \"tones\"");
    kv::test::writeFile(packs / "List" / "pack.json", "[\"tones\"]");
    kv::test::writeFile(packs / "NoId" / "pack.json", "{}");
    kv::test::writeFile(packs / "Other" / "pack.json", packJsonText("other"));
    kv::test::writeFile(packs / "loose.json", packJsonText("tones"));
    fs::create_directories(packs / "Empty");
    EXPECT_EQ(install(secondTones).error, "");
}

TEST_F(PackReinstall, RefusesAFolderNamedLikeTheIdThatHoldsAnotherPack) {
    struct Case {
        char const* what;
        char const* file;
        std::string text;
    };
    // The last case puts a plain file where the folder would go. Its text is a valid pack.json for
    // "tones", so the refusal must come from its not being a folder.
    std::vector<Case> const cases{
        {"another pack", "tones/pack.json", packJsonText("other")},
        {"a pack.json without an id", "tones/pack.json", "{\"name\": \"Tones\"}"},
        {"a pack.json that is not JSON", "tones/pack.json", "tones"},
        {"no pack.json", "tones/readme.txt", "hello"},
        {"a file in its place", "tones", packJsonText("tones")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(packs);
        kv::test::writeFile(packs / c.file, c.text);
        Names const before = treeOf(packs);
        EXPECT_EQ(install(secondTones).error,
                  "the packs folder already has a folder named 'tones' that is not this pack");
        EXPECT_EQ(treeOf(packs), before);
        // The tree lists names only, so the file's text is compared separately to show that
        // nothing was overwritten.
        EXPECT_EQ(kv::test::readText(packs / c.file), c.text);
    }
}

TEST_F(PackReinstall, AFailedWriteLeavesNoStagingFolderAndTheOldCopyIntact) {
    using Calls = kv::detail::FileCalls;
    Calls const system = kv::detail::systemFileCalls();
    struct Case {
        char const* what;
        Calls calls;
        int callsLeft;
        std::string failedFile;
    };
    // The files are written in archive order: pack.json, modules/amp.json, new.txt.
    std::vector<Case> const cases{
        {"the first write", {&stagedWriteFails, system.sync, system.close}, 0, "pack.json"},
        {"a write of the second file", {&stagedWriteFails, system.sync, system.close}, 1, "modules/amp.json"},
        {"a write that stops short", {&stagedWriteStalls, system.sync, system.close}, 5, "pack.json"},
        {"the third sync", {system.write, &stagedSyncFails, system.close}, 2, "new.txt"},
        {"the first close", {system.write, system.sync, &stagedCloseFails}, 0, "pack.json"},
    };
    // Installed once for all cases: each failure has to leave this copy whole, so the next case
    // starts from the same tree.
    ASSERT_EQ(install(firstTones).error, "");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for each case, because the counter keeps falling below zero after a failure.
        stagedCallsLeft = c.callsLeft;
        kv::pack::Installed const result = kv::pack::detail::install(secondTones, packs, {}, c.calls);
        EXPECT_EQ(result.error, "the pack's file '" + c.failedFile + "' could not be written");
        EXPECT_EQ(treeOf(packs), firstTree);
        EXPECT_EQ(kv::test::readText(packs / "tones" / "old.txt"), "old");
    }

    // Short writes that go on are no failure.
    stagedCallsLeft = 1 << 20;
    // At 3 bytes a call, new.txt alone takes 1667 writes for its 5000 bytes, far below the 1048576
    // allowed.
    Calls const stalling{&stagedWriteStalls, system.sync, system.close};
    ASSERT_EQ(kv::pack::detail::install(secondTones, packs, {}, stalling).error, "");
    EXPECT_EQ(kv::test::readText(packs / "tones" / "new.txt"), std::string(5000, 'n'));
}

TEST_F(PackReinstall, TwoInstallsAtOnceStageApart) {
    // This archive keeps its files under a top folder "P", which does not appear in the result:
    // they land in a folder named after the id.
    auto const other = storedArchive({{"P/pack.json", packJsonText("other")}, {"P/a.txt", "a"}});
    // Each thread writes only its own result, and both are read after the joins, so they need no
    // lock.
    kv::pack::Installed tones, others;
    std::thread first([&] { tones = install(secondTones); });
    std::thread second([&] { others = install(other); });
    first.join();
    second.join();
    EXPECT_EQ(tones.error, "");
    EXPECT_EQ(others.error, "");
    EXPECT_EQ(treeOf(packs), (Names{"other/", "other/a.txt", "other/pack.json", "tones/", "tones/modules/",
                                    "tones/modules/amp.json", "tones/new.txt", "tones/pack.json"}));
    // The lock file stays after the installs. It is checked by itself because treeOf does not list
    // it.
    EXPECT_TRUE(fs::is_regular_file(packs / ".install.lock"));

    // The same pack twice at once: the installs take turns, so both succeed, the pack in
    // place is always one whole copy and no staging or replaced folder stays.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        if (round % 2 == 0) fs::remove_all(packs);  // half the rounds install a pack that is not there yet
        kv::pack::Installed a, b;
        std::thread one([&] { a = install(firstTones); });
        std::thread two([&] { b = install(secondTones); });
        one.join();
        two.join();
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(b.error, "");
        // Either install may come last, so both trees are right, but a mixture of the two is not.
        Names tree = treeOf(packs / "tones");
        EXPECT_TRUE(tree == (Names{"old.txt", "pack.json"}) ||
                    tree == (Names{"modules/", "modules/amp.json", "new.txt", "pack.json"}));
        for (auto const& name : treeOf(packs)) EXPECT_FALSE(name.starts_with(".")) << name;
    }
}

namespace {
// The install that stalls in its first staged write until the other install has ended,
// or a while has passed.
std::atomic<bool> otherInstallEnded{false};
// The wait must have an end. When the stalled install holds the lock, the other cannot finish and
// set the flag before this one is done, and both would hang. As it is, each write goes on after
// 100 sleeps of 3 ms, about 0.3 seconds.
long stagedWriteWaitsForTheOther(int fd, void const* data, unsigned long size) {
    for (int i = 0; i < 100 && !otherInstallEnded.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return ::write(fd, data, size);
}
}  // namespace

// The interleaving that lost an install: one stages while the other puts the same new
// pack in place. Taking turns, the second waits for the lock instead and replaces the
// first's copy.
TEST_F(PackReinstall, AnInstallStagingWhileAnotherPutsTheSamePackInPlaceStillSucceeds) {
    kv::detail::FileCalls const system = kv::detail::systemFileCalls();
    kv::detail::FileCalls const waiting{&stagedWriteWaitsForTheOther, system.sync, system.close};
    // Cleared before the thread starts, or its first write would not wait.
    otherInstallEnded = false;
    kv::pack::Installed slow, quick;
    std::thread stalled([&] { slow = kv::pack::detail::install(firstTones, packs, {}, waiting); });
    // The quick install starts once the slow one is writing, or holds the lock.
    for (int i = 0; i < 1000 && !fs::exists(packs / ".install.lock"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    quick = install(secondTones);
    // Lets the stalled install go on at once if it is still waiting, which keeps the join short.
    otherInstallEnded = true;
    stalled.join();
    EXPECT_EQ(slow.error, "");
    EXPECT_EQ(quick.error, "");
    // The order in which the two take the lock is not fixed, so either whole copy is accepted.
    Names const tree = treeOf(packs / "tones");
    EXPECT_TRUE(tree == (Names{"old.txt", "pack.json"}) ||
                tree == (Names{"modules/", "modules/amp.json", "new.txt", "pack.json"}));
    for (auto const& name : treeOf(packs)) EXPECT_FALSE(name.starts_with(".")) << name;
}

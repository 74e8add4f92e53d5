/*
 * Checks what Library lists after scanning the user, pack and factory folders, what readFile
 * answers for a single path, and which result stands when scans overlap. Most tests write files,
 * refresh a Library whose pool has no workers and read its entries at once. The last two use real
 * workers and block them on purpose, so that the order in which scans end is fixed and does not
 * depend on timing; each block has to be lifted before the pool can become idle.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "LibraryTestFiles.h"
#include "kv/modulepreset/Library.h"

namespace {

namespace fs = std::filesystem;
using kv::modulepreset::Library;
using namespace kv::test::modulelibrary;
using Listing = std::vector<std::pair<std::string, std::string>>;

// With no workers in the pool the scan has ended by the time refresh returns, so the entries can
// be read without waiting.
std::vector<kv::modulepreset::Entry> scanned(Folders const& folders) {
    kv::WorkerPool inlinePool(0);
    Library library(inlinePool);
    library.refresh(folders.locations());
    return library.entries();
}

TEST(ModulePresetLibrary, TheUserHidesAPackEvenWithADamagedFile) {
    Folders folders;
    // The three files share one path under different roots, and the user's wins over the other
    // two. Clean exists in the factory folder alone, so nothing hides it, and it comes first
    // because entries are in path order.
    std::string const lead = neural + "Lead.kvmodule";
    writeModulePreset(folders.user, lead, "Mine");
    writeModulePreset(folders.pack, lead, "Theirs");
    writeModulePreset(folders.factory, lead, "Factory");
    writeModulePreset(folders.factory, neural + "Clean.kvmodule", "Clean");
    std::vector<kv::modulepreset::Entry> const entries = scanned(folders);
    EXPECT_EQ(listed(entries), (Listing{{neural + "Clean.kvmodule", "factory"}, {lead, "user"}}));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].preset.name, "Mine");
    EXPECT_EQ(kv::modulepreset::readFile(folders.locations(), lead).preset->name, "Mine");

    // A damaged user file still claims its path: the pack's copy is neither listed nor read.
    kv::test::writeFile(folders.user / lead, "{ not json");
    EXPECT_EQ(listed(scanned(folders)), (Listing{{neural + "Clean.kvmodule", "factory"}}));
    kv::modulepreset::ReadResult const read = kv::modulepreset::readFile(folders.locations(), lead);
    EXPECT_FALSE(read.preset);
    EXPECT_EQ(read.error, "'" + lead + "' can't be opened: it is not a module preset file");
}

TEST(ModulePresetLibrary, ReadFileTexts) {
    Folders folders;
    std::string const other = neural + "x.kvmodule";
    writeModulePreset(folders.user, other, "X", "core.cab");
    std::string const unnamed = neural + "Unnamed.kvmodule";
    kv::test::writeFile(folders.user / unnamed,
                        R"({"format": 1, "name": "", "module": "core.amp.neural", "params": {}})");
    struct Case {
        std::string path;
        std::string error;
    };
    // A file that exists but can't be used gets a reason. A path with no file, and one that is not
    // a module preset path at all, share the "there is no module preset" text.
    std::vector<Case> const cases{
        {other, "'" + other + "' can't be opened: it is filed under another module"},
        {unnamed, "'" + unnamed + "' can't be opened: 'name' is text of 1 to 120 bytes"},
        {neural + "None.kvmodule", "there is no module preset '" + neural + "None.kvmodule'"},
        {"presets/Lead.kvpreset", "there is no module preset 'presets/Lead.kvpreset'"},
        {"@pack/" + neural + "x.kvmodule", "there is no module preset '@pack/" + neural + "x.kvmodule'"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        kv::modulepreset::ReadResult const read = kv::modulepreset::readFile(folders.locations(), c.path);
        EXPECT_FALSE(read.preset);
        EXPECT_EQ(read.error, c.error);
    }
    // Filed under another module, the file is not listed either.
    EXPECT_EQ(listed(scanned(folders)), Listing{});
}

TEST(ModulePresetLibrary, ListsOnlyModuleFoldersAndOneSubFolder) {
    Folders folders;
    // Each file has valid content, and where there is a module folder its module matches that
    // folder, so only the path can keep it off the list. Of these, just Top and Live/Sub qualify.
    std::vector<std::pair<std::string, std::string>> const files{
        {neural + "Top.kvmodule", "core.amp.neural"},
        {neural + "Live/Sub.kvmodule", "core.amp.neural"},
        {neural + "a/b/Deep.kvmodule", "core.amp.neural"},      // two folder levels
        {neural + "aux/Reserved.kvmodule", "core.amp.neural"},  // a folder module presets can't use
        {neural + ".trash/Hidden.kvmodule", "core.amp.neural"},
        {neural + ".Hidden.kvmodule", "core.amp.neural"},
        {neural + "Upper.KVMODULE", "core.amp.neural"},  // the ending is case-sensitive
        {neural + "notes.json", "core.amp.neural"},
        {"presets/modules/Loose.kvmodule", "core.amp.neural"},  // no module folder
        {"presets/modules/Core.amp/Upper.kvmodule", "core.amp"},
        {"presets/modules/.core/Hidden.kvmodule", "core"},
        {"presets/modules/a..b/Dots.kvmodule", "a..b"},
    };
    for (auto const& [path, module] : files) writeModulePreset(folders.user, path, "Any", module);
    // File names that are not UTF-8 never reach the list (its JSON could not be written).
    writeModulePreset(folders.user, neural + "Bad\xff.kvmodule", "Any");
    EXPECT_EQ(listed(scanned(folders)),
              (Listing{{neural + "Live/Sub.kvmodule", "user"}, {neural + "Top.kvmodule", "user"}}));
}

TEST(ModulePresetLibrary, FilesAboveAQuarterMebibyteAreNeverRead) {
    Folders folders;
    // Trailing spaces are legal in JSON, so the padded text still parses and only its size can
    // decide. bytes must not be below the length of the JSON, or the unsigned subtraction would
    // wrap around to a huge count.
    auto padded = [](std::string const& name, std::size_t bytes) {
        std::string text = kv::modulepreset::toJson(modulePreset(name)).dump();
        text.append(bytes - text.size(), ' ');
        return text;
    };
    // The limit is inclusive: 256 * 1024 = 262144 bytes are still read, and one byte more is
    // refused.
    kv::test::writeFile(folders.user / (neural + "Largest.kvmodule"), padded("Largest", 262144));
    kv::test::writeFile(folders.user / (neural + "Over.kvmodule"), padded("Over", 262145));
    EXPECT_EQ(listed(scanned(folders)), (Listing{{neural + "Largest.kvmodule", "user"}}));
    EXPECT_EQ(kv::modulepreset::readFile(folders.locations(), neural + "Over.kvmodule").error,
              "'" + neural + "Over.kvmodule' can't be opened: it is not a module preset file");
}

TEST(ModulePresetLibrary, NewFileTimesReplaceTheListWithoutTheChangedFlag) {
    Folders folders;
    fs::path const file = folders.user / (neural + "Lead.kvmodule");
    writeModulePreset(folders.user, neural + "Lead.kvmodule", "Lead");
    fs::file_time_type const now = fs::file_time_type::clock::now();
    // Backdated so that the second refresh sees a different time on a file with the same content.
    fs::last_write_time(file, now - std::chrono::hours(48));
    kv::WorkerPool inlinePool(0);
    Library library(inlinePool);
    library.refresh(folders.locations());
    EXPECT_TRUE(library.takeChanged());
    std::int64_t const before = library.entries().at(0).modified;

    fs::last_write_time(file, now);
    library.refresh(folders.locations());
    EXPECT_FALSE(library.takeChanged());
    // The new time did reach the entry although the flag stayed false. It counts whole seconds,
    // and as both file times derive from the same now, the difference is exactly 48 * 3600 =
    // 172800.
    EXPECT_EQ(library.entries().at(0).modified - before, 48 * 3600);

    writeModulePreset(folders.user, neural + "Lead.kvmodule", "Lead, brighter");
    library.refresh(folders.locations());
    EXPECT_TRUE(library.takeChanged());
    EXPECT_EQ(library.entries().at(0).preset.name, "Lead, brighter");
}

TEST(ModulePresetLibrary, NothingToListIsNoFailure) {
    kv::WorkerPool inlinePool(0);
    Library library(inlinePool);
    // All locations are empty. The scan's empty result equals the list the library starts with, so
    // there is no change to report.
    library.refresh(kv::AssetLocations{});
    EXPECT_EQ(listed(library.entries()), Listing{});
    EXPECT_FALSE(library.takeChanged());
    EXPECT_EQ(kv::modulepreset::readFile(kv::AssetLocations{}, neural + "x.kvmodule").error,
              "there is no module preset '" + neural + "x.kvmodule'");
}

TEST(ModulePresetLibrary, AnEntryAsListed) {
    kv::modulepreset::Entry const entry{neural + "Lead.kvmodule", "pack", modulePreset("Lead"), 1700000000};
    // Compares the whole object, so an added or renamed key fails here too.
    EXPECT_EQ(kv::modulepreset::toJson(entry),
              (kv::json{{"path", neural + "Lead.kvmodule"},
                        {"source", "pack"},
                        {"modified", 1700000000},
                        {"preset", kv::modulepreset::toJson(modulePreset("Lead"))}}));
}

/// Two user libraries A and B with one preset each; a scan of `held` waits for `open`.
struct HeldScans {
    Folders folders;
    kv::AssetLocations a = only(folders.temp / "a");
    kv::AssetLocations b = only(folders.temp / "b");
    std::promise<void> opening;
    // Shared because each scan function made by holding keeps its own copy to wait on, while a
    // plain future can only be moved.
    std::shared_future<void> open = opening.get_future().share();
    bool released = false;

    static kv::AssetLocations only(fs::path const& user) {
        kv::AssetLocations result;
        result.userLibrary = user;
        return result;
    }
    HeldScans() {
        writeModulePreset(a.userLibrary, neural + "A.kvmodule", "A");
        writeModulePreset(b.userLibrary, neural + "B.kvmodule", "B");
    }
    /// Lets the held scan end; at the latest when this ends, so a failed test never
    /// leaves the pool waiting.
    void release() {
        // A second set_value on the same promise would throw, and release runs again in the
        // destructor after a test has called it.
        if (!released) opening.set_value();
        released = true;
    }
    ~HeldScans() { release(); }
    kv::modulepreset::detail::LibraryCalls holding(fs::path const& held) {
        kv::modulepreset::detail::LibraryCalls calls = kv::modulepreset::detail::systemLibraryCalls();
        // Both captures are copies, so the function does not depend on the caller's path. Once
        // open is set the wait returns at once, and later scans of held run straight through.
        calls.scan = [held, wait = open](kv::AssetLocations const& locations) {
            if (locations.userLibrary == held) wait.wait();
            return kv::modulepreset::scan(locations);
        };
        return calls;
    }
    /// Returns once every job posted so far on the pool's other worker has ended.
    static void drainOtherWorker(kv::WorkerPool& pool) {
        std::promise<void> reached;
        // With one worker stuck in the held scan, only the other can take this job, and it gets
        // there after the jobs queued earlier.
        pool.post([&reached] { reached.set_value(); });
        reached.get_future().wait();
    }
};

Listing const onlyB{{neural + "B.kvmodule", "user"}};

TEST(ModulePresetLibrary, OfTwoRefreshesTheSecondStandsWhicheverEndsFirst) {
    for (bool const firstEndsFirst : {true, false}) {
        SCOPED_TRACE(firstEndsFirst ? "the first ends first" : "the second ends first");
        kv::WorkerPool pool(2);  // outlives the held scan, which ends with `scans`
        HeldScans scans;
        {
            // The scan that is to end last is the one held: B's if the first refresh should end
            // first, otherwise A's.
            Library library(pool, scans.holding(firstEndsFirst ? scans.b.userLibrary : scans.a.userLibrary));
            library.refresh(scans.a);
            library.refresh(scans.b);
            // One worker waits in the held scan; the other ran the free one to its end.
            HeldScans::drainOtherWorker(pool);
            // If the first scan ends first, its result shows until the second arrives. In the
            // other order B is listed already, and A's late result must be dropped.
            EXPECT_EQ(listed(library.entries()),
                      firstEndsFirst ? (Listing{{neural + "A.kvmodule", "user"}}) : onlyB);
            scans.release();
            pool.waitIdle();
            EXPECT_EQ(listed(library.entries()), onlyB);
        }
    }
}

// The single worker takes its jobs in this order: start gate, scan of A, between gate, the save's
// rescan. The gates thus stop it just before and just after the older scan.
TEST(ModulePresetLibrary, AScanEndingAfterASaveDoesNotUndoIt) {
    HeldScans scans;
    kv::WorkerPool pool(1);
    Gate start;
    Gate between;
    start.hold(pool);
    Library library(pool);
    library.refresh(scans.a);  // a scan that will not see the saved file
    between.hold(pool);
    // The save goes to B's folder, yet only New is listed at first: B.kvmodule lies there already
    // but is found only by the rescan.
    Library::Saved const saved = library.save(scans.b, modulePreset("New"), "");
    ASSERT_EQ(saved.error, "");
    Listing const onlyNew{{neural + "New.kvmodule", "user"}};
    EXPECT_EQ(listed(library.entries()), onlyNew);  // at once, before any scan
    EXPECT_TRUE(library.takeChanged());
    start.release();
    between.waitReached();  // the older scan has ended
    // The older scan found A.kvmodule and not New; had its result been taken, the list would hold
    // A alone.
    EXPECT_EQ(listed(library.entries()), onlyNew);
    between.release();
    pool.waitIdle();  // the save's own rescan
    EXPECT_EQ(listed(library.entries()),
              (Listing{{neural + "B.kvmodule", "user"}, {neural + "New.kvmodule", "user"}}));
}

}  // namespace

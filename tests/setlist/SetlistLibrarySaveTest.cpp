/*
 * Saves and removes setlists through a Library over real user, pack and factory folders, and
 * checks the returned text, the files on disk and the library's list. A test fills the folders,
 * builds the library, usually refreshes it so it has a list to compare, and drains takeChanged so
 * the flag reflects only the call under test. Refused calls must leave the list and the flag
 * alone. The two case tables run against one library each, so a case sees the files that earlier
 * cases wrote, moved or removed, and reordering them changes the expected names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "SetlistLibrarySupport.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using namespace kv::test::setlists;

/// User, pack and factory setlists that the save and remove cases meet.
struct Shelf : Folders {
    Shelf() {
        writeSetlist(pack / "setlists/Gig.kvsetlist", "Gig");
        writeSetlist(factory / "setlists/Factory.kvsetlist", "Factory");
        writeSetlist(user / "setlists/Old.kvsetlist", "Old");
        writeSetlist(user / "setlists/Mine.kvsetlist", "Mine");
        // The same path in two folders under different names lets a test tell which copy is
        // listed: the user's hides the pack's until it is removed.
        writeSetlist(user / "setlists/Both.kvsetlist", "User's Both");
        writeSetlist(pack / "setlists/Both.kvsetlist", "Pack's Both");
    }
};

// Looks by path alone, whatever the source. The list is held in a local so that begin and end
// belong to the same vector.
bool hasEntry(kv::setlist::Library const& library, std::string const& path) {
    std::vector<kv::setlist::Entry> const entries = library.entries();
    return std::any_of(entries.begin(), entries.end(), [&](auto const& e) { return e.path == path; });
}

TEST(SetlistLibrarySave, NamesMovesAndRefusals) {
    Shelf folders;
    // Declared before the library, so the pool is destroyed after the library that was given it.
    kv::WorkerPool pool(0);
    kv::setlist::Library library(pool);
    library.refresh(folders.locations());
    // One step more than the 200 a setlist may hold, so the save has to check the setlist before
    // it writes.
    kv::setlist::Setlist tooLong = setlistNamed("Long", 201);
    kv::setlist::Setlist noPreset = setlistNamed("Odd");
    // An absolute path in place of a library path such as presets/P0.kvpreset. The refusal counts
    // steps from 1, so index 0 is reported as step 1.
    noPreset.steps[0].preset = "/etc/passwd";
    struct Case {
        char const* what;
        kv::setlist::Setlist setlist;
        // Empty saves a new setlist, which has to find a free name; otherwise the path of the
        // setlist being saved over.
        char const* replace;
        char const* path;  ///< saved under, or empty
        // The exact text of a refusal, or empty on success. Each case sets either this or `path`,
        // not both.
        char const* error;
        char const* gone = nullptr;  ///< a file the save moved away from
        // Clears the user folder from the locations for this case alone.
        bool noUserLibrary = false;
    };
    // Order matters. The pack owns Gig, so the first save becomes Gig (2); the second finds both
    // names taken and becomes Gig (3); the third saves over Gig (2) and keeps that path, though it
    // is not the name the setlist itself asks for. The step counts 1, 2 and 3 tell the three
    // setlists apart when the file and the entry are compared.
    Case const cases[] = {
        {"a pack holds the name", setlistNamed("Gig"), "", "setlists/Gig (2).kvsetlist", ""},
        {"and again", setlistNamed("Gig", 2), "", "setlists/Gig (3).kvsetlist", ""},
        {"in place, while the pack still holds the first name", setlistNamed("Gig", 3),
         "setlists/Gig (2).kvsetlist", "setlists/Gig (2).kvsetlist", ""},
        {"moved to a new name", setlistNamed("New"), "setlists/Old.kvsetlist", "setlists/New.kvsetlist", "",
         "setlists/Old.kvsetlist"},
        {"a name made safe", setlistNamed("a/b"), "", "setlists/a-b.kvsetlist", ""},
        {"unnamed", setlistNamed(""), "", "setlists/Untitled.kvsetlist", ""},
        {"over a path nobody has", setlistNamed("Fresh"), "setlists/Nowhere.kvsetlist",
         "setlists/Fresh.kvsetlist", ""},
        {"a new one never overwrites the user's", setlistNamed("Mine"), "", "setlists/Mine (2).kvsetlist",
         ""},
        {"over a factory setlist", setlistNamed("Factory"), "setlists/Factory.kvsetlist", "",
         "'setlists/Factory.kvsetlist' came with Korvel or a pack and can't be changed: save a copy instead"},
        {"over a pack setlist", setlistNamed("Gig"), "setlists/Gig.kvsetlist", "",
         "'setlists/Gig.kvsetlist' came with Korvel or a pack and can't be changed: save a copy instead"},
        {"over a subfolder", setlistNamed("b"), "setlists/a/b.kvsetlist", "",
         "can't save over 'setlists/a/b.kvsetlist'"},
        {"over a preset", setlistNamed("b"), "presets/b.kvpreset", "",
         "can't save over 'presets/b.kvpreset'"},
        {"201 steps", tooLong, "", "", "'steps' is a list of at most 200 steps"},
        {"a step naming a file", noPreset, "", "",
         "step 1: 'preset' names a preset in the library (presets/\u2026.kvpreset)"},
        {"no user library", setlistNamed("X"), "", "", "there is no user library to save setlists in",
         nullptr, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that clearing the user library does not carry over into
        // the next one.
        kv::AssetLocations locations = folders.locations();
        if (c.noUserLibrary) locations.userLibrary.clear();
        (void)library.takeChanged();
        // Taken just before the save, because earlier cases have already changed the list.
        std::vector<kv::setlist::Entry> const before = library.entries();
        kv::setlist::SaveResult const result = library.save(locations, c.setlist, c.replace);
        EXPECT_EQ(result.path, c.path);
        EXPECT_EQ(result.error, c.error);
        // The flag has to be up after a successful save and down after a refused one, without a
        // refresh in between.
        EXPECT_EQ(library.takeChanged(), result.error.empty());
        if (!result.error.empty()) {
            EXPECT_EQ(library.entries(), before);
            // A refused save has an empty path, so there is no file or entry to look at below.
            continue;
        }
        // The file holds the setlist's JSON indented by two spaces, compared as text so that the
        // layout counts as well as the content.
        EXPECT_EQ(kv::test::readText(folders.user / result.path), kv::setlist::toJson(c.setlist).dump(2));
        std::vector<kv::setlist::Entry> const entries = library.entries();
        auto const entry = std::find_if(entries.begin(), entries.end(),
                                        [&](kv::setlist::Entry const& e) { return e.path == result.path; });
        // Stops the test here when the entry is missing, since the lines below dereference the
        // iterator.
        ASSERT_NE(entry, entries.end());
        EXPECT_EQ(entry->source, "user");
        // The list already carries the new content, so a save updates the entry itself and needs
        // no later refresh.
        EXPECT_EQ(entry->setlist, c.setlist);
        // A rename has to take the old path off the disk and out of the list; either one left
        // behind would show the setlist twice.
        if (c.gone != nullptr) {
            EXPECT_FALSE(fs::exists(folders.user / c.gone));
            EXPECT_FALSE(hasEntry(library, c.gone));
        }
    }
    // Refused saves leave nothing on disk: neither a file for the setlist with 201 steps nor the
    // subfolder named by 'setlists/a/b.kvsetlist'.
    EXPECT_FALSE(fs::exists(folders.user / "setlists/Long.kvsetlist"));
    EXPECT_FALSE(fs::exists(folders.user / "setlists/a"));
}

TEST(SetlistLibrarySave, GivesUpAfterNinetyNineNames) {
    Folders folders;
    writeSetlist(folders.pack / "setlists/Gig.kvsetlist", "Gig");
    // Together with the pack's plain Gig, the numbers 2 to 99 take up 99 names. These files are
    // empty and so are no setlists, yet a name counts as taken because a file has it.
    for (int n = 2; n <= 99; ++n)
        kv::test::writeFile(folders.factory / "setlists" / ("Gig (" + std::to_string(n) + ").kvsetlist"), "");
    kv::WorkerPool pool(0);
    // Not refreshed, so the taken names have to be found in the folders passed to save and not in
    // the library's list.
    kv::setlist::Library library(pool);
    EXPECT_EQ(library.save(folders.locations(), setlistNamed("Gig"), "").error,
              "there are too many setlists called 'Gig' already");
}

TEST(SetlistLibrarySave, AFailedWriteSaysWhereAndChangesNothing) {
    Folders folders;
    // A folder where the file would go: the write's final rename fails.
    fs::create_directories(folders.user / "setlists/Blocked.kvsetlist");
    kv::WorkerPool pool(0);
    kv::setlist::Library library(pool);
    library.refresh(folders.locations());
    (void)library.takeChanged();
    // The path to replace and the setlist's own name both lead to the blocked file, so the save
    // has no other target.
    kv::setlist::SaveResult const result =
        library.save(folders.locations(), setlistNamed("Blocked"), "setlists/Blocked.kvsetlist");
    EXPECT_EQ(result.path, "");
    // The message gives the full path on disk, unlike the refusals above, which name the path
    // within the library.
    EXPECT_EQ(result.error, "the setlist could not be written to " +
                                (folders.user / "setlists/Blocked.kvsetlist").string());
    EXPECT_FALSE(library.takeChanged());
    // The folder in the way was not listed by the refresh, and the failed save must not add an
    // entry for it either.
    EXPECT_TRUE(library.entries().empty());
}

// Stands in for the deletion the library would do: it touches no file and reports an I/O error.
// The error code has to be set, because false alone, as std::filesystem::remove uses it, also
// means that there was nothing to delete.
bool failToRemoveSetlist(fs::path const&, std::error_code& error) {
    error = std::make_error_code(std::errc::io_error);
    return false;
}

TEST(SetlistLibraryRemove, RemovesOnlyUserSetlists) {
    Shelf folders;
    kv::WorkerPool pool(0);
    kv::setlist::Library library(pool);
    library.refresh(folders.locations());
    struct Case {
        char const* what;
        char const* path;
        // What remove should return: the refusal's text, or nullopt when the setlist was removed.
        std::optional<std::string> error;
    };
    // The path that climbs out and back in would reach Mine on disk, yet it is refused as unknown.
    // It comes before the case that really removes Mine, so the file is still there to be found.
    Case const cases[] = {
        {"a factory setlist", "setlists/Factory.kvsetlist",
         "setlists that came with Korvel or a pack can't be removed"},
        {"a pack setlist", "setlists/Gig.kvsetlist",
         "setlists that came with Korvel or a pack can't be removed"},
        {"nothing there", "setlists/None.kvsetlist", "there is no setlist 'setlists/None.kvsetlist'"},
        {"no setlist path", "presets/Mine.kvpreset", "there is no setlist 'presets/Mine.kvpreset'"},
        {"a climbing path", "setlists/../setlists/Mine.kvsetlist",
         "there is no setlist 'setlists/../setlists/Mine.kvsetlist'"},
        {"the user's setlist", "setlists/Mine.kvsetlist", std::nullopt},
        {"the user's copy hiding a pack's", "setlists/Both.kvsetlist", std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        (void)library.takeChanged();
        std::vector<kv::setlist::Entry> const before = library.entries();
        EXPECT_EQ(library.remove(folders.locations(), c.path), c.error);
        // An empty optional means success, which is also when the list changes.
        EXPECT_EQ(library.takeChanged(), !c.error);
        if (c.error) {
            EXPECT_EQ(library.entries(), before);
            continue;
        }
        EXPECT_FALSE(fs::exists(folders.user / c.path));
        // Checks path and source together, because removing the user's Both brings up the pack's
        // entry under the same path.
        for (kv::setlist::Entry const& entry : library.entries())
            EXPECT_FALSE(entry.path == c.path && entry.source == "user");
    }
    // The pack's copy shows once the user's is gone.
    std::vector<kv::setlist::Entry> const entries = library.entries();
    // The name proves that the pack's own content was read, and not the user's entry kept with
    // another source.
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](kv::setlist::Entry const& e) {
        return e.path == "setlists/Both.kvsetlist" && e.source == "pack" && e.setlist.name == "Pack's Both";
    }));
}

TEST(SetlistLibraryRemove, AFailedDeletionSaysWhyAndChangesNothing) {
    Shelf folders;
    kv::WorkerPool pool(0);
    // The second argument replaces the way files are deleted, so the failure does not depend on
    // folder permissions or on who runs the test.
    kv::setlist::Library library(pool, &failToRemoveSetlist);
    library.refresh(folders.locations());
    (void)library.takeChanged();
    std::vector<kv::setlist::Entry> const before = library.entries();
    std::optional<std::string> const error = library.remove(folders.locations(), "setlists/Mine.kvsetlist");
    // Stops before the optional is dereferenced below.
    ASSERT_TRUE(error);
    std::string const prefix = "the setlist could not be removed: ";
    EXPECT_TRUE(error->starts_with(prefix)) << *error;
    // Some reason has to follow the prefix. Its wording comes from the system, so only its
    // presence is checked.
    EXPECT_GT(error->size(), prefix.size());
    EXPECT_TRUE(fs::exists(folders.user / "setlists/Mine.kvsetlist"));
    EXPECT_EQ(library.entries(), before);
    EXPECT_FALSE(library.takeChanged());

    // A move keeps the new file even when the old one will not go.
    kv::setlist::SaveResult const moved =
        library.save(folders.locations(), setlistNamed("Renamed"), "setlists/Old.kvsetlist");
    // The new file is already written when the old one fails to go, so the save reports success
    // and both files stay on disk.
    EXPECT_EQ(moved.path, "setlists/Renamed.kvsetlist");
    EXPECT_EQ(moved.error, "");
    EXPECT_TRUE(fs::exists(folders.user / "setlists/Renamed.kvsetlist"));
    EXPECT_TRUE(fs::exists(folders.user / "setlists/Old.kvsetlist"));
}

}  // namespace

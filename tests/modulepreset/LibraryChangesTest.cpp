/*
 * Runs Library's save, move and remove on files in test folders and checks the texts returned, the
 * files left behind and the entries listed. A table pairs calls with expected outcomes, and one
 * loop gives each row a fresh Changes, whose pool has no workers, so nothing has to be waited for.
 * Two separate tests cover what the table leaves out: a change is listed before a background scan
 * has run, and failing disk calls leave the list alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "LibraryTestFiles.h"
#include "kv/modulepreset/Library.h"

namespace {

namespace fs = std::filesystem;
using kv::modulepreset::Library;
using namespace kv::test::modulelibrary;
using Results = std::vector<std::string>;

/// Runs library operations against one set of folders and words each outcome: the path
/// written, "error: " and the text, or "removed".
struct Changes {
    // The order of these members matters: locations is taken from folders and library is built on
    // inlinePool, so each follows what it uses.
    Folders folders;
    kv::AssetLocations locations = folders.locations();
    kv::WorkerPool inlinePool{0};
    Library library{inlinePool};

    std::string save(std::string name, std::string const& replace = "") {
        return worded(library.save(locations, modulePreset(std::move(name)), replace));
    }
    // For both name and folder, nullopt keeps what the preset has. An empty folder is a value of
    // its own: it moves the preset up into the module's folder.
    std::string move(std::string const& path, std::optional<std::string> name,
                     std::optional<std::string> folder = {}) {
        return worded(library.move(locations, path, std::move(name), std::move(folder)));
    }
    std::string remove(std::string const& path) {
        // A value means failure here, and nullopt means the file is gone.
        std::optional<std::string> const error = library.remove(locations, path);
        return error ? "error: " + *error : "removed";
    }
    /// The name in the user's file at a path.
    std::string nameAt(std::string const& path) const {
        kv::modulepreset::ReadResult const read = kv::modulepreset::readFile(locations, path);
        return read ? "name: " + read.preset->name : "error: " + read.error;
    }
    static std::string worded(Library::Saved const& saved) {
        return saved.error.empty() ? saved.path : "error: " + saved.error;
    }
};

// One row of the table: run writes its own files, then makes its calls, and results holds one text
// per call in call order. An empty userFiles also matches a module folder that doesn't exist.
struct ChangeCase {
    char const* title;
    std::function<Results(Changes&)> run;
    Results results;
    std::vector<std::string> userFiles;  ///< below the user's core.amp.neural folder afterwards
};

std::string const lead = neural + "Lead.kvmodule";
std::string const liveLead = neural + "Live/Lead.kvmodule";

std::vector<ChangeCase> const changeCases{
    {"a name taken is numbered",
     [](Changes& c) {
         // A braced list is evaluated from left to right, so each save meets the files of those
         // before it and takes the next number. In the sorted tree "Lead (2)" precedes "Lead."
         // because a space sorts before a dot.
         return Results{c.save("Lead"), c.save("Lead"), c.save("Lead")};
     },
     {lead, neural + "Lead (2).kvmodule", neural + "Lead (3).kvmodule"},
     {"Lead (2).kvmodule", "Lead (3).kvmodule", "Lead.kvmodule"}},
    {"replacing in place",
     [](Changes& c) {
         // The path being replaced counts as free, so the result is not "Lead (2)". Reading the
         // name back shows that "Old" was overwritten.
         writeModulePreset(c.folders.user, lead, "Old");
         return Results{c.save("Lead", lead), c.nameAt(lead)};
     },
     {lead, "name: Lead"},
     {"Lead.kvmodule"}},
    {"renaming deletes the replaced file",
     [](Changes& c) {
         writeModulePreset(c.folders.user, lead, "Lead");
         return Results{c.save("Crunch", lead)};
     },
     {neural + "Crunch.kvmodule"},
     {"Crunch.kvmodule"}},
    {"the first free name wins over the replaced path",
     [](Changes& c) {
         // Lead.kvmodule is free here, so the save goes there instead of staying at "Lead (2)",
         // and the replaced file is deleted.
         writeModulePreset(c.folders.user, neural + "Lead (2).kvmodule", "Lead");
         return Results{c.save("Lead", neural + "Lead (2).kvmodule")};
     },
     {lead},
     {"Lead.kvmodule"}},
    {"a replaced preset keeps its sub-folder",
     [](Changes& c) {
         writeModulePreset(c.folders.user, liveLead, "Lead");
         return Results{c.save("Lead", liveLead)};
     },
     {liveLead},
     {"Live/", "Live/Lead.kvmodule"}},
    {"a replaced path under another module",
     [](Changes& c) { return Results{c.save("Lead", "presets/modules/core.cab/Lead.kvmodule")}; },
     {"error: can't save over 'presets/modules/core.cab/Lead.kvmodule'"},
     {}},
    {"a pack's name is not taken by a new save",
     [](Changes& c) {
         // A user file at the same path would hide the pack's preset, so a new save counts that
         // name as taken and goes on to "(2)".
         writeModulePreset(c.folders.pack, lead, "Lead");
         return Results{c.save("Lead")};
     },
     {neural + "Lead (2).kvmodule"},
     {"Lead (2).kvmodule"}},
    {"factory presets are refused",
     [](Changes& c) {
         writeModulePreset(c.folders.factory, lead, "Lead");
         return Results{c.save("Lead", lead), c.move(lead, "Crunch"), c.remove(lead)};
     },
     {"error: '" + lead + "' came with Korvel or a pack and can't be changed: save a copy instead",
      "error: module presets that came with Korvel or a pack can't be renamed or moved: save a copy of your "
      "own instead",
      "error: module presets that came with Korvel or a pack can't be removed"},
     {}},
    {"99 names in use",
     [](Changes& c) {
         writeModulePreset(c.folders.factory, lead, "Lead");
         // The plain name plus the numbers 2 to 99 make 1 + 98 = 99 files. The save gives up there
         // and does not try "Lead (100)".
         for (int n = 2; n <= 99; ++n)
             writeModulePreset(c.folders.factory, neural + "Lead (" + std::to_string(n) + ").kvmodule",
                               "Lead");
         return Results{c.save("Lead")};
     },
     {"error: there are too many module presets called 'Lead' already"},
     {}},
    {"a new name is trimmed",
     [](Changes& c) {
         writeModulePreset(c.folders.user, lead, "Lead");
         std::string const crunch = neural + "Crunch.kvmodule";
         return Results{c.move(lead, "  Crunch  "), c.nameAt(crunch)};
     },
     {neural + "Crunch.kvmodule", "name: Crunch"},
     {"Crunch.kvmodule"}},
    {"a blank name is refused",
     [](Changes& c) {
         writeModulePreset(c.folders.user, lead, "Lead");
         return Results{c.move(lead, "   ")};
     },
     {"error: a module preset needs a name"},
     {"Lead.kvmodule"}},
    {"a folder of two levels is refused",
     [](Changes& c) {
         writeModulePreset(c.folders.user, lead, "Lead");
         return Results{c.move(lead, std::nullopt, "a/b")};
     },
     {"error: 'a/b' can't be a folder for module presets"},
     {"Lead.kvmodule"}},
    {"an empty folder is the module's own, and a folder left with presets stays",
     [](Changes& c) {
         writeModulePreset(c.folders.user, liveLead, "Lead");
         writeModulePreset(c.folders.user, neural + "Live/Other.kvmodule", "Other");
         return Results{c.move(liveLead, std::nullopt, "")};
     },
     {lead},
     {"Lead.kvmodule", "Live/", "Live/Other.kvmodule"}},
    {"an emptied sub-folder goes with a move",
     [](Changes& c) {
         writeModulePreset(c.folders.user, liveLead, "Lead");
         return Results{c.move(liveLead, std::nullopt, "Gig")};
     },
     {neural + "Gig/Lead.kvmodule"},
     {"Gig/", "Gig/Lead.kvmodule"}},
    {"an emptied sub-folder stays after a removal",
     [](Changes& c) {
         writeModulePreset(c.folders.user, liveLead, "Lead");
         // Unlike a move, a removal leaves the empty folder behind.
         return Results{c.remove(liveLead)};
     },
     {"removed"},
     {"Live/"}},
    {"a name in use",
     [](Changes& c) {
         writeModulePreset(c.folders.user, lead, "Lead");
         writeModulePreset(c.folders.user, neural + "Crunch.kvmodule", "Crunch");
         writeModulePreset(c.folders.user, liveLead, "Lead");
         writeModulePreset(c.folders.user, neural + "Live/Crunch.kvmodule", "Crunch");
         writeModulePreset(c.folders.pack, neural + "Edge.kvmodule", "Edge");
         // A move does not fall back to a numbered name as a save does: a clash is an error. It is
         // looked for in the folder the preset stays in, hence 'Live' in the second text, and a
         // pack's preset blocks the name too.
         return Results{c.move(lead, "Crunch"), c.move(liveLead, "Crunch"), c.move(lead, "Edge")};
     },
     {"error: you already have a module preset called 'Crunch'",
      "error: you already have a module preset called 'Crunch' in 'Live'",
      "error: a module preset that came with Korvel or a pack is already called 'Edge'"},
     {"Crunch.kvmodule", "Lead.kvmodule", "Live/", "Live/Crunch.kvmodule", "Live/Lead.kvmodule"}},
    {"a preset filed under another module goes home",
     [](Changes& c) {
         // The content says core.cab and "Cab", whatever the path says. Even with nothing to
         // change, a move rebuilds the path from the content, which gives core.cab/Cab.kvmodule
         // and leaves nothing in this module's folder.
         writeModulePreset(c.folders.user, lead, "Cab", "core.cab");
         return Results{c.move(lead, std::nullopt)};
     },
     {"presets/modules/core.cab/Cab.kvmodule"},
     {}},
    {"what is not there",
     [](Changes& c) {
         // The first file is cut-off JSON, the second valid JSON without a name, and the texts
         // tell them apart. A path outside the module folders is reported like a missing file.
         kv::test::writeFile(c.folders.user / (neural + "Damaged.kvmodule"), "[1,");
         kv::test::writeFile(c.folders.user / (neural + "Wrong.kvmodule"), R"({"format": 1})");
         return Results{c.remove(neural + "None.kvmodule"), c.remove("setlists/a.kvsetlist"),
                        c.move(neural + "None.kvmodule", "X"), c.move(neural + "Damaged.kvmodule", "X"),
                        c.move(neural + "Wrong.kvmodule", "X")};
     },
     {"error: there is no module preset '" + neural + "None.kvmodule'",
      "error: there is no module preset 'setlists/a.kvsetlist'",
      "error: there is no module preset '" + neural + "None.kvmodule'",
      "error: '" + neural + "Damaged.kvmodule' can't be renamed: it is not a module preset file",
      "error: '" + neural + "Wrong.kvmodule' can't be renamed: 'name' is text of 1 to 120 bytes"},
     {"Damaged.kvmodule", "Wrong.kvmodule"}},
    {"no user library",
     [](Changes& c) {
         c.locations.userLibrary.clear();
         return Results{c.save("Lead"), c.move(lead, "X"), c.remove(lead)};
     },
     {"error: there is no user library to save module presets in",
      "error: there is no module preset '" + lead + "'", "error: there is no module preset '" + lead + "'"},
     {}},
    {"a name the reader refuses",
     [](Changes& c) { return Results{c.save(std::string(121, 'x'))}; },
     {"error: 'name' is text of 1 to 120 bytes"},
     {}},
};

TEST(ModulePresetLibraryChanges, SaveMoveAndRemove) {
    for (ChangeCase const& change : changeCases) {
        SCOPED_TRACE(change.title);
        // Built anew for each row, so no files or entries carry over.
        Changes changes;
        EXPECT_EQ(change.run(changes), change.results);
        EXPECT_EQ(tree(changes.folders.user / neural), change.userFiles);
    }
}

// The pool's only worker is blocked from the start, so no scan can finish until the gate opens.
// What is listed before that was put there by the changes themselves.
TEST(ModulePresetLibraryChanges, AChangeIsListedAtOnceWithoutTheScan) {
    Folders folders;
    writeModulePreset(folders.user, lead, "Lead");
    kv::WorkerPool pool(1);
    Gate held;
    held.hold(pool);
    Library library(pool);
    // The list is still empty here, and the replaced file is named only by its path. One entry
    // afterwards means the new preset was added and the old one was not.
    Library::Saved const saved = library.save(folders.locations(), modulePreset("Crunch"), lead);
    ASSERT_EQ(saved.error, "");
    ASSERT_EQ(library.entries().size(), 1u);
    EXPECT_EQ(library.entries()[0].path, neural + "Crunch.kvmodule");
    EXPECT_EQ(library.entries()[0].source, "user");
    EXPECT_EQ(library.entries()[0].preset, modulePreset("Crunch"));
    EXPECT_GT(library.entries()[0].modified, 0);
    // Reading the flag clears it, so the next true has to come from the move or the removal.
    EXPECT_TRUE(library.takeChanged());

    EXPECT_EQ(library.move(folders.locations(), neural + "Crunch.kvmodule", std::nullopt, "Live").error, "");
    EXPECT_EQ(listed(library.entries()),
              (std::vector<std::pair<std::string, std::string>>{{neural + "Live/Crunch.kvmodule", "user"}}));
    EXPECT_EQ(library.remove(folders.locations(), neural + "Live/Crunch.kvmodule"), std::nullopt);
    EXPECT_TRUE(library.entries().empty());
    EXPECT_TRUE(library.takeChanged());
    // Scans waiting behind the gate can run from here on, and must not bring back a preset that
    // was listed in between.
    held.release();
    pool.waitIdle();
    EXPECT_TRUE(library.entries().empty());
}

// The system's own texts differ between systems: only their fixed beginnings are checked.
bool failToRemove(fs::path const&, std::error_code& error) {
    // Fails as fs::remove does with an error code: reason in error, false returned, nothing
    // thrown.
    error = std::make_error_code(std::errc::permission_denied);
    return false;
}
void failToRename(fs::path const&, fs::path const&, std::error_code& error) {
    error = std::make_error_code(std::errc::permission_denied);
}
// Follows POSIX write: -1 is returned and errno holds the reason, here a full disk.
long failToWrite(int, void const*, unsigned long) {
    errno = ENOSPC;
    return -1;
}

TEST(ModulePresetLibraryChanges, FailuresOfTheDiskChangeNothingListed) {
    Folders folders;
    writeModulePreset(folders.user, liveLead, "Lead");
    kv::WorkerPool inlinePool(0);
    // Starting from the system's calls keeps scanning and writing intact, so the refresh can list
    // the file and a move gets as far as its rename.
    kv::modulepreset::detail::LibraryCalls calls = kv::modulepreset::detail::systemLibraryCalls();
    calls.remove = &failToRemove;
    calls.rename = &failToRename;
    Library library(inlinePool, calls);
    library.refresh(folders.locations());
    (void)library.takeChanged();

    std::optional<std::string> const removed = library.remove(folders.locations(), liveLead);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->starts_with("the module preset could not be removed: ")) << *removed;

    // A failed rename leaves the new content in the old file, and the list as it was.
    Library::Saved const moved = library.move(folders.locations(), liveLead, "Crunch", std::nullopt);
    EXPECT_EQ(moved.path, "");
    EXPECT_TRUE(moved.error.starts_with("the module preset could not be moved: ")) << moved.error;
    EXPECT_EQ(tree(folders.user / neural), (std::vector<std::string>{"Live/", "Live/Lead.kvmodule"}));
    EXPECT_EQ(kv::modulepreset::readFile(folders.locations(), liveLead).preset->name, "Crunch");
    EXPECT_EQ(listed(library.entries()),
              (std::vector<std::pair<std::string, std::string>>{{liveLead, "user"}}));
    EXPECT_EQ(library.entries()[0].preset.name, "Lead");
    EXPECT_FALSE(library.takeChanged());

    calls.write.write = &failToWrite;
    // This library is not refreshed, so an entry at the end could only come from a failed call.
    Library full(inlinePool, calls);
    fs::path const file = folders.user / (neural + "Clean.kvmodule");
    EXPECT_EQ(full.save(folders.locations(), modulePreset("Clean"), "").error,
              "the module preset could not be written to " + file.string());
    // A move writes the renamed preset into its old file before renaming that file, so the text
    // names the path of Lead and not one for Other.
    EXPECT_EQ(full.move(folders.locations(), liveLead, "Other", std::nullopt).error,
              "the module preset could not be written to " + (folders.user / liveLead).string());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(full.entries().empty());
}

}  // namespace

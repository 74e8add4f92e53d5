/*
 * Checks how the setlists folders of the user, the packs and the factory become one sorted list,
 * and how a single path is read. Folders are taken in that order and the first file at a path
 * hides the later ones. scan builds the list from the folders alone; refresh puts the same list
 * into a Library and raises a flag when the content differs, which takeChanged reads and lowers.
 * readFile goes straight to the folders by path and returns either a setlist or a text saying why
 * not.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "SetlistLibrarySupport.h"
#include "kv/preset/LibraryFolders.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using namespace kv::test::setlists;
using Listed = std::vector<std::pair<std::string, std::string>>;

TEST(SetlistLibraryScan, ListsTheFilesDirectlyInEachSetlistsFolder) {
    Folders folders;
    writeSetlist(folders.user / "setlists/Mine.kvsetlist", "Mine");
    writeSetlist(folders.user / "setlists/alpha.kvsetlist", "alpha");
    writeSetlist(folders.pack / "setlists/Zed.kvsetlist", "Zed");
    writeSetlist(folders.factory / "setlists/Factory.kvsetlist", "Factory");
    // The user's file hides the pack's, and the pack's the factory's.
    writeSetlist(folders.user / "setlists/Both.kvsetlist", "User's Both");
    // Both is a clash between user and pack, and Shared below one between pack and factory, so the
    // two steps of the order are tested apart.
    writeSetlist(folders.pack / "setlists/Both.kvsetlist", "Pack's Both");
    writeSetlist(folders.pack / "setlists/Shared.kvsetlist", "Pack's Shared");
    writeSetlist(folders.factory / "setlists/Shared.kvsetlist", "Factory's Shared");
    // A damaged user file hides the pack's all the same.
    kv::test::writeFile(folders.user / "setlists/Damaged.kvsetlist", "not JSON");
    // A sound setlist under a path where the user's file can't be read. It must not show up in its
    // place, or the user would see another setlist under a familiar path.
    writeSetlist(folders.pack / "setlists/Damaged.kvsetlist", "Pack's Damaged");
    // Left out: a subfolder, hidden names, the extension in capitals, no name before the
    // extension, a refused document, a name that is not UTF-8, a folder with the ending.
    writeSetlist(folders.user / "setlists/Live/Gig.kvsetlist", "Live");
    writeSetlist(folders.user / "setlists/.hidden.kvsetlist", "Hidden");
    writeSetlist(folders.user / "setlists/.kvsetlist", "Bare");
    writeSetlist(folders.user / "setlists/Gig.KVSETLIST", "Capitals");
    kv::test::writeFile(folders.user / "setlists/Newer.kvsetlist", R"({"format": 2, "steps": []})");
    // The byte 0xff never occurs in UTF-8, so this name could not be written out as JSON text.
    writeSetlist(folders.user / "setlists/\xff.kvsetlist", "Not UTF-8");
    fs::create_directories(folders.user / "setlists/Folder.kvsetlist");
    // The right ending in the wrong folder: only setlists/ is looked through.
    writeSetlist(folders.user / "presets/Elsewhere.kvsetlist", "Elsewhere");

    kv::WorkerPool pool(0);
    kv::setlist::Library library(pool);
    // Building the library reads no folder into the list; the first refresh does.
    EXPECT_TRUE(library.entries().empty());
    library.refresh(folders.locations());
    std::vector<kv::setlist::Entry> const entries = library.entries();
    // Sorted by the bytes of the path, not by source or by alphabet: 'Z' is 0x5a and 'a' is 0x61,
    // so Zed comes before alpha.
    EXPECT_EQ(listed(entries), (Listed{{"setlists/Both.kvsetlist", "user"},
                                       {"setlists/Factory.kvsetlist", "factory"},
                                       {"setlists/Mine.kvsetlist", "user"},
                                       {"setlists/Shared.kvsetlist", "pack"},
                                       {"setlists/Zed.kvsetlist", "pack"},
                                       {"setlists/alpha.kvsetlist", "user"}}));
    // The indexes follow the sorted list above: 0 is Both, 2 is Mine and 3 is Shared. The names
    // show that the content comes from the same folder as the source.
    EXPECT_EQ(entries[0].setlist.name, "User's Both");
    EXPECT_EQ(entries[3].setlist.name, "Pack's Shared");
    // The fallback of -1 gives a failed time lookup a number to compare, so no empty optional is
    // dereferenced.
    EXPECT_EQ(entries[2].modified,
              kv::preset::modifiedSeconds(folders.user / "setlists/Mine.kvsetlist").value_or(-1));
    EXPECT_TRUE(library.takeChanged());
    // Reading the flag lowers it, so one change is reported once.
    EXPECT_FALSE(library.takeChanged());
    // A plain scan gives the same entries as the library, times included.
    EXPECT_EQ(kv::setlist::scan(folders.locations()), entries);

    // Without a user library the packs and the factory are still listed.
    kv::AssetLocations noUser = folders.locations();
    noUser.userLibrary.clear();
    // With the user's files out of the picture, the pack's Both and Damaged are no longer hidden
    // and take their places. Mine and alpha are gone.
    EXPECT_EQ(listed(kv::setlist::scan(noUser)), (Listed{{"setlists/Both.kvsetlist", "pack"},
                                                         {"setlists/Damaged.kvsetlist", "pack"},
                                                         {"setlists/Factory.kvsetlist", "factory"},
                                                         {"setlists/Shared.kvsetlist", "pack"},
                                                         {"setlists/Zed.kvsetlist", "pack"}}));
}

TEST(SetlistLibraryScan, ReadsFilesOfUpToOneMebibyte) {
    Folders folders;
    std::string text = kv::setlist::toJson(setlistNamed("Large")).dump();
    // JSON allows spaces after the document, so padding changes the size and nothing else. 1048576
    // is 1024 * 1024, exactly the limit.
    text.resize(1048576, ' ');
    kv::test::writeFile(folders.user / "setlists/Large.kvsetlist", text);
    // One byte past the limit; the content is still a valid setlist, so only its size can keep it
    // out.
    text.push_back(' ');
    kv::test::writeFile(folders.user / "setlists/Larger.kvsetlist", text);
    EXPECT_EQ(listed(kv::setlist::scan(folders.locations())), (Listed{{"setlists/Large.kvsetlist", "user"}}));
}

TEST(SetlistLibraryScan, ListsAtMostAThousand) {
    Folders folders;
    // The files share one text because entries are told apart by path, not by the setlist's name.
    std::string const text = kv::setlist::toJson(setlistNamed("Many")).dump();
    for (int i = 0; i < 700; ++i) {
        kv::test::writeFile(folders.user / "setlists" / ("U" + std::to_string(i) + ".kvsetlist"), text);
        // 700 user files and 500 pack files make 1200, which is 200 more than the list takes.
        if (i < 500)
            kv::test::writeFile(folders.pack / "setlists" / ("P" + std::to_string(i) + ".kvsetlist"), text);
    }
    std::vector<kv::setlist::Entry> const entries = kv::setlist::scan(folders.locations());
    // Stops here on a wrong size, as the checks below rest on a full list.
    ASSERT_EQ(entries.size(), 1000u);
    // The limit is applied folder by folder and the result sorted afterwards. Sorting all 1200
    // paths first and cutting then would keep the pack's 500 P files and only 500 of the user's.
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](auto const& a, auto const& b) { return a.path < b.path; }));
    // The user's 700 come first; 300 of the pack's fill the list.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto const& e) { return e.source == "user"; }),
              700);
}

TEST(SetlistLibraryScan, ATouchedFileIsNoChange) {
    Folders folders;
    fs::path const file = folders.user / "setlists/Gig.kvsetlist";
    writeSetlist(file, "Gig", 2);
    kv::WorkerPool pool(0);
    kv::setlist::Library library(pool);
    library.refresh(folders.locations());
    // Also lowers the flag raised by the first refresh, so the next check sees the second one
    // alone.
    ASSERT_TRUE(library.takeChanged());

    // A whole hour is far more than the resolution of file times, so the new time surely differs
    // from the old.
    auto const touched = fs::last_write_time(file) + std::chrono::hours(1);
    fs::last_write_time(file, touched);
    library.refresh(folders.locations());
    // Only the time differs, and time alone does not count as a change. The entry still has to
    // take it over, as checked below.
    EXPECT_FALSE(library.takeChanged());
    ASSERT_EQ(library.entries().size(), 1u);
    EXPECT_EQ(library.entries()[0].modified,
              kv::preset::modifiedSeconds(file).value_or(-1));  // the new time is kept

    // A step that changed is a change, whatever the time.
    writeSetlist(file, "Gig", 3);
    // Puts back the time the library already knows, which the write had moved. The content is then
    // the only difference, so a refresh that trusted the time would miss it.
    fs::last_write_time(file, touched);
    library.refresh(folders.locations());
    EXPECT_TRUE(library.takeChanged());
    EXPECT_EQ(library.entries()[0].setlist.steps.size(), 3u);
}

TEST(SetlistLibraryReadFile, ReadsTheFirstFileOnly) {
    Folders folders;
    writeSetlist(folders.user / "setlists/Gig.kvsetlist", "User's Gig");
    // The user's Gig hides this one, while Encore exists only here, so finding it means going on
    // past the folders that lack it.
    writeSetlist(folders.factory / "setlists/Gig.kvsetlist", "Factory's Gig");
    writeSetlist(folders.factory / "setlists/Encore.kvsetlist", "Encore");
    // Three ways to be unreadable, each with its own message: valid JSON of the wrong kind, text
    // that is no JSON at all, and a setlist whose only step has no preset.
    kv::test::writeFile(folders.user / "setlists/List.kvsetlist", "[]");
    kv::test::writeFile(folders.user / "setlists/Text.kvsetlist", "setlist");
    kv::test::writeFile(folders.user / "setlists/Steps.kvsetlist", R"({"format": 1, "steps": [{}]})");
    std::string large = kv::setlist::toJson(setlistNamed("Large")).dump();
    // One byte over the mebibyte that scan accepts, so both ways of reading share the limit. The
    // message is the same as for text that is no JSON.
    large.resize(1048577, ' ');
    kv::test::writeFile(folders.user / "setlists/Large.kvsetlist", large);
    writeSetlist(folders.outside / "Secret.kvsetlist", "Secret");
    // A link from inside the setlists folder to a file outside the library. It is treated as if
    // nothing were there, so the error does not tell that the target exists.
    fs::create_symlink(folders.outside / "Secret.kvsetlist", folders.user / "setlists/Out.kvsetlist");
    writeSetlist(folders.user / "setlists/Live/Gig.kvsetlist", "Live");
    struct Case {
        char const* path;
        char const* name;  ///< the setlist read, or null
        char const* error;
    };
    // Two kinds of failure: a file that was found but refused says that it can't be opened and
    // why, while a path outside the allowed shape, an absent file or the link out says that there
    // is no such setlist. The last three paths fail by their shape, even where a file lies there.
    Case const cases[] = {
        {"setlists/Gig.kvsetlist", "User's Gig", ""},
        {"setlists/Encore.kvsetlist", "Encore", ""},
        {"setlists/List.kvsetlist", nullptr,
         "'setlists/List.kvsetlist' can't be opened: a setlist is a JSON object"},
        {"setlists/Text.kvsetlist", nullptr,
         "'setlists/Text.kvsetlist' can't be opened: it is not a setlist file"},
        {"setlists/Large.kvsetlist", nullptr,
         "'setlists/Large.kvsetlist' can't be opened: it is not a setlist file"},
        {"setlists/Steps.kvsetlist", nullptr,
         "'setlists/Steps.kvsetlist' can't be opened: step 1: 'preset' names a preset in the library "
         "(presets/\u2026.kvpreset)"},
        {"setlists/None.kvsetlist", nullptr, "there is no setlist 'setlists/None.kvsetlist'"},
        {"setlists/Out.kvsetlist", nullptr, "there is no setlist 'setlists/Out.kvsetlist'"},
        {"setlists/Live/Gig.kvsetlist", nullptr, "there is no setlist 'setlists/Live/Gig.kvsetlist'"},
        {"setlists/../setlists/Gig.kvsetlist", nullptr,
         "there is no setlist 'setlists/../setlists/Gig.kvsetlist'"},
        {"presets/Gig.kvpreset", nullptr, "there is no setlist 'presets/Gig.kvpreset'"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        // Works from the folders alone; no Library is built or refreshed in this test.
        kv::setlist::ReadResult const read = kv::setlist::readFile(folders.locations(), c.path);
        EXPECT_EQ(read.error, c.error);
        // Success and a setlist have to go together. It stops here on a mismatch, before the
        // optional is dereferenced.
        ASSERT_EQ(read.setlist.has_value(), c.name != nullptr);
        if (c.name != nullptr) {
            EXPECT_EQ(read.setlist->name, c.name);
        }
    }
}

TEST(SetlistLibraryJson, AnEntryListsItsPathSourceTimeAndSetlist) {
    kv::setlist::Entry const entry{"setlists/Gig.kvsetlist", "pack", setlistNamed("Gig", 2), 1700000000};
    // The time is a plain number, and the setlist is nested in the same form that a file holds,
    // with its own 'format'.
    EXPECT_EQ(kv::setlist::toJson(entry), (json{{"path", "setlists/Gig.kvsetlist"},
                                                {"source", "pack"},
                                                {"modified", 1700000000},
                                                {"setlist", kv::setlist::toJson(setlistNamed("Gig", 2))}}));
}

}  // namespace

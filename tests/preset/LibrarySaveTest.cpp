/*
 * Checks what saving, removing and opening presets does to files in a temporary folder, and how
 * the library's listing keeps step with the disk. Each test builds its own folders, puts files in
 * the user, pack and factory places, then calls a Library or the free function readFile and
 * compares paths, error texts and contents. An empty error text, or no error for a removal, means
 * success. The table cases of the save and remove tests share one library, so a case meets what
 * earlier ones left on disk. takeChanged reports and clears, so it is drained before a case relies
 * on it.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "LibraryTestSupport.h"
#include "kv/preset/Library.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using namespace kv::test::library;

/// User, pack and factory presets that the save, remove and read cases meet.
struct Stocked : Folders {
    // presets/Both.kvpreset exists twice on purpose: the user's copy is not JSON and the pack's is
    // sound. So the tests can tell whether a damaged user file still hides the pack's one, and
    // whether the pack's one comes back after a removal. Clean and Factory have no user copy and
    // stand for presets that can't be changed.
    Stocked() {
        writePreset(pack / "presets/Clean.kvpreset", "Clean");
        writePreset(pack / "presets/Both.kvpreset", "Pack's Both");
        kv::test::writeFile(user / "presets/Both.kvpreset", "not JSON");
        writePreset(user / "presets/Mine.kvpreset", "Mine");
        writePreset(factory / "presets/Factory.kvpreset", "Factory");
    }
};

TEST(PresetLibrarySave, NamesAndRefusals) {
    Stocked folders;
    kv::WorkerPool pool(0);
    kv::preset::Library library(pool);
    struct Case {
        char const* what;
        json preset;
        // Subfolder below presets for a new file; not used when replace names a path.
        char const* folder;
        // Library path to write over; empty lets save pick a free name from the preset's own name.
        char const* replace;
        char const* path;  ///< saved under, or empty
        char const* error;
        bool noUserLibrary = false;
    };
    std::string const tooLong(90, 'x');
    // Order counts here. The pack owns Clean.kvpreset, so the first save becomes Clean (2); that
    // file exists when the second case runs, which becomes Clean (3). A replace path is used as
    // given, without numbering, which is how the damaged Both.kvpreset gets written over. A path
    // that only the pack or factory holds is refused.
    Case const cases[] = {
        {"a pack holds the name", presetDocument("Clean"), "", "", "presets/Clean (2).kvpreset", ""},
        {"and again", presetDocument("Clean"), "", "", "presets/Clean (3).kvpreset", ""},
        {"in a folder", presetDocument("Lead"), "Live/Blues", "", "presets/Live/Blues/Lead.kvpreset", ""},
        {"unnamed", presetDocument(""), "", "", "presets/Untitled.kvpreset", ""},
        {"a name made safe", presetDocument("AC/DC: Back"), "", "", "presets/AC-DC- Back.kvpreset", ""},
        {"over the user's own file", presetDocument("Both"), "ignored/folder", "presets/Both.kvpreset",
         "presets/Both.kvpreset", ""},
        {"over a path nobody has", presetDocument("Fresh"), "", "presets/New/Fresh.kvpreset",
         "presets/New/Fresh.kvpreset", ""},
        {"over a factory preset", presetDocument("F"), "", "presets/Factory.kvpreset", "",
         "'presets/Factory.kvpreset' came with Korvel or a pack and can't be changed: save a copy instead"},
        {"over a pack preset", presetDocument("C"), "", "presets/Clean.kvpreset", "",
         "'presets/Clean.kvpreset' came with Korvel or a pack and can't be changed: save a copy instead"},
        {"over a path that climbs", presetDocument("X"), "", "presets/../x.kvpreset", "",
         "can't save over 'presets/../x.kvpreset'"},
        {"over a path outside presets", presetDocument("X"), "", "other/x.kvpreset", "",
         "can't save over 'other/x.kvpreset'"},
        {"not a preset, before the folder", json::array(), "/bad", "", "", "that is not a preset"},
        {"a kind that is no kind", {{"format", 1}, {"kind", "bank"}, {"rig", json::object()}}, "", "", "",
         "that is not a preset"},
        {"a rooted folder", presetDocument("X"), "/Live", "", "", "'/Live' can't be a folder for presets"},
        {"a hidden folder", presetDocument("X"), ".hidden", "", "", "'.hidden' can't be a folder for presets"},
        {"no user library", presetDocument("X"), "", "", "", "there is no user library to save presets in", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so clearing the user folder for one case does not reach the
        // rest.
        kv::AssetLocations locations = folders.locations();
        if (c.noUserLibrary) locations.userLibrary.clear();
        (void)library.takeChanged();
        kv::preset::SaveResult const result = library.save(locations, c.preset, c.folder, c.replace);
        EXPECT_EQ(result.path, c.path);
        EXPECT_EQ(result.error, c.error);
        // The flag was drained just before the save, so it speaks for this case alone: raised by a
        // save that worked, still down after a refusal.
        EXPECT_EQ(library.takeChanged(), result.error.empty());
        if (!result.error.empty()) continue;
        // No refresh is called: save itself has to put the new file into the listing.
        std::vector<kv::preset::Entry> const entries = library.entries();
        auto const entry = std::find_if(entries.begin(), entries.end(),
                                        [&](kv::preset::Entry const& e) { return e.path == result.path; });
        // Fatal, because the iterator is read below and must not be end().
        ASSERT_NE(entry, entries.end());
        EXPECT_EQ(entry->source, "user");
        // The listed name is the document's own, not the file's: 'AC/DC: Back' keeps its slash and
        // colon although the file is AC-DC- Back.kvpreset, and the unnamed preset keeps an empty
        // name beside Untitled.kvpreset.
        EXPECT_EQ(entry->meta.name, c.preset["meta"]["name"]);
        EXPECT_EQ(entry->size, fs::file_size(folders.user / result.path));
        EXPECT_EQ(json::parse(kv::test::readText(folders.user / result.path)), c.preset);
    }
    // The folder passed along with a replace path must not even be created.
    EXPECT_FALSE(fs::exists(folders.user / "presets/ignored"));
    // The index follows every save.
    EXPECT_EQ(kv::preset::readIndex(kv::test::readText(kv::preset::indexFile(folders.locations()))),
              library.entries());
}

TEST(PresetLibrarySave, WritesIndentedUtf8) {
    Folders folders;
    kv::WorkerPool pool(0);
    kv::preset::Library library(pool);
    json const preset = presetDocument("Caf\xc3\xa9");
    kv::preset::SaveResult const result = library.save(folders.locations(), preset, "", "");
    // The bytes c3 a9 are one UTF-8 letter and have to reach the file name unchanged. Fatal,
    // because the path is used to read the file next.
    ASSERT_EQ(result.path, "presets/Caf\xc3\xa9.kvpreset");
    EXPECT_EQ(kv::test::readText(folders.user / result.path), preset.dump(2));
    // Spells out the two-space indent, which the comparison above only covers through dump(2)
    // itself.
    EXPECT_NE(kv::test::readText(folders.user / result.path).find("\n  \"kind\": \"rig\""), std::string::npos);
}

// Take.kvpreset in the pack and Take (2) to Take (99) in the factory content make 99 taken names,
// so save has no number left to try. The files are empty, which shows that a name counts as taken
// even if its file holds no preset.
TEST(PresetLibrarySave, GivesUpAfterNinetyNineNames) {
    Folders folders;
    kv::test::writeFile(folders.pack / "presets/Take.kvpreset", "");
    for (int n = 2; n <= 99; ++n)
        kv::test::writeFile(folders.factory / "presets" / ("Take (" + std::to_string(n) + ").kvpreset"), "");
    kv::WorkerPool pool(0);
    kv::preset::Library library(pool);
    EXPECT_EQ(library.save(folders.locations(), presetDocument("Take"), "", "").error,
              "there are too many presets called 'Take' already");
}

// Takes the place of the deletion call in a Library, with the shape of std::filesystem::remove
// given an error_code: false plus a set error means nothing was deleted. It touches no file, so
// the preset must still be there afterwards.
bool failToRemove(fs::path const&, std::error_code& error) {
    error = std::make_error_code(std::errc::io_error);
    return false;
}

TEST(PresetLibraryRemove, RemovesOnlyUserPresets) {
    Stocked folders;
    kv::WorkerPool pool(0);
    kv::preset::Library library(pool);
    // Fills the listing first. Any change this reports is drained, so that the first refused case
    // can expect false.
    library.refresh(folders.locations());
    (void)library.takeChanged();
    struct Case {
        char const* what;
        char const* path;
        // What remove returns: no value after a deletion, otherwise the reason.
        std::optional<std::string> error;
    };
    // The refusals come first and the two deletions last, since those take files away. A path that
    // climbs or lies outside presets gets the same answer as a missing preset.
    Case const cases[] = {
        {"a factory preset", "presets/Factory.kvpreset", "presets that came with Korvel or a pack can't be removed"},
        {"a pack preset", "presets/Clean.kvpreset", "presets that came with Korvel or a pack can't be removed"},
        {"nothing there", "presets/none.kvpreset", "there is no preset 'presets/none.kvpreset'"},
        {"no preset path", "setlists/a.kvsetlist", "there is no preset 'setlists/a.kvsetlist'"},
        {"a climbing path", "presets/../Mine.kvpreset", "there is no preset 'presets/../Mine.kvpreset'"},
        {"the user's preset", "presets/Mine.kvpreset", std::nullopt},
        {"the user's copy hiding a pack's", "presets/Both.kvpreset", std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<kv::preset::Entry> const before = library.entries();
        EXPECT_EQ(library.remove(folders.locations(), c.path), c.error);
        EXPECT_EQ(library.takeChanged(), !c.error);
        if (c.error) {
            EXPECT_EQ(library.entries(), before);
            continue;
        }
        EXPECT_FALSE(fs::exists(folders.user / c.path));
        // The path alone may still be listed: after Both.kvpreset goes, the pack's file has the
        // same path. So only an entry with both this path and the source user is wrong.
        for (kv::preset::Entry const& entry : library.entries())
            EXPECT_FALSE(entry.path == c.path && entry.source == "user");
    }
    // The pack's copy shows once the user's damaged one is gone.
    std::vector<kv::preset::Entry> const entries = library.entries();
    // No refresh ran since the deletion, so this entry can only be there if remove updated the
    // listing.
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](kv::preset::Entry const& e) {
        return e.path == "presets/Both.kvpreset" && e.source == "pack";
    }));
}

TEST(PresetLibraryRemove, AFailedDeletionSaysWhyAndChangesNothing) {
    Stocked folders;
    kv::WorkerPool pool(0);
    kv::preset::Library library(pool, &failToRemove);
    library.refresh(folders.locations());
    (void)library.takeChanged();
    std::vector<kv::preset::Entry> const before = library.entries();
    std::optional<std::string> const error = library.remove(folders.locations(), "presets/Mine.kvpreset");
    ASSERT_TRUE(error);
    // The system's wording differs between platforms, so only the fixed start and some text after
    // it are checked.
    EXPECT_TRUE(error->starts_with("the preset could not be removed: ")) << *error;
    EXPECT_GT(error->size(), std::string("the preset could not be removed: ").size());
    EXPECT_TRUE(fs::exists(folders.user / "presets/Mine.kvpreset"));
    // The listing must not run ahead of the disk: the file is still there, so its entry stays.
    EXPECT_EQ(library.entries(), before);
    EXPECT_FALSE(library.takeChanged());
}

TEST(PresetLibraryReadFile, ReadsTheFirstFileOnly) {
    Stocked folders;
    kv::test::writeFile(folders.outside / "Secret.kvpreset", presetDocument("Secret").dump());
    // The link's own path looks like any user preset; only the place it leads to is outside the
    // library. It is answered like a missing file.
    fs::create_symlink(folders.outside / "Secret.kvpreset", folders.user / "presets/Out.kvpreset");
    std::string big = presetDocument("Big").dump();
    // 16777217 is 16 × 1024 × 1024 + 1, one byte over the limit. JSON allows blanks at the end, so
    // size is the only thing wrong with this file.
    big.resize(16777217, ' ');
    kv::test::writeFile(folders.user / "presets/Big.kvpreset", big);
    struct Case {
        char const* what;
        char const* path;
        char const* name;  ///< the preset read, or null
        char const* error;
    };
    Case const cases[] = {
        {"from the pack", "presets/Clean.kvpreset", "Clean", ""},
        {"the user's damaged copy, not the pack's", "presets/Both.kvpreset", nullptr,
         "'presets/Both.kvpreset' can't be opened: the file is not JSON"},
        {"too large", "presets/Big.kvpreset", nullptr,
         "'presets/Big.kvpreset' can't be opened: the file is too large to be a preset"},
        {"nothing there", "presets/none.kvpreset", nullptr, "there is no preset 'presets/none.kvpreset'"},
        {"pack-qualified", "@pack/presets/Clean.kvpreset", nullptr,
         "there is no preset '@pack/presets/Clean.kvpreset'"},
        {"a link out of the library", "presets/Out.kvpreset", nullptr, "there is no preset 'presets/Out.kvpreset'"},
        {"a climbing path", "presets/../../outside/Secret.kvpreset", nullptr,
         "there is no preset 'presets/../../outside/Secret.kvpreset'"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Reads from the folders, with no Library and no earlier refresh. For Both.kvpreset the
        // error is about the user's file: a bad first match ends the search and the pack's copy is
        // not tried.
        kv::preset::LoadedFile const loaded = kv::preset::readFile(folders.locations(), c.path);
        EXPECT_EQ(loaded.error, c.error);
        // Fatal, because the document is dereferenced below when a name is expected.
        ASSERT_EQ(loaded.document.has_value(), c.name != nullptr);
        if (c.name != nullptr) {
            EXPECT_EQ((*loaded.document)["meta"]["name"], c.name);
        }
    }
}

}  // namespace

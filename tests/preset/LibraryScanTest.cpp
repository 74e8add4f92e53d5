/*
 * Pins down which files count as presets when the library folders are scanned, and what is read
 * from them. Tests lay out files below a temporary folder, call scan with a list of earlier
 * entries (mostly empty, so files have to be opened) and compare the entries it gives back. The
 * user's folder goes before packs and packs before factory content, and a path is listed once,
 * from the first place that has it. The last two tests cover helpers: the folder walk with its
 * depth limit and the UTF-8 check.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "LibraryTestSupport.h"
#include "kv/preset/Library.h"
#include "kv/preset/LibraryFolders.h"

namespace {

namespace fs = std::filesystem;
using kv::preset::Entry;
using namespace kv::test::library;

// One thing to put on disk for a case. linkTo is looked at first, then content; with neither, a
// sound preset is written.
struct PlacedFile {
    char const* where;  ///< "user", "pack", "factory" or "outside"
    std::string relative;
    char const* content = nullptr;  ///< a preset named after the file when null
    char const* linkTo = nullptr;   ///< makes a link to this path below the temporary folder instead
};

// Any name other than the three tested ones, not just "outside", gives the outside folder.
fs::path folderOf(Folders const& folders, std::string_view where) {
    if (where == "user") return folders.user;
    if (where == "pack") return folders.pack;
    if (where == "factory") return folders.factory;
    return folders.outside;
}

void place(Folders const& folders, PlacedFile const& file) {
    fs::path const target = folderOf(folders, file.where) / file.relative;
    if (file.linkTo != nullptr) {
        // create_symlink does not make missing parent folders, so they have to exist first.
        fs::create_directories(target.parent_path());
        fs::create_symlink(folders.temp / file.linkTo, target);
    } else if (file.content != nullptr) {
        kv::test::writeFile(target, file.content);
    } else {
        // The stem becomes the preset's name: presets/Blues/Lead.kvpreset holds a preset named
        // Lead.
        writePreset(target, fs::path(file.relative).stem().string());
    }
}

TEST(PresetLibraryScan, FollowsTheListingRules) {
    struct Case {
        char const* what;
        std::vector<PlacedFile> files;
        // Path and source of each entry, in the order scan must return them.
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // The byte ff occurs in no UTF-8 text. Such a name can't be written as JSON, so the file has
    // to be left out although its contents are a good preset.
    std::string const notUtf8 = "presets/Bad\xff.kvpreset";
    // Paths sort by byte, so Zed (Z is 5a) comes before alpha (a is 61). Alias and Real lead to
    // one file, which is listed once, under Real's path.
    Case const cases[] = {
        {"hidden folder and file",
         {{"user", "presets/.trash/A.kvpreset"}, {"user", "presets/.Old.kvpreset"}, {"user", "presets/Good.kvpreset"}},
         {{"presets/Good.kvpreset", "user"}}},
        {"only the exact ending",
         {{"user", "presets/Old.KVPRESET"}, {"user", "presets/notes.json"}, {"user", "presets/x.kvpreset.bak"}},
         {}},
        {"the user hides a pack, a pack the factory",
         {{"user", "presets/Blues/Lead.kvpreset"},
          {"pack", "presets/Blues/Lead.kvpreset", "not opened"},
          {"pack", "presets/Other.kvpreset"},
          {"factory", "presets/Other.kvpreset", "not opened"},
          {"factory", "presets/Own.kvpreset"}},
         {{"presets/Blues/Lead.kvpreset", "user"}, {"presets/Other.kvpreset", "pack"}, {"presets/Own.kvpreset", "factory"}}},
        {"byte order", {{"user", "presets/alpha.kvpreset"}, {"user", "presets/Zed.kvpreset"}},
         {{"presets/Zed.kvpreset", "user"}, {"presets/alpha.kvpreset", "user"}}},
        {"a link out of the root",
         {{"outside", "Secret.kvpreset"}, {"user", "presets/Out.kvpreset", nullptr, "outside/Secret.kvpreset"}},
         {}},
        {"a link inside the root counts where it leads",
         {{"user", "presets/Real.kvpreset"}, {"user", "presets/Alias.kvpreset", nullptr, "user/presets/Real.kvpreset"}},
         {{"presets/Real.kvpreset", "user"}}},
        {"a name that is not UTF-8 beside good ones",
         {{"user", notUtf8, R"({"format": 1, "kind": "rig", "rig": {}})"}, {"user", "presets/A.kvpreset"}, {"pack", "presets/B.kvpreset"}},
         {{"presets/A.kvpreset", "user"}, {"presets/B.kvpreset", "pack"}}},
        {"files that are no presets",
         {{"user", "presets/Broken.kvpreset", "{"}, {"user", "presets/List.kvpreset", "[1]"},
          {"user", "presets/Comment.kvpreset", "// x\n{\"kind\": \"rig\", \"rig\": {}}"}},
         {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // New folders in each round, so that no files are carried over.
        Folders folders;
        for (PlacedFile const& file : c.files) place(folders, file);
        std::vector<Entry> const entries = kv::preset::scan(folders.locations(), {});
        EXPECT_EQ(listed(entries), c.expected);
        // Every listing and the index can be written as JSON.
        for (Entry const& entry : entries) EXPECT_NO_THROW((void)kv::preset::toJson(entry).dump());
        // Writing the entries as index text and reading them back must lose nothing, order
        // included.
        EXPECT_EQ(kv::preset::readIndex(kv::preset::indexText(entries)), entries);
    }
}

TEST(PresetLibraryScan, ReadsAFileOfSixteenMebibytesAndNoMore) {
    Folders folders;
    std::string text = presetDocument("Big").dump();
    // 16777216 is 16 × 1024 × 1024, the largest size still read.
    text.resize(16777216, ' ');  // trailing blanks keep it JSON
    kv::test::writeFile(folders.user / "presets/Exact.kvpreset", text);
    // One more blank tips it over. The text stays good JSON, so only its size can keep
    // Over.kvpreset out.
    text.push_back(' ');
    kv::test::writeFile(folders.user / "presets/Over.kvpreset", text);
    std::vector<Entry> const entries = kv::preset::scan(folders.locations(), {});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "presets/Exact.kvpreset");
    EXPECT_EQ(entries[0].size, 16777216u);
    EXPECT_EQ(entries[0].meta.name, "Big");
}

TEST(PresetLibraryScan, ListsAtMostFiveThousand) {
    Folders folders;
    std::string const text = presetDocument("Many").dump();
    // 4000 and 2000 files with different names give 6000 candidates, none hidden by another, so a
    // result of 5000 comes from the limit alone. Which thousand is dropped is not checked, only
    // that the rest is in path order.
    for (int i = 0; i < 4000; ++i) kv::test::writeFile(folders.user / "presets" / ("U" + std::to_string(i) + ".kvpreset"), text);
    for (int i = 0; i < 2000; ++i) kv::test::writeFile(folders.pack / "presets" / ("P" + std::to_string(i) + ".kvpreset"), text);
    std::vector<Entry> const entries = kv::preset::scan(folders.locations(), {});
    EXPECT_EQ(entries.size(), 5000u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](Entry const& a, Entry const& b) { return a.path < b.path; }));
}

TEST(PresetLibraryScan, TakesEntriesOfUnchangedFilesUnopened) {
    Folders folders;
    fs::path const file = folders.user / "presets/Tone.kvpreset";
    writePreset(file, "Tone");
    std::vector<Entry> const first = kv::preset::scan(folders.locations(), {});
    ASSERT_EQ(first.size(), 1u);

    // New contents of the same size and time: the old summary stands.
    fs::file_time_type const time = fs::last_write_time(file);
    writePreset(file, "Tune");
    fs::last_write_time(file, time);
    // Tone can only come from the entries in first, as the file itself now says Tune.
    EXPECT_EQ(kv::preset::scan(folders.locations(), first)[0].meta.name, "Tone");
    // Without a previous entry (or with another time) the file is read.
    EXPECT_EQ(kv::preset::scan(folders.locations(), {})[0].meta.name, "Tune");
    // The size is still the same, so a different time alone is enough to make scan open the file
    // again.
    fs::last_write_time(file, time + std::chrono::seconds(1));
    EXPECT_EQ(kv::preset::scan(folders.locations(), first)[0].meta.name, "Tune");
}

TEST(PresetLibraryScan, ModifiedIsUnixSeconds) {
    Folders folders;
    fs::path const file = folders.user / "presets/Time.kvpreset";
    writePreset(file, "Time");
    struct Case {
        timespec time;
        std::int64_t seconds;
    };
    // Fractions are cut toward zero: 1700000000.999999999 gives 1700000000, and -2 seconds plus
    // half a second, which is -1.5, gives -1 where rounding down would give -2.
    Case const cases[] = {{{1700000000, 999999999}, 1700000000}, {{0, 0}, 0}, {{-2, 500000000}, -1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.seconds);
        // utimensat takes the access time first and the modification time second; both are set
        // alike.
        timespec const times[2] = {c.time, c.time};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The time is read back first, since a file system may be unable to hold times such as
        // those before 1970. The test is then skipped, not failed.
        if (info.st_mtim.tv_sec != c.time.tv_sec) GTEST_SKIP() << "this file system does not keep such times";
        std::vector<Entry> const entries = kv::preset::scan(folders.locations(), {});
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].modified, c.seconds);
    }
}

TEST(PresetLibraryFolders, WalksOnlyToTheGivenDepth) {
    Folders folders;
    for (char const* relative : {"a.x", "one/b.x", "one/two/c.x", ".hidden/d.x"})
        kv::test::writeFile(folders.user / relative, "x");
    struct Case {
        std::uint32_t depth;
        std::vector<std::string> found;
    };
    // Depth counts folders below the start: 0 takes only files directly in it, 1 also those in
    // one/, and UINT32_MAX reaches all levels here. .hidden/d.x is missing at each depth, so the
    // walk itself passes over hidden folders.
    Case const cases[] = {{0, {"a.x"}}, {1, {"a.x", "one/b.x"}}, {UINT32_MAX, {"a.x", "one/b.x", "one/two/c.x"}}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.depth);
        std::vector<std::string> found;
        kv::preset::walkLibraryFolder(folders.user, c.depth, [&found](kv::preset::WalkedFile const& file) {
            // walked holds the path relative to the start folder, such as one/b.x.
            found.emplace_back(file.walked);
            return true;
        });
        // Sorted so the check does not hang on the order in which the walk meets files.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.found);
    }
}

TEST(PresetLibraryFolders, TellsUtf8FromOtherBytes) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Two of the refused texts are cut short: c3 announces two bytes and e2 three, but each string
    // ends one byte early.
    Case const cases[] = {
        {"plain", true},          {"Caf\xc3\xa9", true},    {"\xf0\x9f\x8e\xb8", true},
        {"\xff", false},          {"\xc3", false},          {"\xc0\xaf", false},  // overlong "/"
        {"\xed\xa0\x80", false},  // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xe2\x82", false},
    };
    for (Case const& c : cases) EXPECT_EQ(kv::preset::isValidUtf8(c.text), c.valid) << c.text;
}

}  // namespace

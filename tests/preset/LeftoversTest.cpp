#include "kv/preset/Leftovers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a killed save or install leaves, beside what a user keeps, each written a given
// time ago: only leftovers older than a day go.
TEST(Leftovers, OnlyLeftoversOlderThanADayAreRemoved) {
    kv::test::TempFolder root;
    fs::path const packs = root / "Packs";
    struct Entry {
        char const* path;
        bool folder;
        std::chrono::hours age;
        bool stays;
    } const entries[] = {
        {"Library/presets/.Lead.kvpreset.41-0.part", false, 25h, false},
        {"Autosave/.session.json.7-3.part", false, 48h, false},
        {".Settings.json.9-1.part", false, 30h, false},
        {"Library/presets/.Clean.kvpreset.41-1.part", false, 1h, true},  // a save running now
        {"Library/irs/Room.part", false, 48h, true},                     // a user's file, not hidden
        {"Library/irs/.part", false, 48h, true},                         // no name before it
        {"Library/irs/Room.wav.partial", false, 72h, false},             // an import cut short
        {"Library/irs/Hall.wav.partial", false, 1h, true},               // an import running now
        {"Library/irs/.partial", false, 72h, true},                      // no name before it
        {"Packs/.installing-123-0", true, 25h, false},
        {"Packs/.installing-124-1", true, 2h, true},  // an install running now
        {"Packs/.replaced-123-0", true, 72h, false},  // the old copy of an install cut short
        {"Packs/.replaced-124-1", true, 2h, true},
        {"Packs/installing-9", true, 48h, true},
        {"Packs/amps/irs/Take.wav.partial", false, 72h, true},  // a pack's own file
        {"Packs/.scan.json.7-1.part", false, 30h, false},
        {"Packs/amps", true, 48h, true},
    };
    auto const now = fs::file_time_type::clock::now();
    for (Entry const& entry : entries) {
        fs::path const path = root / entry.path;
        if (entry.folder) {
            kv::test::writeFile(path / "pack.json", "{}");
            fs::last_write_time(path / "pack.json", now - entry.age);
        } else {
            kv::test::writeFile(path, "x");
        }
        fs::last_write_time(path, now - entry.age);
    }
    kv::preset::LeftoversRemoved const removed = kv::preset::removeLeftovers(root.path(), packs);
    for (Entry const& entry : entries)
        EXPECT_EQ(fs::exists(root / entry.path), entry.stays) << entry.path;
    EXPECT_EQ(removed.files, 5u);
    EXPECT_EQ(removed.folders, 2u);
}

// An update's install script killed hard leaves its work folder in the temporary folder.
TEST(Leftovers, OnlyUpdateWorkFoldersOlderThanADayAreRemoved) {
    kv::test::TempFolder temporary;
    struct Entry {
        char const* name;
        std::chrono::hours age;
        bool stays;
    } const entries[] = {
        {"korvel-update.a1B2c3", 72h, false},
        {"korvel-update.x9Y8z7", 2h, true},  // an update running now
        {"korvel-other.a1B2c3", 72h, true},
        {"tmp.a1B2c3", 72h, true},
    };
    auto const now = fs::file_time_type::clock::now();
    for (Entry const& entry : entries) {
        kv::test::writeFile(temporary / entry.name / "update.zip", "x");
        fs::last_write_time(temporary / entry.name, now - entry.age);
    }
    fs::create_directory_symlink(temporary / "tmp.a1B2c3", temporary / "korvel-update.link");
    EXPECT_EQ(kv::preset::removeUpdateLeftovers(temporary.path()).folders, 1u);
    for (Entry const& entry : entries)
        EXPECT_EQ(fs::exists(temporary / entry.name), entry.stays) << entry.name;
    EXPECT_TRUE(fs::exists(temporary / "tmp.a1B2c3/update.zip"));
}

TEST(Leftovers, MissingFoldersRemoveNothing) {
    kv::test::TempFolder root;
    kv::preset::LeftoversRemoved const removed = kv::preset::removeLeftovers(root / "none", {});
    EXPECT_EQ(removed.files + removed.folders, 0u);
    EXPECT_EQ(kv::preset::removeUpdateLeftovers(root / "none").folders, 0u);
}

}  // namespace

/*
 * Checks the preset library's index: which texts readIndex accepts, the exact text indexText
 * writes, and how a refresh uses the index before it scans. The reading cases alter one known good
 * element or the object around it, and the refresh cases work on real files in temporary folders.
 * A pool of no threads finishes a refresh before it returns; a pool of one thread with gates stops
 * between the two stages, so the list can be inspected after the index is shown and before the
 * scan runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LibraryTestSupport.h"
#include "kv/preset/Library.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using kv::preset::Entry;
using namespace kv::test::library;

// A valid element except for the 3 among its modules, which the reader must skip without dropping
// the element.
json indexElement(std::string const& path) {
    return {{"path", path},
            {"source", "user"},
            {"kind", "rig"},
            {"meta", {{"name", "N"}}},
            {"modules", json::array({"core.amp.neural", 3})},
            {"modified", 1700000000},
            {"size", 120}};
}

// Version 1 and engine "1.0.0" are the pair the reader accepts here; a test for a foreign index
// changes one of them.
json indexOf(json entries) {
    return {{"version", 1}, {"engine", "1.0.0"}, {"entries", std::move(entries)}};
}

TEST(PresetLibraryIndex, TrustsOnlyItsOwnIndexAndDropsBadElements) {
    // Both helpers alter the element for B, while the good one is A, so the paths that come back
    // tell which of the two was kept.
    auto withMember = [](char const* key, json value) {
        json element = indexElement("presets/B.kvpreset");
        element[key] = std::move(value);
        return element;
    };
    auto without = [](char const* key) {
        json element = indexElement("presets/B.kvpreset");
        element.erase(key);
        return element;
    };
    json const good = indexElement("presets/A.kvpreset");
    struct Case {
        char const* what;
        std::string text;
        std::optional<std::vector<std::string>> paths;  ///< none: the index is ignored
    };
    // Two kinds of refusal: a wrong version or engine, or text that is no JSON object, rejects the
    // whole index and gives no value. A bad element is dropped alone and its neighbours stay.
    // Entries that are not a list give an empty list, which still counts as a value.
    Case const cases[] = {
        {"a good index", indexOf(json::array({good, indexElement("presets/B.kvpreset")})).dump(),
         {{"presets/A.kvpreset", "presets/B.kvpreset"}}},
        {"another engine", json{{"version", 1}, {"engine", "0.9.0"}, {"entries", json::array({good})}}.dump(), {}},
        {"version 2", json{{"version", 2}, {"engine", "1.0.0"}, {"entries", json::array({good})}}.dump(), {}},
        {"version as text", json{{"version", "1"}, {"engine", "1.0.0"}, {"entries", json::array({good})}}.dump(), {}},
        {"no engine", json{{"version", 1}, {"entries", json::array({good})}}.dump(), {}},
        {"not JSON", "{\"version\": 1,", {}},
        {"not an object", "[]", {}},
        {"entries not a list", json{{"version", 1}, {"engine", "1.0.0"}, {"entries", {{"a", 1}}}}.dump(),
         {std::vector<std::string>{}}},
        {"an element without size", indexOf(json::array({good, without("size")})).dump(), {{"presets/A.kvpreset"}}},
        {"kind bank", indexOf(json::array({withMember("kind", "bank"), good})).dump(), {{"presets/A.kvpreset"}}},
        {"a negative size", indexOf(json::array({good, withMember("size", -1)})).dump(), {{"presets/A.kvpreset"}}},
        {"a size that is not whole", indexOf(json::array({good, withMember("size", 1.5)})).dump(),
         {{"presets/A.kvpreset"}}},
        {"a time past 64 bits", indexOf(json::array({good, withMember("modified", 18446744073709551615ull)})).dump(),
         {{"presets/A.kvpreset"}}},
        {"a time as text", indexOf(json::array({good, withMember("modified", "now")})).dump(), {{"presets/A.kvpreset"}}},
        {"no time counts as 0", indexOf(json::array({without("modified")})).dump(), {{"presets/B.kvpreset"}}},
        {"a path that is no text", indexOf(json::array({withMember("path", 7), good})).dump(), {{"presets/A.kvpreset"}}},
        {"no source", indexOf(json::array({without("source"), good})).dump(), {{"presets/A.kvpreset"}}},
        {"an element that is no object", indexOf(json::array({1, good})).dump(), {{"presets/A.kvpreset"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::vector<Entry>> const entries = kv::preset::readIndex(c.text);
        // Whether there is a value is compared first, so an ignored index can't pass for an empty
        // one. After this, c.paths holds a value whenever entries does, and the loop may
        // dereference both.
        ASSERT_EQ(entries.has_value(), c.paths.has_value());
        if (!entries) continue;
        std::vector<std::string> paths;
        for (Entry const& entry : *entries) paths.push_back(entry.path);
        EXPECT_EQ(paths, *c.paths);
    }

    // The members of a good element, modules that are not texts skipped.
    std::optional<std::vector<Entry>> const read = kv::preset::readIndex(indexOf(json::array({good})).dump());
    // Stops the test here if nothing was read, since front() on an empty list is undefined.
    ASSERT_TRUE(read && read->size() == 1);
    Entry const& entry = read->front();
    EXPECT_EQ(entry.meta.name, "N");
    EXPECT_EQ(entry.modules, std::vector<std::string>{"core.amp.neural"});
    EXPECT_EQ(entry.modified, 1700000000);
    EXPECT_EQ(entry.size, 120u);
    EXPECT_EQ(kv::preset::readIndex(indexOf(json::array({without("modified")})).dump())->front().modified, 0);
}

// Compares whole strings, so a change in key order, spacing or escaping shows. The accented letter
// stays as UTF-8 bytes, empty meta members are still written, and a time before the epoch, -5,
// keeps its sign.
TEST(PresetLibraryIndex, IsWrittenCompactlyInKeyOrder) {
    Entry entry;
    entry.path = "presets/Caf\xc3\xa9.kvpreset";
    entry.source = "user";
    entry.kind = kv::preset::Kind::session;
    entry.meta.name = "Caf\xc3\xa9";
    entry.modules = {"a.b"};
    entry.modified = -5;
    entry.size = 42;
    std::vector<Entry> const entries{entry};
    EXPECT_EQ(kv::preset::indexText(entries),
              "{\"engine\":\"1.0.0\",\"entries\":[{\"kind\":\"session\",\"meta\":{\"author\":\"\",\"category\":\"\","
              "\"description\":\"\",\"genres\":[],\"name\":\"Caf\xc3\xa9\",\"tags\":[]},\"modified\":-5,"
              "\"modules\":[\"a.b\"],\"path\":\"presets/Caf\xc3\xa9.kvpreset\",\"size\":42,\"source\":\"user\"}],"
              "\"version\":1}");
    // The listing object is the same without "size".
    EXPECT_EQ(kv::preset::toJson(entry).dump(),
              "{\"kind\":\"session\",\"meta\":{\"author\":\"\",\"category\":\"\",\"description\":\"\",\"genres\":[],"
              "\"name\":\"Caf\xc3\xa9\",\"tags\":[]},\"modified\":-5,\"modules\":[\"a.b\"],"
              "\"path\":\"presets/Caf\xc3\xa9.kvpreset\",\"source\":\"user\"}");
}

TEST(PresetLibraryIndex, AnEmptyLibraryPublishesNothingAndWritesAnEmptyIndex) {
    Folders folders;
    kv::WorkerPool pool(0);
    kv::preset::Library library(pool);
    library.refresh(folders.locations());
    EXPECT_TRUE(library.entries().empty());
    // The list was empty before and after the scan, so no change is flagged, yet the index file is
    // written all the same.
    EXPECT_FALSE(library.takeChanged());
    EXPECT_FALSE(library.scanning());
    EXPECT_EQ(kv::test::readText(kv::preset::indexFile(folders.locations())),
              "{\"engine\":\"1.0.0\",\"entries\":[],\"version\":1}");

    // Without a user library there is no index, and packs are still listed.
    kv::AssetLocations packsOnly = folders.locations();
    // The index path depends on the user library, so clearing that gives an empty path, while the
    // scan still finds the pack's preset.
    packsOnly.userLibrary.clear();
    writePreset(folders.pack / "presets/P.kvpreset", "P");
    EXPECT_TRUE(kv::preset::indexFile(packsOnly).empty());
    kv::preset::Library other(pool);
    other.refresh(packsOnly);
    EXPECT_EQ(listed(other.entries()), (std::vector<std::pair<std::string, std::string>>{{"presets/P.kvpreset", "pack"}}));
}

TEST(PresetLibraryIndex, AFirstRefreshShowsTheIndexAtOnceThenScansWithoutOpeningUnchangedFiles) {
    Folders folders;
    writePreset(folders.user / "presets/Alpha.kvpreset", "Alpha");
    writePreset(folders.pack / "presets/Beta.kvpreset", "Beta");
    {
        // This library and its pool end with the block; only the index file carries over to the
        // library tested below.
        kv::WorkerPool inline_(0);
        kv::preset::Library earlier(inline_);
        earlier.refresh(folders.locations());  // writes the index
    }
    std::vector<Entry> const indexed = *kv::preset::readIndex(kv::test::readText(kv::preset::indexFile(folders.locations())));
    ASSERT_EQ(indexed.size(), 2u);

    // Alpha now holds another name in the same bytes at the same time: only a file that
    // is opened would show it.
    fs::path const alpha = folders.user / "presets/Alpha.kvpreset";
    // The time is taken before the rewrite and put back after it. "Alpha" and "Alphz" have equal
    // length, so size and time both match the index although the contents differ.
    fs::file_time_type const time = fs::last_write_time(alpha);
    writePreset(alpha, "Alphz");
    fs::last_write_time(alpha, time);

    kv::WorkerPool pool(1);
    Gate start;
    Gate afterIndex;
    // Holding the only thread keeps the refresh queued, which fixes the order of jobs: start, the
    // stage that shows the index, afterIndex, then the scan.
    start.hold(pool);
    kv::preset::Library library(pool);
    library.refresh(folders.locations());
    afterIndex.hold(pool);  // queued before the scan the first stage posts
    // The thread is still held, so nothing is listed yet, but the refresh already counts as
    // scanning.
    EXPECT_TRUE(library.entries().empty());
    EXPECT_TRUE(library.scanning());
    start.release();
    // Once this gate is reached the first stage has ended, and the scan waits behind it.
    afterIndex.waitReached();
    EXPECT_EQ(library.entries(), indexed);
    EXPECT_TRUE(library.scanning());
    // Taking the flag also clears it, so the check after the scan sees only what the scan itself
    // changed.
    EXPECT_TRUE(library.takeChanged());
    afterIndex.release();
    pool.waitIdle();
    EXPECT_FALSE(library.scanning());
    EXPECT_FALSE(library.takeChanged());  // the scan found what the index said
    ASSERT_EQ(library.entries().size(), 2u);
    // The file now says "Alphz". The old name proves that the scan reused the indexed entry and
    // never opened the file.
    EXPECT_EQ(library.entries()[0].meta.name, "Alpha");
}

// The foreign index names a preset that has no file. Ghost must not show up in the list, and the
// refresh must replace the index with one that reads back equal to the entries listed.
TEST(PresetLibraryIndex, AForeignIndexIsIgnoredAndRewritten) {
    Folders folders;
    writePreset(folders.user / "presets/Alpha.kvpreset", "Alpha");
    fs::path const index = kv::preset::indexFile(folders.locations());
    json foreign = indexOf(json::array({indexElement("presets/Ghost.kvpreset")}));
    // Only the engine differs from an acceptable index, so that alone must cause it to be ignored.
    foreign["engine"] = "0.9.0";
    kv::test::writeFile(index, foreign.dump());
    kv::WorkerPool pool(0);
    kv::preset::Library library(pool);
    library.refresh(folders.locations());
    EXPECT_EQ(listed(library.entries()),
              (std::vector<std::pair<std::string, std::string>>{{"presets/Alpha.kvpreset", "user"}}));
    EXPECT_EQ(kv::preset::readIndex(kv::test::readText(index)), library.entries());
}

}  // namespace

/*
 * Builds feed indexes from temporary folders of presets and packs and checks the items, the
 * versions and the list of problems. A build reads feed.json for defaults, scans the presets and
 * then the packs, and compares what it finds with the index.json already in the folder to decide
 * versions and the "updated" text. Tests about change over time therefore have to store each index
 * before building again, which buildAndStore does; a plain build leaves the folder's index alone.
 */
#include <gtest/gtest.h>

#include <utility>

#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/feed/Build.h"
#include "kv/feed/Check.h"
#include "kv/feed/Sha256.h"
#include "kv/zip/WriteStored.h"

namespace fs = std::filesystem;
using kv::json;

namespace {

// The extra text goes in after the rig and before the closing brace, so it must start with a comma
// and adds top-level members. The name is pasted in unescaped: a quote or backslash in it would
// break the JSON.
std::string presetText(std::string const& name, std::string const& extra = "") {
    return R"({"format": 1, "kind": "rig", "meta": {"name": ")" + name +
           R"(", "tags": ["t"]}, "rig": {"nodes": [{"id": "a", "module": "core.amp.neural"}]})" + extra + "}";
}

std::string packJson(std::string const& id, std::string const& extra = "") {
    return R"({"id": ")" + id +
           R"(", "name": "Big", "version": "2.1", "author": "Pack author", "license": "CC0")" + extra + "}";
}

// The module files are stored with b before a, so the test that expects "big.a", "big.b" also
// shows that the index sorts them.
std::string packArchive(std::string const& packJsonText) {
    std::vector<kv::zip::StoredFile> const files{
        {"pack.json", kv::test::byteVector(packJsonText)},
        {"modules/b.json", kv::test::byteVector(R"({"id": "big.b", "name": "B", "base": "core.gain"})")},
        {"modules/a.json", kv::test::byteVector(R"({"id": "big.a", "name": "A", "base": "core.gain"})")}};
    std::vector<std::byte> const bytes = *kv::zip::writeStored(files);
    // The length is passed along because archive bytes include zeros, which would cut a string
    // built from the pointer alone.
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

// The licence and author here are the defaults for presets that name none of their own.
std::string const feedJson = R"({"name": "Tones", "description": "D", "license": "CC-BY", "author": "Feed"})";

class FeedBuild : public testing::Test {
protected:
    void write(std::string const& relative, std::string const& text) {
        kv::test::writeFile(temp / relative, text);
    }
    // Stores the result as index.json so that the next build finds it as the previous index;
    // without this step each build would start again at version 1.0.0.
    kv::feed::Built buildAndStore(std::string const& updated) {
        kv::feed::Built built = kv::feed::build(temp.path(), updated);
        write("index.json", built.index.dump());
        return built;
    }
    json itemOf(kv::feed::Built const& built, std::string const& id) {
        for (json const& item : built.index["items"])
            if (item["id"] == id) return item;
        // Marks the test as failed but lets it go on with an empty value, so the comparisons that
        // follow may fail as well.
        ADD_FAILURE() << "no item " << id;
        return {};
    }
    kv::test::TempFolder temp;
};

}  // namespace

// A missing feed.json is reported as a problem, not treated as a failure: the index is still
// complete in shape, with empty texts and no items.
TEST_F(FeedBuild, AnEmptyFolderGivesAnEmptyIndexAndOneProblem) {
    kv::feed::Built const built = kv::feed::build(temp.path(), "today");
    EXPECT_EQ(built.index, (json{{"format", 1},
                                 {"name", ""},
                                 {"description", ""},
                                 {"updated", "today"},
                                 {"items", json::array()}}));
    EXPECT_EQ(built.problems, std::vector<std::string>{"there is no feed.json in " + temp.path().string() +
                                                       ": the feed has no name or licence"});
}

TEST_F(FeedBuild, AFreshlyBuiltFolderChecksCleanAndKeepsItsVersionsWhileNothingChanges) {
    write("feed.json", feedJson);
    std::string const crunch = presetText("Crunch", R"(, "license": "MIT")");
    // The space and the two bytes of the accented letter become %20, %C3 and %A9 in the item's
    // url, while the slashes stay. The id comes from the name inside the preset, "Crunch", and not
    // from the file name.
    write("presets/Rock/My Tone\xc3\xa9.kvpreset", crunch);
    write("presets/Lead.kvpreset", presetText("Lead"));
    write("packs/Big Pack.kvpack", packArchive(packJson("big")));

    kv::feed::Built const first = buildAndStore("monday");
    EXPECT_EQ(first.problems, std::vector<std::string>{});
    // Stops the test here on a wrong count, since the lines below index into the items.
    ASSERT_EQ(first.index["items"].size(), 3u);
    EXPECT_EQ(first.index["name"], "Tones");
    EXPECT_EQ(first.index["updated"], "monday");
    EXPECT_EQ(first.index["items"][0]["id"], "lead");  // presets in path order, then packs
    EXPECT_EQ(itemOf(first, "crunch"), (json{{"id", "crunch"},
                                             {"kind", "preset"},
                                             {"name", "Crunch"},
                                             {"version", "1.0.0"},
                                             {"author", "Feed"},
                                             {"license", "MIT"},
                                             {"description", ""},
                                             {"category", ""},
                                             {"genres", json::array()},
                                             {"tags", json::array({"t"})},
                                             {"modules", json::array({"core.amp.neural"})},
                                             {"size", crunch.size()},
                                             {"sha256", kv::feed::sha256Hex(kv::test::bytesOf(crunch))},
                                             {"url", "presets/Rock/My%20Tone%C3%A9.kvpreset"}}));
    // This preset names no licence, so it takes the feed's; "crunch" above keeps its own MIT. The
    // pack below takes version and author from its pack.json.
    EXPECT_EQ(itemOf(first, "lead")["license"], "CC-BY");
    json const pack = itemOf(first, "big");
    EXPECT_EQ(pack["url"], "packs/Big%20Pack.kvpack");
    EXPECT_EQ(pack["version"], "2.1");
    EXPECT_EQ(pack["author"], "Pack author");
    EXPECT_EQ(pack["modules"], (json{"big.a", "big.b"}));
    EXPECT_EQ(kv::feed::check(temp.path()), std::vector<std::string>{});

    // Nothing changed: the same index, "updated" kept; a renamed file keeps its id and version.
    fs::rename(temp / "presets/Lead.kvpreset", temp / "presets/Lead2.kvpreset");
    kv::feed::Built const second = buildAndStore("tuesday");
    // The file now has another path, yet "updated" stays: the item is matched by id, and its bytes
    // are what they were.
    EXPECT_EQ(second.index["updated"], "monday");
    EXPECT_EQ(itemOf(second, "lead")["version"], "1.0.0");

    // Changed bytes raise the version and take the new "updated".
    write("presets/Lead2.kvpreset", presetText("Lead") + " ");
    // The added space leaves the JSON and the name as they were but changes the hash. Only the
    // item whose bytes changed is raised, so "crunch" stays at 1.0.0.
    kv::feed::Built const third = buildAndStore("wednesday");
    EXPECT_EQ(third.index["updated"], "wednesday");
    EXPECT_EQ(itemOf(third, "lead")["version"], "1.0.1");
    EXPECT_EQ(itemOf(third, "crunch")["version"], "1.0.0");

    // A removed item changes "updated" too.
    fs::remove(temp / "packs/Big Pack.kvpack");
    // No remaining item has changed, so this date can only come from noticing that the pack is
    // gone. The call also stores the index, which the check below needs to come out empty.
    EXPECT_EQ(buildAndStore("thursday").index["updated"], "thursday");
    EXPECT_EQ(kv::feed::check(temp.path()), std::vector<std::string>{});
}

// Only the part after the last dot is raised, and only if it is a number of at most nine digits:
// "09" is read as 9 and becomes 10, and 999999999 grows to ten digits. Otherwise ".1" is appended,
// as for "1.0-beta", for an empty last part and for a ten-digit number.
TEST_F(FeedBuild, AChangedPresetRaisesItsPreviousVersion) {
    struct Case {
        char const* previous;
        char const* raised;
    };
    Case const cases[] = {{"1.0.3", "1.0.4"},
                          {"1.0.09", "1.0.10"},
                          {"7", "8"},
                          {"1.0-beta", "1.0-beta.1"},
                          {"2.0.", "2.0..1"},
                          {"", ".1"},
                          {"1.999999999", "1.1000000000"},
                          {"1.1234567890", "1.1234567890.1"}};
    write("feed.json", feedJson);
    write("presets/Lead.kvpreset", presetText("Lead"));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.previous);
        // "old" can't equal a real SHA-256 text, so the preset counts as changed in every row. The
        // build needs no more than these fields from the previous index.
        json const previous{
            {"updated", "before"},
            {"items", json::array({{{"id", "lead"}, {"version", c.previous}, {"sha256", "old"}}})}};
        write("index.json", previous.dump());
        kv::feed::Built const built = kv::feed::build(temp.path(), "now");
        EXPECT_EQ(built.index["items"][0]["version"], c.raised);
        EXPECT_EQ(built.index["updated"], "now");
    }
}

// Problems come in path order, presets before packs. Files with an upper-case extension, hidden
// files and folders, and packs in a subfolder are passed over with no problem listed, although
// their content "{" would be reported if read.
TEST_F(FeedBuild, ListsEveryFileItLeavesOutInTheOrderFound) {
    write("feed.json", R"({"idPrefix": "acme", "license": "MIT"})");
    write("presets/a.kvpreset", presetText("Big Rock"));
    // Case and punctuation drop out of the id, so both names give "acme.big-rock" and the first
    // file in path order keeps it. A name of punctuation only, as in d, leaves nothing and counts
    // as no name.
    write("presets/b.kvpreset", presetText("big rock!"));
    write("presets/c.kvpreset", "{");
    write("presets/d.kvpreset", presetText("!!"));
    // An empty licence in the preset is not filled in from the feed's MIT. The preset is left out,
    // but its id "acme.free" stays taken, which is why the pack a.kvpack below is refused.
    write("presets/e.kvpreset", presetText("Free", R"(, "license": "")"));
    // One byte over the limit of 1048576.
    write("presets/f.kvpreset", std::string(1048577, ' '));
    write("presets/x.KVPRESET", "{");
    write("presets/.old.kvpreset", "{");
    write("presets/.hidden/g.kvpreset", "{");
    write("packs/a.kvpack", packArchive(packJson("acme.free")));
    write("packs/b.kvpack", "not a zip");
    write("packs/c.kvpack", packArchive(packJson("big_pack")));
    write("packs/e.kvpack", packArchive(packJson("native", R"(, "native": {"linux": "lib.so"})")));
    write("packs/deeper/f.kvpack", "{");
    kv::feed::Built const built = kv::feed::build(temp.path(), "now");
    ASSERT_EQ(built.index["items"].size(), 1u);
    EXPECT_EQ(built.index["items"][0]["id"], "acme.big-rock");
    std::vector<std::string> const expected{
        "'presets/b.kvpreset' has the same name as another preset ('acme.big-rock')",
        "'presets/c.kvpreset' is not a preset",
        "'presets/d.kvpreset' has no name",
        "'presets/e.kvpreset' has no licence: give 'license' in feed.json",
        "'presets/f.kvpreset' could not be read, or is larger than 1048576 bytes",
        "'packs/a.kvpack' has the id 'acme.free', which another item has",
        "'packs/b.kvpack': it is not a zip archive",
        "'packs/c.kvpack' has the id 'big_pack', which a feed can't list: lower-case letters, digits, dots "
        "and "
        "dashes only",
        "'packs/e.kvpack' holds native code, which a feed does not carry",
    };
    EXPECT_EQ(built.problems, expected);

    // This feed.json gives no licence either, so the text expected first shows that the id is
    // checked before the licence.
    write("feed.json", R"({"idPrefix": "Acme_"})");
    EXPECT_EQ(
        kv::feed::build(temp.path(), "now").problems[0],
        "'presets/a.kvpreset' would have the id 'Acme_.big-rock', which is not usable: check 'idPrefix' in "
        "feed.json");
    // Valid JSON of the wrong kind; the problem with feed.json comes before those of the files.
    write("feed.json", "[1]");
    EXPECT_EQ(kv::feed::build(temp.path(), "now").problems[0], "feed.json is not a JSON object");
}

/*
 * Checks how readIndex turns a feed's text into items, and how compareVersions orders version
 * strings. A document that cannot be read as a feed gives no index and one error; a bad item
 * inside a good feed gives a line in `problems` and leaves the others alone. The helpers start
 * from one valid item and change a single key, so each case fails for a known reason.
 */
#include <gtest/gtest.h>

#include <string>

#include "kv/base/Json.h"
#include "kv/feed/Index.h"
#include "kv/feed/Version.h"

namespace {

using kv::json;
using kv::feed::readIndex;

std::string const feedBase = "https://feeds.example/feeds/index.json";
// Has the form of a hash, 64 hexadecimal digits, which is enough here because no file is fetched.
std::string const hashA(64, 'a');

// Has to pass every check of readIndex; if a new required key is added there, it belongs here too,
// or the cases below fail for the wrong reason.
json goodItem(std::string const& id) {
    return {{"id", id},         {"kind", "preset"}, {"name", "Warm Lead"}, {"version", "1.0"},
            {"license", "CC0"}, {"url", "files/a"}, {"sha256", hashA},     {"size", 100}};
}

// Takes the item by value, so the caller's copy stays as it was and calls can be nested.
json with(json item, std::string const& key, json const& value) {
    item[key] = value;
    return item;
}

json without(json item, std::string const& key) {
    item.erase(key);
    return item;
}

std::string feedOf(json items) {
    return json{{"format", 1}, {"items", std::move(items)}}.dump();
}

TEST(ReadIndex, RefusesDocumentsThatAreNotFeedsItReads) {
    // "format" must be a JSON integer: 1.0 and "1" are treated as if it were missing. A higher
    // number asks for a newer app, while 0 and -3 are simply not read. The last case is over the
    // limit by one entry, and that is reported instead of 5001 separate problems.
    struct Case {
        std::string text, error;
    } const cases[] = {
        {"[]", "the feed is not a feed: it should be a JSON object with 'format' and 'items'"},
        {"\"feed\"", "the feed is not a feed: it should be a JSON object with 'format' and 'items'"},
        {"{", "the feed is not valid JSON"},
        {"", "the feed is not valid JSON"},
        {"{\"items\": []}", "the feed has no 'format' number"},
        {"{\"format\": 1.0, \"items\": []}", "the feed has no 'format' number"},
        {"{\"format\": \"1\", \"items\": []}", "the feed has no 'format' number"},
        {"{\"format\": 2, \"items\": []}",
         "the feed is format 2, made for a newer Korvel: update the app to read it"},
        {"{\"format\": 0, \"items\": []}", "the feed's format 0 is not one this version reads"},
        {"{\"format\": -3, \"items\": []}", "the feed's format -3 is not one this version reads"},
        {"{\"format\": 1}", "the feed has no 'items' list"},
        {"{\"format\": 1, \"items\": {}}", "the feed has no 'items' list"},
        {feedOf(json(std::vector<int>(5001, 0))), "the feed lists more than 5000 items"},
    };
    for (Case const& c : cases) {
        // Shortened because the text with 5001 entries runs to more than 10000 characters.
        SCOPED_TRACE(c.text.substr(0, 60));
        std::string error;
        EXPECT_EQ(readIndex(c.text, feedBase, error), std::nullopt);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ReadIndex, ReadsTheHeaderAndUpToFiveThousandItems) {
    // A marker that must survive both successful reads: success is told by the returned optional,
    // not by an emptied error.
    std::string error = "untouched";
    auto const empty =
        readIndex(R"({"format": 1, "items": [], "name": "Tones", "description": 5, "updated": "2024-05-01"})",
                  feedBase, error);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->name, "Tones");
    // The number 5 is no text, so an optional header field reads as "" and the feed is still
    // accepted.
    EXPECT_EQ(empty->description, "");
    EXPECT_EQ(empty->updated, "2024-05-01");
    EXPECT_TRUE(empty->items.empty());
    EXPECT_TRUE(empty->problems.empty());

    // Exactly at the limit. The limit counts listed entries, usable or not: all 5000 zeros are
    // refused one by one, yet the feed itself is read.
    auto const full = readIndex(feedOf(json(std::vector<int>(5000, 0))), feedBase, error);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->problems.size(), 5000u);
    EXPECT_EQ(full->problems.back(), "item 5000 is not an object");
    EXPECT_EQ(error, "untouched");
}

TEST(ReadIndex, KeepsEveryUsableItemAndNamesEveryOther) {
    json const pack = with(goodItem("a"), "kind", "pack");
    // The cases sit on both sides of each limit: ids of 100 and 101 characters, presets of 1048576
    // bytes (1024 * 1024) and one more, packs of 536870912 bytes (512 * 1048576) and one more. An
    // item lacking both name and license reports only the name, so checking stops at the first
    // problem. A size of 1 << 63 does not fit a signed 64-bit number and is refused like a
    // negative one.
    struct Case {
        std::string name;
        json item;
        std::string problem;  // "" when the item is accepted
    } const cases[] = {
        {"a number", 7, "item 2 is not an object"},
        {"capitals in the id", goodItem("My-Pack"),
         "item 2 has no usable 'id' (lowercase letters, digits, dots and dashes)"},
        {"no id", without(goodItem("a"), "id"),
         "item 2 has no usable 'id' (lowercase letters, digits, dots and dashes)"},
        {"an id of 101", goodItem(std::string(101, 'a')),
         "item 2 has no usable 'id' (lowercase letters, digits, dots and dashes)"},
        {"an id of 100", goodItem(std::string(100, 'a')), ""},
        {"an id from a dot", goodItem(".x"),
         "item 2 has no usable 'id' (lowercase letters, digits, dots and dashes)"},
        {"an id from a dash", goodItem("-x"),
         "item 2 has no usable 'id' (lowercase letters, digits, dots and dashes)"},
        {"an id ending in a dot", goodItem("x."), ""},
        {"an id from a digit", goodItem("1-x"), ""},
        {"no kind", without(goodItem("a"), "kind"), "'a' needs a 'kind' (\"preset\" or \"pack\")"},
        {"a kind that is a number", with(goodItem("a"), "kind", 1),
         "'a' needs a 'kind' (\"preset\" or \"pack\")"},
        {"a capital kind", with(goodItem("a"), "kind", "Preset"),
         "'a' is a 'Preset', which this version does not take"},
        {"no name nor license", without(without(goodItem("a"), "name"), "license"), "'a' needs a 'name'"},
        {"a name that is a number", with(goodItem("a"), "name", 3), "'a' needs a 'name'"},
        {"an empty version", with(goodItem("a"), "version", ""), "'a' needs a 'version'"},
        {"no license", without(goodItem("a"), "license"), "'a' needs a 'license'"},
        {"no url", without(goodItem("a"), "url"), "'a' needs a 'url'"},
        {"63 digits", with(goodItem("a"), "sha256", std::string(63, 'a')),
         "'a' needs a 'sha256' of 64 hexadecimal digits"},
        {"a g in the hash", with(goodItem("a"), "sha256", std::string(63, 'a') + "g"),
         "'a' needs a 'sha256' of 64 hexadecimal digits"},
        {"no size", without(goodItem("a"), "size"), "'a' needs a 'size' in bytes"},
        {"a size as text", with(goodItem("a"), "size", "100"), "'a' needs a 'size' in bytes"},
        {"a size of 0", with(goodItem("a"), "size", 0), "'a' needs a 'size' in bytes"},
        {"a negative size", with(goodItem("a"), "size", -5), "'a' needs a 'size' in bytes"},
        {"a size with a fraction", with(goodItem("a"), "size", 1.5), "'a' needs a 'size' in bytes"},
        {"a size past the signed range", with(goodItem("a"), "size", std::uint64_t(1) << 63),
         "'a' needs a 'size' in bytes"},
        {"the largest preset", with(goodItem("a"), "size", 1048576), ""},
        {"a preset one byte larger", with(goodItem("a"), "size", 1048577),
         "'a' is 1048577 bytes, more than the 1048576 a preset may be"},
        {"the largest pack", with(pack, "size", 536870912), ""},
        {"a pack one byte larger", with(pack, "size", 536870913),
         "'a' is 536870913 bytes, more than the 536870912 a pack may be"},
        {"an ftp url", with(goodItem("a"), "url", "ftp://x/a"),
         "'a': 'ftp://x/a' is not https: only https addresses are fetched"},
        {"a url that climbs", with(goodItem("a"), "url", "../a"),
         "'a': '../a' is not a usable relative address"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // The case comes second, after a good item. That is why an entry without a usable id is
        // called "item 2", while the others are named by their id.
        auto const index = readIndex(feedOf(json::array({goodItem("first"), c.item})), feedBase, error);
        ASSERT_TRUE(index.has_value()) << error;
        EXPECT_EQ(index->items.size(), c.problem.empty() ? 2u : 1u);
        EXPECT_EQ(index->problems,
                  c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem});
    }
}

TEST(ReadIndex, KeepsWhatAnItemSaysResolvedAndLowerCased) {
    json item = goodItem("warm-lead");
    // 32 capital and 32 small digits: capitals are accepted and stored in lower case, so later
    // comparisons of hashes need not care about case.
    item["sha256"] = std::string(32, 'A') + std::string(32, 'f');
    // Optional, so a wrong type reads as empty; the same mistake in the required "name" refuses
    // the item.
    item["author"] = 5;
    item["category"] = "Lead";
    // Only the 3 is dropped and the texts around it keep their order. "tags" below is no list at
    // all and reads as empty.
    item["genres"] = json::array({"blues", 3, "rock"});
    item["tags"] = "not a list";
    item["modules"] = json::array({"core.amp.neural"});
    // Keys that are not known are passed over without a problem.
    item["unknown"] = true;
    std::string error;
    auto const index = readIndex(feedOf(json::array({item})), feedBase, error);
    ASSERT_TRUE(index.has_value());
    ASSERT_EQ(index->items.size(), 1u);
    kv::feed::Item const& read = index->items[0];
    EXPECT_EQ(read.id, "warm-lead");
    EXPECT_EQ(read.kind, "preset");
    EXPECT_EQ(read.name, "Warm Lead");
    EXPECT_EQ(read.license, "CC0");
    EXPECT_EQ(read.author, "");
    EXPECT_EQ(read.category, "Lead");
    EXPECT_EQ(read.genres, (std::vector<std::string>{"blues", "rock"}));
    EXPECT_TRUE(read.tags.empty());
    EXPECT_EQ(read.modules, std::vector<std::string>{"core.amp.neural"});
    EXPECT_EQ(read.size, 100u);
    EXPECT_EQ(read.sha256, std::string(32, 'a') + std::string(32, 'f'));
    EXPECT_EQ(read.url, "https://feeds.example/feeds/files/a");
}

TEST(ReadIndex, KeepsTheFirstAcceptedItemOfEachId) {
    std::string error;
    // Both entries are valid and differ only in name, so the name shows which one was kept.
    auto const twice = readIndex(feedOf(json::array({goodItem("a"), with(goodItem("a"), "name", "Second")})),
                                 feedBase, error);
    ASSERT_TRUE(twice.has_value());
    ASSERT_EQ(twice->items.size(), 1u);
    EXPECT_EQ(twice->items[0].name, "Warm Lead");
    EXPECT_EQ(twice->problems, std::vector<std::string>{"'a' is listed twice; only the first is kept"});

    // Here the first "a" is refused for its missing size, which leaves the id free: the second is
    // accepted and no duplicate is reported.
    auto const refusedFirst = readIndex(
        feedOf(json::array({without(goodItem("a"), "size"), with(goodItem("a"), "name", "Second")})),
        feedBase, error);
    ASSERT_TRUE(refusedFirst.has_value());
    ASSERT_EQ(refusedFirst->items.size(), 1u);
    EXPECT_EQ(refusedFirst->items[0].name, "Second");
    EXPECT_EQ(refusedFirst->problems, std::vector<std::string>{"'a' needs a 'size' in bytes"});
}

TEST(CompareVersions, OrdersDottedVersions) {
    // Parts between dots compare as numbers where both are digits, so "2" comes before "10" and
    // "01" equals "1". Otherwise they compare as bytes: "0-beta" is longer than "0", which puts
    // "1.0-beta" after "1.0". A further part makes a version greater, as in "1.0" against "1", but
    // the empty part in "1." adds nothing. Numbers hold up to 18 digits; with 19 the bytes decide,
    // and '1' sorts before '9'.
    struct Case {
        std::string a, b;
        int order;
    } const cases[] = {
        {"2", "10", -1},
        {"1.2.0", "1.2", 1},
        {"", "", 0},
        {"a", "b", -1},
        {"1.10", "1.9", 1},
        {"1.0", "1", 1},
        {"1.", "1", 0},
        {"01", "1", 0},
        {"1.0-beta", "1.0", 1},
        {"1.0-beta", "1.0-rc", -1},
        {"999999999999999999", "99999999999999999", 1},
        {"1000000000000000000", "999999999999999999", -1},  // 19 digits compare as bytes
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(kv::feed::compareVersions(c.a, c.b), c.order);
        // Swapping the two sides must flip the sign, which the table then need not list twice.
        EXPECT_EQ(kv::feed::compareVersions(c.b, c.a), -c.order);
    }
}

}  // namespace

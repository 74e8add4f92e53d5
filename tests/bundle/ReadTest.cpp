#include <gtest/gtest.h>

#include "BundleTestFiles.h"
#include "kv/assets/AssetImport.h"
#include "kv/bundle/Read.h"
#include "kv/bundle/Write.h"

namespace {

using kv::json;
using kv::test::bundle::assetFile;
using kv::test::bundle::zipOf;

std::string const presetText = R"({"format": 1, "kind": "rig", "meta": {"name": "R"}, "rig": {"nodes": []}})";

/// bundle.json with one asset entry (the default one unless given), its preset and the
/// member "assets/1/Room.wav" holding "room".
std::vector<std::byte> bundleWith(json entry, std::vector<std::pair<std::string, std::string>> extra = {}) {
    json const description{
        {"format", 1}, {"preset", "preset.kvpreset"}, {"assets", json::array({std::move(entry)})}};
    std::vector<std::pair<std::string, std::string>> members{
        {"bundle.json", description.dump()}, {"preset.kvpreset", presetText}, {"assets/1/Room.wav", "room"}};
    members.insert(members.end(), extra.begin(), extra.end());
    return zipOf(members);
}

json goodEntry() {
    return {{"path", "irs/Room.wav"},
            {"kind", "ir"},
            {"file", "assets/1/Room.wav"},
            {"size", 4},
            {"hash", "a355141ff0c48eda"}};
}

json entryWith(std::string const& key, json value) {
    json entry = goodEntry();
    if (value.is_discarded())
        entry.erase(key);
    else
        entry[key] = std::move(value);
    return entry;
}

std::vector<std::byte> describedAs(std::string const& description, std::string const& preset = presetText) {
    return zipOf({{"bundle.json", description}, {"preset.kvpreset", preset}});
}

TEST(BundleRead, WhatWriteMakesReadsBack) {
    json const preset = kv::test::bundle::rigPresetNaming("irs/Room.wav");
    std::vector<kv::bundle::File> const files{assetFile("irs/Room.wav", "ir", "room"),
                                              assetFile("@pack/caps/Lead.nam", "nam", "{}"),
                                              assetFile("cabs/a/Room.json", "cab", "{\"x\": 1}")};
    kv::bundle::Written const written = kv::bundle::write(preset, files);
    ASSERT_EQ(written.error, "");
    kv::bundle::Opened const opened = kv::bundle::read(written.bytes);
    ASSERT_EQ(opened.error, "");
    EXPECT_EQ(opened.preset, preset);
    ASSERT_EQ(opened.files.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(opened.files[i].path, files[i].path);
        EXPECT_EQ(opened.files[i].kind, files[i].kind);
        EXPECT_EQ(opened.files[i].bytes, files[i].bytes);
        EXPECT_EQ(opened.files[i].name, std::string(kv::bundle::fileNameOf(files[i].path)));
    }
}

TEST(BundleRead, EntriesWithoutSizeAndHashAndDescriptionsWithoutAssets) {
    json entry = goodEntry();
    entry.erase("size");
    entry.erase("hash");
    kv::bundle::Opened opened = kv::bundle::read(bundleWith(entry));
    ASSERT_EQ(opened.error, "");
    ASSERT_EQ(opened.files.size(), 1u);
    EXPECT_EQ(opened.files[0].name, "Room.wav");

    opened = kv::bundle::read(describedAs(R"({"format": 1, "preset": "preset.kvpreset"})"));
    EXPECT_EQ(opened.error, "");
    EXPECT_TRUE(opened.files.empty());
    EXPECT_EQ(opened.preset, json::parse(presetText));
}

TEST(BundleRead, ExactlySixtyFourMegabytesOpens) {
    // One asset sized so that the whole archive comes to the limit exactly.
    auto const bundleOf = [](std::size_t assetBytes) {
        std::vector<kv::bundle::File> files{
            {"irs/Big.wav", "ir", std::vector<std::byte>(assetBytes, std::byte{1}), {}}};
        return kv::bundle::write(json::parse(presetText), files).bytes;
    };
    // The overhead holds the listed size's digits: measure it with a size of as many.
    std::size_t const eightDigits = 10000000;
    std::size_t const overhead = bundleOf(eightDigits).size() - eightDigits;
    std::vector<std::byte> bytes = bundleOf(kv::bundle::maxBytes - overhead);
    ASSERT_EQ(bytes.size(), kv::bundle::maxBytes);
    // The listed sizes then stay below the limit, and the whole file is at it.
    EXPECT_EQ(kv::bundle::read(bytes).error, "");
    bytes.push_back(std::byte{0});
    EXPECT_EQ(kv::bundle::read(bytes).error, "the bundle is larger than 64 MB");
    // One byte more of assets, or assets of exactly 64 MiB, and the writer makes nothing:
    // it never makes a bundle the reader refuses.
    EXPECT_TRUE(bundleOf(kv::bundle::maxBytes - overhead + 1).empty());
    EXPECT_TRUE(bundleOf(kv::bundle::maxBytes).empty());
}

TEST(BundleRead, RefusalsInOrder) {
    std::vector<std::byte> unpacksLarge = bundleWith(goodEntry());
    kv::test::bundle::listSizeAs(unpacksLarge, "assets/1/Room.wav", kv::bundle::maxBytes);
    std::vector<std::byte> damagedMember = bundleWith(goodEntry());
    for (std::size_t at = 0; at + 4 <= damagedMember.size(); ++at)
        if (std::memcmp(damagedMember.data() + at, "room", 4) == 0) damagedMember[at] = std::byte{'R'};

    json const discarded = json::value_t::discarded;
    std::string const needsFormat = "the bundle's description needs a 'format' (a whole number from 1)";
    std::string const noPreset = "the bundle's description names no preset inside it";
    std::string const sizeDamaged = "'irs/Room.wav' in the bundle is damaged: its size is not the one listed";
    std::string const notInside = "the bundle's file for 'irs/Room.wav' is not inside it";
    std::string const atMost = "the bundle's 'assets' is a list of at most 64 files";
    json sixtyFive = json::array();
    for (int i = 0; i < 65; ++i) sixtyFive.push_back(goodEntry());

    struct Case {
        std::string what;
        std::vector<std::byte> bytes;
        std::string error;
        bool prefixOnly = false;
    };
    std::vector<Case> const cases{
        {"not a zip", kv::test::byteVector("hello"), "this is not a bundle: it is not a zip archive"},
        {"dot-dot member", zipOf({{"a/../b", "x"}}),
         "the bundle holds a file with an unsafe name ('a/../b'): it was not opened"},
        {"leading slash", zipOf({{"bundle.json", "{}"}, {"/etc/x", "x"}}),
         "the bundle holds a file with an unsafe name ('/etc/x'): it was not opened"},
        {"backslash", zipOf({{"a\\b", "x"}}),
         "the bundle holds a file with an unsafe name ('a\\b'): it was not opened"},
        {"colon", zipOf({{"c:x", "x"}}),
         "the bundle holds a file with an unsafe name ('c:x'): it was not opened"},
        {"a name twice", zipOf({{"bundle.json", "{}"}, {"preset.kvpreset", presetText}, {"bundle.json", "{}"}}),
         "the bundle holds more than one file named 'bundle.json'"},
        {"unpacks large", unpacksLarge, "the bundle unpacks to more than 64 MB"},
        {"no description", zipOf({{"preset.kvpreset", presetText}}),
         "this is not a bundle: it has no bundle.json"},
        {"description too large", describedAs(std::string(262145, ' ')),
         "the bundle's description can't be read: 'bundle.json': ", true},
        {"description not JSON", describedAs("{"), "the bundle's description is not JSON"},
        {"description an array", describedAs("[]"), "the bundle's description is not JSON"},
        {"format missing", describedAs(R"({"preset": "preset.kvpreset"})"), needsFormat},
        {"format 1.5", describedAs(R"({"format": 1.5})"), needsFormat},
        {"format 0", describedAs(R"({"format": 0})"), needsFormat},
        {"format -1", describedAs(R"({"format": -1})"), needsFormat},
        {"format text", describedAs(R"({"format": "1"})"), needsFormat},
        {"format 3", describedAs(R"({"format": 3, "zzz": 1})"),
         "this bundle was made by a newer version of Korvel (format 3)"},
        {"two unknown keys", describedAs(R"({"format": 1, "zeta": 1, "beta": 2})"),
         "the bundle's description has an unknown setting 'beta'"},
        {"no preset", describedAs(R"({"format": 1})"), noPreset},
        {"preset not a text", describedAs(R"({"format": 1, "preset": 1})"), noPreset},
        {"preset not a member", describedAs(R"({"format": 1, "preset": "other.kvpreset"})"), noPreset},
        {"preset too large",
         describedAs(R"({"format": 1, "preset": "preset.kvpreset"})", std::string(16777217, ' ')),
         "the bundle's preset can't be read: 'preset.kvpreset': ", true},
        {"preset not JSON", describedAs(R"({"format": 1, "preset": "preset.kvpreset"})", "{"),
         "the bundle's preset is not a preset file"},
        {"preset of no kind",
         describedAs(R"({"format": 1, "preset": "preset.kvpreset"})", R"({"format": 1})"),
         "the bundle's preset is not a preset file"},
        {"assets an object", describedAs(R"({"format": 1, "preset": "preset.kvpreset", "assets": {}})"),
         atMost},
        {"65 assets",
         describedAs(json{{"format", 1}, {"preset", "preset.kvpreset"}, {"assets", sixtyFive}}.dump()),
         atMost},
        {"entry not an object", bundleWith("irs/Room.wav"), "each of the bundle's 'assets' is an object"},
        {"entry key", bundleWith(entryWith("zz", 1)), "a file of the bundle has an unknown setting 'zz'"},
        {"path missing", bundleWith(entryWith("path", discarded)),
         "a file of the bundle names an unsafe place for itself ('')"},
        {"path unsafe", bundleWith(entryWith("path", "../Room.wav")),
         "a file of the bundle names an unsafe place for itself ('../Room.wav')"},
        {"pack path unsafe", bundleWith(entryWith("path", "@pack/../x.wav")),
         "a file of the bundle names an unsafe place for itself ('@pack/../x.wav')"},
        {"path twice",
         zipOf({{"bundle.json",
                 json{{"format", 1}, {"preset", "preset.kvpreset"}, {"assets", {goodEntry(), goodEntry()}}}
                     .dump()},
                {"preset.kvpreset", presetText},
                {"assets/1/Room.wav", "room"}}),
         "the bundle holds 'irs/Room.wav' twice"},
        {"drums", bundleWith(entryWith("kind", "drums")),
         "'irs/Room.wav' is a kind of file a bundle can't hold ('drums')"},
        {"no kind", bundleWith(entryWith("kind", discarded)),
         "'irs/Room.wav' is a kind of file a bundle can't hold"},
        {"file is the preset", bundleWith(entryWith("file", "preset.kvpreset")), notInside},
        {"file outside assets", bundleWith(entryWith("file", "other/Room.wav"), {{"other/Room.wav", "room"}}),
         notInside},
        {"file missing", bundleWith(entryWith("file", "assets/2/Room.wav")), notInside},
        {"file name the import refuses",
         bundleWith(entryWith("file", "assets/1/Room.txt"), {{"assets/1/Room.txt", "x"}}),
         kv::importProblem("ir", "Room.txt")},
        {"member damaged", damagedMember,
         "the bundle's file for 'irs/Room.wav' can't be read: 'assets/1/Room.wav': ", true},
        {"member empty", bundleWith(entryWith("file", "assets/1/Empty.wav"), {{"assets/1/Empty.wav", ""}}),
         "'irs/Room.wav' in the bundle is empty"},
        {"size wrong", bundleWith(entryWith("size", 5)), sizeDamaged},
        {"size negative", bundleWith(entryWith("size", -4)), sizeDamaged},
        {"size fractional", bundleWith(entryWith("size", 4.0)), sizeDamaged},
        {"size a text", bundleWith(entryWith("size", "4")), sizeDamaged},
        {"hash upper case", bundleWith(entryWith("hash", "A355141FF0C48EDA")),
         "'irs/Room.wav' in the bundle is damaged: its contents are not the ones listed"},
    };
    ASSERT_FALSE(kv::importProblem("ir", "Room.txt").empty());
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        kv::bundle::Opened const opened = kv::bundle::read(test.bytes);
        if (test.prefixOnly)
            EXPECT_EQ(opened.error.substr(0, test.error.size()), test.error) << opened.error;
        else
            EXPECT_EQ(opened.error, test.error);
        EXPECT_TRUE(opened.preset.is_null());
        EXPECT_TRUE(opened.files.empty());
    }
    EXPECT_EQ(kv::bundle::read(bundleWith(goodEntry())).error, "") << "the table's base bundle opens";
}

}  // namespace

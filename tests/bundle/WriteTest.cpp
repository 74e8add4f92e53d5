#include <gtest/gtest.h>

#include <optional>

#include "BundleTestFiles.h"
#include "kv/bundle/ContentHash.h"
#include "kv/bundle/Write.h"
#include "kv/zip/Archive.h"

namespace {

using kv::json;
using kv::bundle::File;
using kv::test::bundle::assetFile;

/// Every member of a bundle by name, in archive order, as text.
std::vector<std::pair<std::string, std::string>> membersOf(std::vector<std::byte> const& bytes) {
    std::string error;
    std::optional<kv::zip::Archive> archive = kv::zip::Archive::open(bytes, error);
    EXPECT_TRUE(archive) << error;
    std::vector<std::pair<std::string, std::string>> members;
    if (!archive) return members;
    for (kv::zip::Entry const& entry : archive->entries) {
        EXPECT_EQ(entry.method, 0) << entry.name << " is stored";
        std::vector<std::byte> const data = archive->read(entry, kv::bundle::maxBytes, error).value();
        members.emplace_back(entry.name,
                             std::string(reinterpret_cast<char const*>(data.data()), data.size()));
    }
    return members;
}

TEST(BundleHex, SixteenLowerCaseDigits) {
    struct Case {
        std::uint64_t value;
        std::string text;
    };
    for (Case const& test :
         {Case{0, "0000000000000000"}, Case{0xabc, "0000000000000abc"},
          Case{0x0123456789abcdefull, "0123456789abcdef"}, Case{~0ull, "ffffffffffffffff"}})
        EXPECT_EQ(kv::toHex(test.value), test.text);
    EXPECT_EQ(kv::toHex(kv::fnv1a({})), "cbf29ce484222325");
    EXPECT_EQ(kv::toHex(kv::fnv1a(kv::test::bytesOf("abc"))), "e71fa2190541574b");
}

TEST(BundleWrite, MembersDescriptionAndHashesByteForByte) {
    json const preset{
        {"format", 1}, {"kind", "rig"}, {"meta", {{"name", "Zürich"}}}, {"rig", json::object()}};
    std::vector<File> const files{assetFile("irs/a/Room.wav", "ir", "room one"),
                                  assetFile("irs/b/Room.wav", "ir", "room two"),
                                  assetFile("Lead.nam", "nam", "")};
    kv::bundle::Written const written = kv::bundle::write(preset, files);
    ASSERT_EQ(written.error, "");
    auto const members = membersOf(written.bytes);
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[0].first, "bundle.json");
    EXPECT_EQ(members[0].second, R"({
  "assets": [
    {
      "file": "assets/1/Room.wav",
      "hash": "db6c6370728032e6",
      "kind": "ir",
      "path": "irs/a/Room.wav",
      "size": 8
    },
    {
      "file": "assets/2/Room.wav",
      "hash": "b3fd8a70ed2c379c",
      "kind": "ir",
      "path": "irs/b/Room.wav",
      "size": 8
    },
    {
      "file": "assets/3/Lead.nam",
      "hash": "cbf29ce484222325",
      "kind": "nam",
      "path": "Lead.nam",
      "size": 0
    }
  ],
  "format": 1,
  "preset": "preset.kvpreset"
})");
    EXPECT_EQ(members[1].first, "preset.kvpreset");
    EXPECT_EQ(members[1].second, R"({
  "format": 1,
  "kind": "rig",
  "meta": {
    "name": "Zürich"
  },
  "rig": {}
})");
    EXPECT_EQ(members[2], (std::pair<std::string, std::string>{"assets/1/Room.wav", "room one"}));
    EXPECT_EQ(members[3], (std::pair<std::string, std::string>{"assets/2/Room.wav", "room two"}));
    EXPECT_EQ(members[4], (std::pair<std::string, std::string>{"assets/3/Lead.nam", ""}));
}

TEST(BundleWrite, NoFilesGiveAnEmptyList) {
    kv::bundle::Written const written = kv::bundle::write(json::object(), {});
    ASSERT_EQ(written.error, "");
    auto const members = membersOf(written.bytes);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].second,
              "{\n  \"assets\": [],\n  \"format\": 1,\n  \"preset\": \"preset.kvpreset\"\n}");
    EXPECT_EQ(members[1].second, "{}");
}

TEST(BundleWrite, Limits) {
    std::string const tooMuch = "the preset's files come to more than 64 MB, too much for one bundle";
    auto const many = [](std::size_t count, std::string kind) {
        std::vector<File> files;
        for (std::size_t i = 0; i < count; ++i)
            files.push_back(assetFile("irs/" + std::to_string(i) + ".wav", kind, "x"));
        return files;
    };
    auto const sized = [](std::vector<std::uint64_t> const& sizes) {
        std::vector<File> files;
        for (std::uint64_t size : sizes)
            files.push_back(
                {"irs/" + std::to_string(files.size()) + ".wav", "ir", std::vector<std::byte>(size), {}});
        return files;
    };
    std::vector<File> drumsLast = many(3, "ir");
    drumsLast.push_back(assetFile("drums/Beat.kvdrums", "drums", "x"));
    struct Case {
        char const* what;
        std::vector<File> files;
        std::string error;
    };
    Case const cases[] = {
        {"64 files", many(64, "ir"), ""},
        {"65 files, before any kind is looked at", many(65, "drums"), "a bundle holds at most 64 files"},
        {"64 MiB in all: with the description the bundle passes what opens",
         sized({kv::bundle::maxBytes - 1, 1}), tooMuch},
        {"one byte more", sized({2, kv::bundle::maxBytes - 1}), tooMuch},
        {"drums after good files", drumsLast, "'drums/Beat.kvdrums' is a kind of file a bundle can't hold"},
        {"a preset", many(1, "preset"), "'irs/0.wav' is a kind of file a bundle can't hold"},
        {"no kind", many(1, ""), "'irs/0.wav' is a kind of file a bundle can't hold"},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        kv::bundle::Written const written = kv::bundle::write(json::object(), test.files);
        EXPECT_EQ(written.error, test.error);
        EXPECT_EQ(written.bytes.empty(), !test.error.empty());
    }
}

}  // namespace

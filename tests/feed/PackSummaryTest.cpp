/*
 * Checks how the bytes of a content pack become either a summary or a refusal message, and how
 * free text becomes id words. Archives are built in memory: summaryArchive writes well-formed
 * ones, while craftArchive lets a test list a size that the payload does not have. Both kinds go
 * through summaryOf, which folds the two outcomes into one variant, so a single equality can check
 * either. The id word test needs no archive and calls idWordsFor directly.
 */
#include "kv/feed/PackSummary.h"

#include <gtest/gtest.h>

#include <utility>

#include "../zip/CraftedArchive.h"
#include "TempFolder.h"
#include "kv/zip/Crc32.h"
#include "kv/zip/WriteStored.h"

using kv::feed::PackSummary;

namespace {

using SummaryFiles = std::vector<std::pair<std::string, std::string>>;

// The root is put in front of each name as it stands, so it must bring its own slash: "Tones 1.2/"
// turns "pack.json" into "Tones 1.2/pack.json".
std::vector<std::byte> summaryArchive(SummaryFiles const& files, std::string const& root = "") {
    std::vector<kv::zip::StoredFile> stored;
    for (auto const& [name, text] : files) stored.push_back({root + name, kv::test::byteVector(text)});
    return *kv::zip::writeStored(stored);
}

// Each field has a text of its own, so two fields swapped by the reader would show. There is no
// "native" key, which is why the expected summary has native false.
std::string const summaryPackJson =
    R"({"id": "tones", "name": "Tones", "version": "1.2", "author": "A", "license": "L", "description": "D"})";

/// The summary, or the message of a refusal; the message must be left alone on success.
std::variant<PackSummary, std::string> summaryOf(std::vector<std::byte> const& archive) {
    // The start value differs from the refusals expected below, so a write to the message on
    // success is caught by the check further down.
    std::string error = "untouched";
    std::optional<PackSummary> summary = kv::feed::summarizePack(archive, error);
    if (!summary) return error;
    EXPECT_EQ(error, "untouched");
    return *summary;
}

}  // namespace

TEST(PackSummary, ATopFolderAndAFlatArchiveGiveTheSameSummary) {
    // Three ids survive from this list. A module file counts when it lies directly in modules/,
    // ends in lower-case ".json" and holds an object whose id is a string. That drops deep.json,
    // loud.JSON and other/c.json for their place or name, and broken.json (no closing brace),
    // no-id.json, number.json and list.json for their content.
    SummaryFiles const files{
        {"modules/", ""},
        {"modules/b.json", R"({"id": "tones.b", "name": "B"})"},
        {"modules/upper.json", R"({"id": "Tones.up"})"},  // byte order: upper case first
        {"modules/again.json", R"({"id": "tones.b"})"},
        {"modules/sub/deep.json", R"({"id": "tones.deep"})"},
        {"modules/broken.json", R"({"id": "tones.broken")"},
        {"modules/no-id.json", R"({"name": "X"})"},
        {"modules/number.json", R"({"id": 3})"},
        {"modules/list.json", R"(["tones.list"])"},
        {"modules/loud.JSON", R"({"id": "tones.loud"})"},
        {"other/c.json", R"({"id": "tones.c"})"},
        {"pack.json", summaryPackJson},
        {"irs/room.wav", "RIFF"},
    };
    // The ids are sorted themselves: archive order would give tones.b, Tones.up, tones.b, and file
    // name order would put Tones.up last. The second tones.b comes from again.json, so duplicates
    // are kept.
    PackSummary const expected{.id = "tones",
                               .name = "Tones",
                               .version = "1.2",
                               .author = "A",
                               .license = "L",
                               .description = "D",
                               .modules = {"Tones.up", "tones.b", "tones.b"},
                               .native = false};
    // The expected value is wrapped because two variants compare only when both sides have the
    // same variant type.
    EXPECT_EQ(summaryOf(summaryArchive(files)), (std::variant<PackSummary, std::string>(expected)));
    EXPECT_EQ(summaryOf(summaryArchive(files, "Tones 1.2/")), (std::variant<PackSummary, std::string>(expected)));
}

TEST(PackSummary, NeverTakesMacMetadataAndSeesNativeCode) {
    // The manifest leaves out the description, and a summary must still come out of it.
    std::string const nativeJson = R"({"id": "tones", "name": "Tones", "version": "1", "author": "A",
                                       "license": "L", "native": {"macos-arm64": "lib/tones.dylib"}})";
    // The metadata entries come first, so a reader that took the first pack.json it met would stop
    // at "not json".
    auto const result = summaryOf(summaryArchive({{"__MACOSX/pack.json", "not json"},
                                                  {"__MACOSX/modules/a.json", R"({"id": "tones.mac"})"},
                                                  {"pack.json", nativeJson},
                                                  {"modules/a.json", R"({"id": "tones.a"})"}}));
    // This must end the test on a refusal, since the std::get calls below would throw. The message
    // is streamed only on failure, when the variant does hold the string.
    ASSERT_TRUE(std::holds_alternative<PackSummary>(result)) << std::get<std::string>(result);
    EXPECT_TRUE(std::get<PackSummary>(result).native);
    // An exact list, so that tones.mac from the metadata folder would fail it.
    EXPECT_EQ(std::get<PackSummary>(result).modules, std::vector<std::string>{"tones.a"});
}

TEST(PackSummary, SaysWhyBytesAreNotAPack) {
    // The size is given apart from the payload while the checksum is the payload's own, so the
    // listed size is the one thing wrong with the entry.
    auto const listedLarger = [](std::string const& name, std::string const& text, std::uint32_t size) {
        return kv::test::zip::CraftedEntry{.name = name, .payload = kv::test::byteVector(text), .size = size,
                                           .crc = kv::zip::crc32(kv::test::bytesOf(text))};
    };
    struct Case {
        char const* what;
        std::vector<std::byte> archive;
        std::string expected;
    };
    // Two cases turn on the listed size. 262145 is one byte over the limit though the payload has
    // two bytes, so the listing alone brings the refusal. A listed 3 is well within the limit but
    // does not fit the two bytes there, which counts as damage. Both messages name the entry with
    // its folder, as in 'T/pack.json'.
    std::vector<Case> const cases{
        {"not a zip", kv::test::byteVector(summaryPackJson), "it is not a zip archive"},
        {"an empty archive", summaryArchive({}), "there is no pack.json in it"},
        {"pack.json two folders deep", summaryArchive({{"a/b/pack.json", summaryPackJson}}),
         "there is no pack.json in it"},
        {"only Mac metadata", summaryArchive({{"__MACOSX/pack.json", summaryPackJson}}), "there is no pack.json in it"},
        {"a folder named pack.json", summaryArchive({{"pack.json/", ""}}), "there is no pack.json in it"},
        {"a pack.json listed too large", kv::test::zip::craftArchive({listedLarger("pack.json", "{}", 262145)}),
         "'pack.json': it is larger than 262144 bytes"},
        {"a damaged pack.json", kv::test::zip::craftArchive({listedLarger("T/pack.json", "{}", 3)}),
         "'T/pack.json': it is damaged"},
        {"a pack.json that is not JSON", summaryArchive({{"pack.json", "// c\n" + summaryPackJson}}),
         "its pack.json is not valid JSON"},
        {"a pack.json without a name", summaryArchive({{"pack.json", R"({"id": "tones"})"}}),
         "pack.json needs 'name'"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(summaryOf(c.archive), (std::variant<PackSummary, std::string>(c.expected)));
    }
}

// An oversized module file costs the pack only that module, whereas an oversized pack.json refuses
// the whole pack.
TEST(PackSummary, SkipsAModuleFileListedTooLarge) {
    auto const text = std::string(R"({"id": "tones.big"})");
    // The manifest is listed truthfully so that the pack itself is accepted. The module text is
    // valid and would give tones.big if its listed size were ignored.
    auto const archive = kv::test::zip::craftArchive(
        {{.name = "pack.json", .payload = kv::test::byteVector(summaryPackJson),
          .size = std::uint32_t(summaryPackJson.size()), .crc = kv::zip::crc32(kv::test::bytesOf(summaryPackJson))},
         {.name = "modules/big.json", .payload = kv::test::byteVector(text), .size = 262145,
          .crc = kv::zip::crc32(kv::test::bytesOf(text))}});
    auto const result = summaryOf(archive);
    ASSERT_TRUE(std::holds_alternative<PackSummary>(result)) << std::get<std::string>(result);
    EXPECT_TRUE(std::get<PackSummary>(result).modules.empty());
}

TEST(PackSummary, IdWordsKeepLettersAndDigitsBetweenSingleHyphens) {
    struct Case {
        // A std::string rather than a C string, so that the last case can carry a zero byte; its
        // explicit length of 3 keeps the "b" behind it.
        std::string text;
        std::string expected;
    };
    // A run of other bytes becomes one hyphen between words and nothing at either end:
    // "--Fuzz--Face--" gives "fuzz-face". The literals with Ü are split after \x9C because a hex
    // escape takes in all hex digits that follow, and "be" would be read as two more.
    std::vector<Case> const cases{
        {"My Great_Pack!", "my-great-pack"},
        {"   Amp    2   ", "amp-2"},
        {"\xC3\x9C"
         "ber Amp",
         "ber-amp"},  // both bytes of the Ü part words
        {"Amp\xC3\x9C"
         "ber",
         "amp-ber"},
        {"", ""},
        {"!? ---", ""},
        {"ABC123xyz", "abc123xyz"},
        {"--Fuzz--Face--", "fuzz-face"},
        {std::string("a\0b", 3), "a-b"},
    };
    for (auto const& c : cases) EXPECT_EQ(kv::feed::idWordsFor(c.text), c.expected) << c.text;
}

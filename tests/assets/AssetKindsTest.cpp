/*
 * Tests the registry that maps a kind's id to its name, extensions, decoder and optional
 * summariser. Sources add their kinds to a shared list during static initialisation; withBuiltIns
 * puts four fixed kinds first and then appends that list, skipping repeated ids. Lookups go
 * through find, and the decoders and summarisers reached that way turn standard exceptions into
 * failed results.
 */
#include "kv/assets/AssetKinds.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

using kv::test::bytesOf;

namespace {

// A kind without a decoder is refused by add, so the test kinds need one even where it is never
// run.
kv::Decoded decodeNothing(std::span<std::byte const>, kv::DecodeContext const&) { return {nullptr, "nothing"}; }

kv::AssetKind kindNamed(std::string id, std::string name = "test file") {
    kv::AssetKind kind;
    kind.id = std::move(id);
    kind.name = std::move(name);
    kind.extensions = {".test"};
    kind.decode = decodeNothing;
    return kind;
}

// Registered the way module sources do it: during static initialisation. The second
// repeats a built-in id and must be left out.
bool const kvAssetKindRegistered = [] {
    // The list is shared by the whole program, so these two entries are present in every test that
    // calls withBuiltIns.
    kv::detail::builtInAssetKinds().push_back(kindNamed("registered-test", "registered test file"));
    kv::detail::builtInAssetKinds().push_back(kindNamed("ir", "impostor"));
    return true;
}();

}  // namespace

TEST(AssetKinds, BuiltInsPutTheAssetKindsFirst) {
    ASSERT_TRUE(kvAssetKindRegistered);
    kv::AssetKinds const kinds = kv::AssetKinds::withBuiltIns();
    std::vector<std::string> ids;
    for (kv::AssetKind const& kind : kinds) ids.push_back(kind.id);
    // Four fixed kinds and at least the one registered above. It is an ASSERT because the next
    // line steps four past the beginning.
    ASSERT_GE(ids.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 4), (std::vector<std::string>{"ir", "cab", "samples", "drums"}));

    // Then each registered kind in its order, repeated ids left out.
    std::vector<std::string> expected{"ir", "cab", "samples", "drums"};
    std::set<std::string> seen(expected.begin(), expected.end());
    // The expected order is computed from the list, because other sources linked into the program
    // may register kinds too. insert reports false for an id already seen, which drops the second
    // "ir".
    for (kv::AssetKind const& kind : kv::detail::builtInAssetKinds())
        if (seen.insert(kind.id).second) expected.push_back(kind.id);
    EXPECT_EQ(ids, expected);
    // The impostor must neither replace the first "ir" nor change its name.
    EXPECT_EQ(kinds.find("ir")->name, "impulse response");
    EXPECT_NE(kinds.find("registered-test"), nullptr);

    struct Row {
        char const* id;
        char const* name;
        std::vector<std::string> extensions;
        bool audio;
        bool summarises;
    };
    // The extensions are those a decoder reads, not all that can be imported: MIDI files are
    // missing from drums because the import turns them into .kvdrums.
    for (Row const& row : {Row{"ir", "impulse response", {".wav", ".flac"}, true, false},
                           Row{"cab", "cab model", {".json"}, false, false},
                           Row{"samples", "recording", {".wav", ".flac", ".mp3"}, true, false},
                           Row{"drums", "drum pattern", {".kvdrums"}, false, true}}) {
        SCOPED_TRACE(row.id);
        kv::AssetKind const* kind = kinds.find(row.id);
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(kind->name, row.name);
        EXPECT_EQ(kind->extensions, row.extensions);
        EXPECT_EQ(kind->audio, row.audio);
        EXPECT_FALSE(kind->readsRelated);
        EXPECT_TRUE(kind->decode);
        EXPECT_EQ(bool(kind->summarise), row.summarises);
    }
}

TEST(AssetKinds, FindMatchesIdsExactly) {
    kv::AssetKinds const kinds = kv::AssetKinds::withBuiltIns();
    EXPECT_EQ(kinds.find("IR"), nullptr);
    EXPECT_EQ(kinds.find("i"), nullptr);
    EXPECT_EQ(kinds.find(""), nullptr);
    EXPECT_EQ(kinds.find("cab")->id, "cab");
}

TEST(AssetKinds, AddRefusesBadAndRepeatedKinds) {
    kv::AssetKinds kinds;
    EXPECT_TRUE(kinds.add(kindNamed("a")));
    kv::AssetKind noDecoder = kindNamed("b");
    noDecoder.decode = nullptr;
    // One refusal for each rule: a repeated id, an empty id and a missing decoder. The first "a"
    // must survive with its own name.
    for (kv::AssetKind const& refused : {kindNamed("a", "again"), kindNamed(""), noDecoder}) {
        SCOPED_TRACE(refused.id);
        EXPECT_FALSE(kinds.add(refused));
        EXPECT_EQ(kinds.size(), 1u);
        EXPECT_EQ(kinds.find("a")->name, "test file");
    }
}

TEST(AssetKinds, ThrowingDecodersAndSummarisersBecomeFailures) {
    kv::AssetKind kind = kindNamed("throws", "impulse response");
    kind.decode = [](std::span<std::byte const>, kv::DecodeContext const&) -> kv::Decoded {
        throw std::runtime_error("broken");
    };
    kind.summarise = [](std::span<std::byte const>) -> std::optional<kv::AssetSummary> { throw std::out_of_range("x"); };
    kv::AssetKind foreign = kindNamed("foreign");
    // An int does not derive from std::exception, so this one is expected to reach the caller.
    foreign.decode = [](std::span<std::byte const>, kv::DecodeContext const&) -> kv::Decoded { throw 42; };
    kv::AssetKinds kinds;
    ASSERT_TRUE(kinds.add(kind));
    ASSERT_TRUE(kinds.add(foreign));

    // The text is built from the kind's name, and "broken" from the exception does not appear in
    // it.
    kv::Decoded const decoded = kinds.find("throws")->decode(bytesOf("x"), {});
    EXPECT_EQ(decoded.asset, nullptr);
    EXPECT_EQ(decoded.error, "This impulse response file is damaged.");
    EXPECT_FALSE(kinds.find("throws")->summarise(bytesOf("x")));
    // Only the standard family is caught.
    EXPECT_THROW(kinds.find("foreign")->decode(bytesOf("x"), {}), int);
}

TEST(AssetKinds, DrumsKindReportsWronglyTypedTextsAsDamage) {
    kv::AssetKinds const kinds = kv::AssetKinds::withBuiltIns();
    kv::AssetKind const& drums = *kinds.find("drums");
    // Valid JSON with the right format, but the name is a number. The wrong type must come out as
    // damage and an empty summary, not as an exception from the JSON library.
    std::string_view const badName = R"({"format": "korvel-drums", "version": 1, "name": 7, "steps": 4, "bars": [{}]})";
    kv::Decoded const decoded = drums.decode(bytesOf(badName), {});
    EXPECT_EQ(decoded.asset, nullptr);
    EXPECT_EQ(decoded.error, "This drum pattern file is damaged.");
    EXPECT_FALSE(drums.summarise(bytesOf(badName)));
}

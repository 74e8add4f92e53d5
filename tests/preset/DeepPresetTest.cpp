/*
 * Checks that presets and saved states past their limits on nesting, node count and size are
 * refused, and that values exactly at the nesting limit still pass. Documents built in memory go
 * to the reader, the summary and the state encoder and decoder; a refusal shows as an empty
 * optional, an error text or an empty blob. The 150000-level cases go through runOnSmallStack, as
 * code that recursed once per level would need that many nested calls.
 */
#include <gtest/gtest.h>

#include "SmallStack.h"
#include "TestRegistry.h"
#include "kv/base/Json.h"
#include "kv/preset/Preset.h"
#include "kv/preset/StateBlob.h"
#include "kv/session/Limits.h"
#include "kv/session/Session.h"

namespace {

using kv::json;
namespace preset = kv::preset;

constexpr std::size_t hostileNesting = 150000;
kv::ModuleRegistry const deepRegistry = kv::test::presetTestRegistry();

// Nesting counts from the document object itself, so the total is levels + 1: 63 arrays under
// "meta" make 64. Passing "rig" replaces the valid rig with the arrays.
json deepPreset(char const* member, std::size_t levels) {
    json document = {{"format", 1}, {"kind", "rig"}, {"rig", {{"nodes", json::array()}}}};
    document[member] = kv::test::nestedArrays<json>(levels);
    return document;
}

TEST(DeepPreset, ReadAndSummaryRefuseDeepMembersWithoutCopyingThem) {
    for (char const* member : {"meta", "rig", "extra"}) {
        SCOPED_TRACE(member);
        kv::test::runOnSmallStack([&] {
            json document = deepPreset(member, hostileNesting);
            // The summary has to come first, because the read below moves the document away.
            EXPECT_FALSE(preset::summarize(document).has_value());
            preset::ReadResult const read =
                preset::read(std::move(document), deepRegistry, preset::builtInMigrations());
            EXPECT_EQ(read.error, "this preset nests its values more than 64 levels deep");
        });
    }
    // A file may nest 64 levels: "meta" holds 63 of them.
    EXPECT_TRUE(preset::read(deepPreset("meta", 63), deepRegistry, preset::builtInMigrations()));
    EXPECT_TRUE(preset::summarize(deepPreset("meta", 63)).has_value());
}

TEST(DeepPreset, TheSavedStateKeepsItsLimit) {
    kv::test::runOnSmallStack([] {
        json session = kv::session::makeDefault();
        session["ui"]["deep"] = kv::test::nestedArrays<json>(hostileNesting);
        EXPECT_TRUE(preset::encodeState(session, deepRegistry).empty());
    });
    // 61 levels under "/ui/deep" make a session of 63, its preset 64: it goes round.
    json session = kv::session::makeDefault();
    session["ui"]["deep"] = kv::test::nestedArrays<json>(61);
    std::vector<std::uint8_t> const blob = preset::encodeState(session, deepRegistry);
    preset::ReadResult const back =
        preset::decodeState(blob, deepRegistry, preset::builtInMigrations(), preset::Trailing::refuse);
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(back.read->document["ui"]["deep"], session["ui"]["deep"]);
    // One array more makes the session 64 levels and its preset 65, so the encoder answers with an
    // empty blob.
    session["ui"]["deep"] = kv::test::nestedArrays<json>(62);
    EXPECT_TRUE(preset::encodeState(session, deepRegistry).empty());
}

TEST(PresetLimits, RigsAndSavedStatesPastTheLimitsAreRefused) {
    json nodes = json::array();
    // Ids run from n0 to n256: 257 nodes, one past the limit, all distinct so that no repeated id
    // can cause the refusal.
    for (int i = 0; i < 257; ++i) nodes.push_back({{"id", "n" + std::to_string(i)}, {"module", "test.one"}});
    json rig = {{"format", 1}, {"kind", "rig"}, {"rig", {{"nodes", nodes}}}};
    EXPECT_EQ(preset::read(rig, deepRegistry, preset::builtInMigrations()).error, "a rig holds at most 256 nodes");
    json session = kv::session::makeDefault();
    session["tracks"][0]["rig"]["nodes"] = nodes;
    json const file = {{"format", 1}, {"kind", "session"}, {"session", session}};
    EXPECT_EQ(preset::read(file, deepRegistry, preset::builtInMigrations()).error,
              "track 'track-1': a rig holds at most 256 nodes");

    // Past 16 MiB after the header, a blob is refused before it is decoded.
    std::vector<std::uint8_t> blob{'K', 'V', 'B', 'L', 1};
    // The five header bytes are not counted: the body alone is one byte more than maxBytes.
    blob.resize(blob.size() + kv::session::maxBytes + 1, 0xF6);
    EXPECT_EQ(preset::decodeState(blob, deepRegistry, preset::builtInMigrations(), preset::Trailing::allow).error,
              "the saved state is too large");
}

}  // namespace

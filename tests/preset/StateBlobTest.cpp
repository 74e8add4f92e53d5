/*
 * Checks the blob that carries a session as saved state: the four letters KVBL, a version byte,
 * then a CBOR document holding the session and what travels beside it. The tests either encode a
 * session and decode it again, or build and patch bytes by hand to reach inputs the encoder does
 * not write. The CBOR part starts at offset 5, so the tests that look inside or rebuild a blob cut
 * it there. Every decode goes through one helper and one shared registry, and a refused blob must
 * give no document and an exact error text.
 */
#include <gtest/gtest.h>

#include "TestRegistry.h"
#include "kv/base/Json.h"
#include "kv/preset/StateBlob.h"
#include "kv/session/Session.h"

namespace {

using kv::json;
namespace preset = kv::preset;
using Bytes = std::vector<std::uint8_t>;

// Shared and const, so no test can change what another one sees. Encoding looks modules up here:
// "test.packed" belongs to the pack "tones", which the round trip relies on.
kv::ModuleRegistry const blobRegistry = kv::test::presetTestRegistry();

preset::ReadResult decode(Bytes const& blob, preset::Trailing trailing = preset::Trailing::refuse) {
    return preset::decodeState(blob, blobRegistry, preset::builtInMigrations(), trailing);
}

// Puts a valid header before any document, so a test can reach the checks behind the header with
// content encodeState would not produce. to_cbor appends to the vector, which is why the header
// has to be there first.
Bytes blobOf(json const& value) {
    Bytes blob{'K', 'V', 'B', 'L', 1};
    json::to_cbor(value, blob);
    return blob;
}

// The node names its module and an asset but no pack, so a pack found in the encoded form must
// have been added while encoding.
json sessionWithNodes() {
    json session = kv::session::makeDefault();
    session["tracks"][0]["rig"]["nodes"] = {
        {{"id", "p"}, {"module", "test.packed"}, {"assets", {{"ir", "a.wav"}}}}};
    return session;
}

TEST(StateBlob, RoundTripsASession) {
    json const session = sessionWithNodes();
    Bytes const blob = preset::encodeState(session, blobRegistry);
    // The iterator arithmetic below needs five bytes to exist, so a shorter blob has to end the
    // test here.
    ASSERT_GE(blob.size(), 5u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 5), (Bytes{'K', 'V', 'B', 'L', 1}));
    json const inside = json::from_cbor(blob.begin() + 5, blob.end());
    // The pack comes from the registry entry for "test.packed", not from the session.
    EXPECT_EQ(inside["session"]["tracks"][0]["rig"]["nodes"][0]["pack"], "tones");
    EXPECT_EQ(inside["assets"], json({{{"path", "a.wav"}, {"name", "a"}}}));

    preset::ReadResult const result = decode(blob);
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result.read->kind, preset::Kind::session);
    // The input node had no "pack", so equality also shows that what encoding added is gone again
    // after decoding.
    EXPECT_EQ(result.read->document, session);
    EXPECT_TRUE(result.read->notes.empty());
}

/// The automation slots' values ride beside the session; a list that is not one of at most
/// 64 numbers is read as none, and the session still loads.
TEST(StateBlob, AutomationSlotValuesTravelBesideTheSession) {
    // These values are exact in binary floating point, so they can be compared with plain equality
    // after the trip.
    std::vector<float> const slots{0.0f, 0.25f, 1.0f};
    preset::ReadResult const result = decode(preset::encodeState(kv::session::makeDefault(), blobRegistry, slots));
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result.read->automationSlots, slots);
    struct Case {
        json list;
        std::vector<float> read;
    };
    // Numbers out of range are clamped to 0..1, so 2.0, -1.0, 0.5 becomes 1, 0, 0.5. The other
    // lists are dropped whole: a text element, an object, 65 numbers (one over the limit) and a
    // bare number.
    for (Case const& test : {Case{json::array({2.0, -1.0, 0.5}), {1.0f, 0.0f, 0.5f}}, Case{json::array({"x"}), {}},
                             Case{json::object(), {}}, Case{json(std::vector<double>(65, 0.5)), {}},
                             Case{json(7), {}}}) {
        Bytes blob = preset::encodeState(kv::session::makeDefault(), blobRegistry);
        json preset = json::from_cbor(blob.begin() + 5, blob.end());
        preset["automationSlots"] = test.list;
        // Keeps just the header, so that the changed document is appended right behind it.
        blob.resize(5);
        json::to_cbor(preset, blob);
        preset::ReadResult const read = decode(blob);
        ASSERT_TRUE(read) << read.error;
        EXPECT_EQ(read.read->automationSlots, test.read) << test.list.dump();
    }
}

TEST(StateBlob, TrailingBytesAreRefusedUnlessAllowed) {
    Bytes blob = preset::encodeState(kv::session::makeDefault(), blobRegistry);
    // The document before these bytes is complete, so the refusal can only come from what follows
    // it.
    blob.insert(blob.end(), {0xDE, 0xAD, 0xBE});
    EXPECT_EQ(decode(blob).error, "the saved state is damaged");
    EXPECT_TRUE(decode(blob, preset::Trailing::allow));
}

TEST(StateBlob, RefusesWhatIsNotASessionState) {
    Bytes const header{'K', 'V', 'B', 'L', 1};
    Bytes rig = blobOf(json{{"format", 1}, {"kind", "rig"}, {"rig", json::object()}});
    Bytes newerFormat = blobOf(json{{"format", 2}, {"kind", "session"}, {"session", json::object()}});
    Bytes version2 = preset::encodeState(kv::session::makeDefault(), blobRegistry);
    // Byte 4 is the version. The version 0 blob below is copied from this one and differs in that
    // byte alone; both get the same "newer version" text.
    version2[4] = 2;
    Bytes version0 = version2;
    version0[4] = 0;
    Bytes truncated = preset::encodeState(kv::session::makeDefault(), blobRegistry);
    // The header stays intact and the document loses its end, so the error is about damage and not
    // about the magic.
    truncated.resize(truncated.size() - 3);

    struct Case {
        char const* what;
        Bytes blob;
        std::string expected;
    } const cases[] = {
        {"empty", {}, "this is not a saved Korvel state"},
        {"four bytes", {'K', 'V', 'B', 'L'}, "this is not a saved Korvel state"},
        {"wrong magic", {'K', 'V', 'B', 'X', 1, 0xA0}, "this is not a saved Korvel state"},
        {"version 2", version2, "this state was saved by a newer version of Korvel"},
        {"version 0", version0, "this state was saved by a newer version of Korvel"},
        {"header only", header, "the saved state is damaged"},
        {"truncated", truncated, "the saved state is damaged"},
        {"a rig preset", rig, "the saved state holds no session"},
        {"a newer preset", newerFormat, "this preset was saved by a newer version of Korvel (format 2)"},
        {"a tagged value", {'K', 'V', 'B', 'L', 1, 0xC1, 0x00}, "the saved state is damaged"},
    };
    // The trace names the row when a check fails, since the rows share the same two expectations.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        preset::ReadResult const result = decode(c.blob);
        EXPECT_FALSE(result.read.has_value());
        EXPECT_EQ(result.error, c.expected);
    }
}

TEST(StateBlob, ABareSessionIsWrappedLikeAPresetFile) {
    // The session is encoded without the preset members around it, so decoding has to migrate it.
    // The note tells the user that this happened.
    preset::ReadResult const result = decode(blobOf(kv::session::makeDefault()));
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result.read->notes,
              std::vector<std::string>{
                  "Updated the file from version 0 (bare rigs and sessions became preset files)"});
}

// A host project file is outside input: these blobs once crashed a decoder or let an
// exception out of it.
TEST(StateBlob, HostileBlobsAreDamagedNotFatal) {
    // The final byte gives the innermost array its element, so the input is complete and is
    // refused for its 200000 levels, not for being cut short.
    Bytes deepArrays{'K', 'V', 'B', 'L', 1};
    deepArrays.insert(deepArrays.end(), 200000, 0x81);  // arrays of one element, nested
    deepArrays.push_back(0x00);

    Bytes deepMaps{'K', 'V', 'B', 'L', 1};
    for (int i = 0; i < 100000; ++i) deepMaps.insert(deepMaps.end(), {0xA1, 0x61, 'k'});
    deepMaps.push_back(0x00);

    Bytes badText = blobOf(json{{"format", 1}, {"kind", "session"}, {"session", json::object()}});
    Bytes const needle{'s', 'e', 's', 's', 'i', 'o', 'n'};
    // The first match is the value of "kind", which is written before the "session" key.
    // Overwriting one letter keeps the text's length, so the document's structure still holds and
    // only the text is malformed.
    auto const at = std::search(badText.begin(), badText.end(), needle.begin(), needle.end());
    ASSERT_NE(at, badText.end());
    *(at + 1) = 0xC3;  // a lead byte followed by an ASCII letter
    Bytes surrogate{'K', 'V', 'B', 'L', 1, 0xA1, 0x63, 0xED, 0xA0, 0x80, 0x00};
    Bytes hugeLength{'K', 'V', 'B', 'L', 1, 0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes hugeText{'K', 'V', 'B', 'L', 1, 0x7B, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    for (Bytes const* blob : {&deepArrays, &deepMaps, &badText, &surrogate, &hugeLength, &hugeText}) {
        // Allowing trailing bytes must not relax any check on the document itself, so both modes
        // have to refuse.
        for (preset::Trailing trailing : {preset::Trailing::refuse, preset::Trailing::allow}) {
            preset::ReadResult const result = decode(*blob, trailing);
            EXPECT_FALSE(result.read.has_value());
            EXPECT_EQ(result.error, "the saved state is damaged");
        }
    }
}

TEST(StateBlob, NestingWithinTheLimitStillDecodes) {
    json session = kv::session::makeDefault();
    json deep = 1;
    // Wraps the number 1 in 40 arrays. They sit inside the preset, session and "ui" maps, so the
    // decoder meets 43 nested containers.
    for (int i = 0; i < 40; ++i) deep = json::array({deep});
    session["ui"]["deep"] = deep;
    preset::ReadResult const result = decode(preset::encodeState(session, blobRegistry));
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result.read->document["ui"]["deep"], deep);
}

}  // namespace

/*
 * Follows preset documents through reading, writing and summarizing. read checks a document,
 * updates old ones and gives back the bare rig or session with its meta and notes, or only an
 * error text. make goes the other way and adds module versions, packs and an asset list. summarize
 * pulls out only kind, meta and module names, and differs from read in what it accepts. Small
 * helpers build rig and session documents, so that a case spells out just the part it is about.
 */
#include <gtest/gtest.h>

#include "TestRegistry.h"
#include "kv/base/Json.h"
#include "kv/preset/Preset.h"
#include "kv/session/Session.h"

namespace {

using kv::json;
using kv::preset::Kind;
namespace preset = kv::preset;

// Used by the read and make calls here: the version and pack it has for a module decide what gets
// stripped, noted or written.
kv::ModuleRegistry const presetRegistry = kv::test::presetTestRegistry();

// Takes a copy because the document is moved into read; callers keep theirs and can use it again.
preset::ReadResult readPreset(json document) {
    return preset::read(std::move(document), presetRegistry, preset::builtInMigrations());
}

// Leaves out meta, which read allows: the meta then comes out empty.
json rigPreset(json rig) {
    return {{"format", 1}, {"kind", "rig"}, {"rig", std::move(rig)}};
}

// Makes a session with one track per rig, with the ids t1, t2 and so on. Each track is a copy of
// the default session's first one, so it has the fields a valid track needs and only id and rig
// are replaced.
json sessionWithRigs(std::vector<json> rigs) {
    json session = kv::session::makeDefault();
    // Has to be a copy, as the next line throws away the list it comes from.
    json const track = session["tracks"][0];
    session["tracks"] = json::array();
    int index = 0;
    for (json& rig : rigs) {
        json copy = track;
        copy["id"] = std::to_string(++index).insert(0, "t");
        copy["rig"] = std::move(rig);
        session["tracks"].push_back(std::move(copy));
    }
    return session;
}

json sessionPreset(json session) {
    return {{"format", 1}, {"kind", "session"}, {"session", std::move(session)}};
}

TEST(PresetRead, RefusesWithTheTextOfTheFirstFailingCheck) {
    // Nine is one more than a rig may hold. Dropping one gives the eight that must still pass at
    // the end of the test.
    json tooManyScenes = json::array();
    for (int i = 0; i < 9; ++i) tooManyScenes.push_back(json::object());
    json eightScenes = tooManyScenes;
    eightScenes.erase(eightScenes.begin());

    // The first track is fine and only the second is broken, so the error shows that the check
    // goes past the first rig.
    json secondRigBad = sessionWithRigs({json{{"nodes", json::array()}}, json{{"nodes", json::object()}}});
    json versionZero = sessionWithRigs({json::object()});
    // A whole number, so it passes the type check and fails only because no session step starts at
    // 0.
    versionZero["version"] = 0;
    json versionFraction = versionZero;
    // Equal to the current version as a number, but a floating-point value, so it is refused and
    // not taken as 1.
    versionFraction["version"] = 1.0;
    json versionNewer = versionZero;
    versionNewer["version"] = 2;
    // 65 is one track over the limit of 64.
    json manyTracks = sessionWithRigs(std::vector<json>(65, json::object()));

    struct Case {
        char const* what;
        json document;
        std::string expected;
    } const cases[] = {
        {"not an object", json::array(), "a preset must be an object"},
        {"negative format",
         {{"format", -1}, {"kind", "rig"}, {"rig", json::object()}},
         "this preset's format makes no sense"},
        {"newer format",
         {{"format", 2}, {"kind", "rig"}, {"rig", json::object()}},
         "this preset was saved by a newer version of Korvel (format 2)"},
        {"kind in other case",
         {{"format", 1}, {"kind", "Rig"}, {"rig", json::object()}},
         "a preset must be a 'rig' or a 'session'"},
        {"no rig", {{"format", 1}, {"kind", "rig"}}, "this preset has no 'rig'"},
        {"no session", {{"format", 1}, {"kind", "session"}}, "this preset has no 'session'"},
        {"session without version", sessionPreset(json::object()),
         "a session needs a whole-number 'version'"},
        {"session version 1.0", sessionPreset(versionFraction), "a session needs a whole-number 'version'"},
        {"session version 2", sessionPreset(versionNewer),
         "this session was saved by a newer version of Korvel (version 2)"},
        {"session version 0", sessionPreset(versionZero), "no way to update a session from version 0"},
        {"65 tracks", sessionPreset(manyTracks), "a session holds at most 64 tracks"},
        {"rig not an object", rigPreset(json::array()), "a rig must be an object"},
        {"nodes not a list", rigPreset({{"nodes", json::object()}}), "a rig's 'nodes' must be a list"},
        {"connections not a list", rigPreset({{"connections", 3}}), "a rig's 'connections' must be a list"},
        {"nine scenes", rigPreset({{"scenes", tooManyScenes}}), "a rig holds a list of at most 8 scenes"},
        {"scenes an object", rigPreset({{"scenes", json::object()}}),
         "a rig holds a list of at most 8 scenes"},
        {"a scene not an object", rigPreset({{"scenes", {1}}}), "every scene of a rig is an object"},
        {"second track's nodes", sessionPreset(secondRigBad), "a rig's 'nodes' must be a list"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        preset::ReadResult const result = readPreset(c.document);
        // An error comes without a partly read preset.
        EXPECT_FALSE(result.read.has_value());
        EXPECT_EQ(result.error, c.expected);
    }
    // The limit of eight scenes is itself allowed.
    EXPECT_TRUE(readPreset(rigPreset({{"scenes", eightScenes}})));
}

TEST(PresetRead, ReadsBareAndOddFormatsAsBareDocuments) {
    std::string const wrapped =
        "Updated the file from version 0 (bare rigs and sessions became preset files)";
    // A missing format, 1.5 and the text "1" are not whole numbers, so all three count as version
    // 0 and go through the step that wraps bare documents.
    for (json format : {json(), json(1.5), json("1")}) {
        SCOPED_TRACE(format.dump());
        json document = {{"nodes", json::array()}, {"name", "Old"}};
        // The null value stands for a document with no format key at all.
        if (!format.is_null()) document["format"] = format;
        preset::ReadResult const result = readPreset(document);
        ASSERT_TRUE(result) << result.error;
        EXPECT_EQ(result.read->kind, Kind::rig);
        EXPECT_EQ(result.read->meta.name, "Old");
        // The name has moved to meta and the odd format is gone: wrapping keeps just the rig's own
        // keys.
        EXPECT_EQ(result.read->document, json({{"nodes", json::array()}}));
        EXPECT_EQ(result.read->notes, std::vector<std::string>{wrapped});
    }
}

TEST(PresetRead, RigWithoutNodesAndExtraKeysReadsCleanly) {
    json document = rigPreset(json::object());
    document["comment"] = "ignored";
    preset::ReadResult const result = readPreset(document);
    ASSERT_TRUE(result);
    // read adds no empty nodes list, and the unknown top-level key causes neither an error nor a
    // note.
    EXPECT_EQ(result.read->document, json::object());
    EXPECT_TRUE(result.read->notes.empty());
    EXPECT_EQ(result.read->meta, preset::Meta{});
}

TEST(PresetRead, StripsModuleVersionAndPackOnlyFromRegisteredModules) {
    json const rig = {{"nodes",
                       {{{"id", "a"}, {"module", "test.packed"}, {"moduleVersion", 2}, {"pack", "tones"}},
                        {{"id", "b"}, {"module", "vendor.gone"}, {"moduleVersion", 7}, {"pack", "old"}}}}};
    preset::ReadResult const result = readPreset(rigPreset(rig));
    ASSERT_TRUE(result);
    // The installed module has its own version and pack, so both marks go.
    EXPECT_EQ(result.read->document["nodes"][0], json({{"id", "a"}, {"module", "test.packed"}}));
    // vendor.gone is not in the registry, so its marks stay: nothing else in the node tells which
    // version and pack it came from.
    EXPECT_EQ(result.read->document["nodes"][1], rig["nodes"][1]);
}

TEST(PresetRead, SessionIsValidatedAndGetsTheCurrentVersion) {
    // Version 9 against the installed 4 gives a note and loses its mark, though the node sits
    // inside a track's rig.
    json session =
        sessionWithRigs({json{{"nodes", {{{"id", "n"}, {"module", "test.four"}, {"moduleVersion", 9}}}}}});
    preset::ReadResult const result = readPreset(sessionPreset(session));
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(result.read->kind, Kind::session);
    EXPECT_EQ(result.read->document["version"], 1);
    EXPECT_FALSE(result.read->document["tracks"][0]["rig"]["nodes"][0].contains("moduleVersion"));
    EXPECT_EQ(result.read->notes,
              std::vector<std::string>{
                  "The preset was made with version 9 of test.four; version 4 is installed, so "
                  "settings it does not know are left out"});
}

TEST(PresetMake, WritesTheDocumentThatReadingGivesBack) {
    // Picked for its assets: irs/b.wav is used twice, and x holds a number and not a path, so it
    // must not reach the asset list.
    json const rig = {
        {"nodes",
         {{{"id", "a"}, {"module", "test.one"}, {"assets", {{"ir", "irs/b.wav"}, {"x", 3}}}},
          {{"id", "b"}, {"module", "test.packed"}, {"assets", {{"ir", "irs/b.wav"}, {"cab", "Z/a.json"}}}},
          {{"id", "c"}, {"module", "test.four"}}}},
        {"connections", json::array()}};
    preset::Meta const meta{"Lead", "Me", "Drive", {"rock"}, {"warm", "loud"}, "a lead"};
    json const made = preset::make(Kind::rig, meta, rig, presetRegistry, {});

    EXPECT_EQ(made["format"], 1);
    EXPECT_EQ(made["kind"], "rig");
    EXPECT_EQ(made["meta"], preset::toJson(meta));
    // Version 1 is not written, since a missing moduleVersion is taken as 1 when a node is
    // updated. The versions 2 and 4 below are.
    EXPECT_FALSE(made["rig"]["nodes"][0].contains("moduleVersion"));
    EXPECT_EQ(made["rig"]["nodes"][1]["moduleVersion"], 2);
    EXPECT_EQ(made["rig"]["nodes"][1]["pack"], "tones");
    EXPECT_EQ(made["rig"]["nodes"][2]["moduleVersion"], 4);
    // Byte order puts the upper-case folder first; the repeated path is listed once.
    EXPECT_EQ(made["assets"],
              json({{{"path", "Z/a.json"}, {"name", "a"}}, {{"path", "irs/b.wav"}, {"name", "b"}}}));

    // Reading strips the versions and packs that make added, so the rig comes back as it went in,
    // even with the number under x.
    preset::ReadResult const back = readPreset(made);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.read->document, rig);
    EXPECT_EQ(back.read->meta, meta);
    EXPECT_TRUE(back.read->notes.empty());
}

TEST(PresetMake, AddsIdentitiesWhereTheIdentifierKnowsTheFile) {
    json const rig = {{"nodes", {{{"module", "x"}, {"assets", {{"a", "one.wav"}, {"b", "two.wav"}}}}}}};
    int calls = 0;
    auto const identifier = [&](std::string_view path) -> std::optional<preset::AssetIdentity> {
        // Counted to show that each of the two paths is asked about once.
        ++calls;
        if (path == "one.wav") return preset::AssetIdentity{"00000000000000ff", 42};
        // No value means the file is unknown; its entry then has a path and name but no hash or
        // size.
        return std::nullopt;
    };
    json const made = preset::make(Kind::rig, {}, rig, presetRegistry, identifier);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(made["assets"][0],
              json({{"path", "one.wav"}, {"name", "one"}, {"hash", "00000000000000ff"}, {"size", 42}}));
    EXPECT_EQ(made["assets"][1], json({{"path", "two.wav"}, {"name", "two"}}));
}

TEST(PresetSummarize, PullsKindMetaAndTheFirstRigsModules) {
    // Only the first track's rig counts, so b must not show up. Of its three nodes, the repeated a
    // is kept twice and the one with no module adds nothing.
    json const session = sessionWithRigs({json{{"nodes", {{{"module", "a"}}, {{"module", "a"}}, {{"x", 1}}}}},
                                          json{{"nodes", {{{"module", "b"}}}}}});
    json document = sessionPreset(session);
    document["meta"] = {{"name", "Set"}, {"tags", {"x", 3, "y"}}};
    std::optional<preset::Summary> const summary = preset::summarize(document);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->kind, Kind::session);
    EXPECT_EQ(summary->meta.name, "Set");
    // The 3 among the tags is dropped and the texts around it stay in order.
    EXPECT_EQ(summary->meta.tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(summary->modules, (std::vector<std::string>{"a", "a"}));

    // A session with no tracks still has a summary, only without modules.
    json empty = session;
    empty["tracks"] = json::array();
    ASSERT_TRUE(preset::summarize(sessionPreset(empty)));
    EXPECT_TRUE(preset::summarize(sessionPreset(empty))->modules.empty());

    // read refuses format 2, but a summary is still given, so the name and modules of a newer
    // preset can be shown.
    json newer = rigPreset({{"nodes", {{{"module", "m"}}}}});
    newer["format"] = 2;
    ASSERT_TRUE(preset::summarize(newer));
    EXPECT_EQ(preset::summarize(newer)->modules, std::vector<std::string>{"m"});

    // With no format and no kind, a document with top-level nodes counts as a bare rig.
    std::optional<preset::Summary> const bare = preset::summarize(json{{"nodes", {{{"module", "m"}}}}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->kind, Kind::rig);

    // Stricter than read in one point: format 1.5 with nodes is read as a bare rig, yet it has no
    // summary. The last two have a rig that is no object and a kind in the wrong case.
    for (json refused :
         {json::array(), json{{"format", -1}, {"kind", "rig"}, {"rig", json::object()}},
          json{{"format", 1.5}, {"nodes", json::array()}}, json{{"format", "1"}},
          json{{"format", 1}, {"kind", "rig"}, {"rig", 3}}, json{{"format", 1}, {"kind", "Rig"}}}) {
        SCOPED_TRACE(refused.dump());
        EXPECT_FALSE(preset::summarize(refused));
    }
}

TEST(PresetMeta, ReadsWrongTypesAsEmpty) {
    // A field of the wrong type becomes empty without spoiling the others: 3 gives no name while
    // the author A stays. In a list only the wrong items go, so tags keeps t.
    preset::Meta const meta = preset::metaFromJson(
        json{{"name", 3}, {"author", "A"}, {"genres", "rock"}, {"tags", {1, "t"}}, {"description", nullptr}});
    EXPECT_EQ(meta, (preset::Meta{"", "A", "", {}, {"t"}, ""}));
    // A value that is no object gives an empty Meta and not an error.
    EXPECT_EQ(preset::metaFromJson(json::array()), preset::Meta{});
    EXPECT_EQ(preset::toString(Kind::rig), "rig");
    EXPECT_EQ(preset::toString(Kind::session), "session");
}

}  // namespace

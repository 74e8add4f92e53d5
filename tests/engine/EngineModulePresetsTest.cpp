/*
 * Applies, captures, saves and opens presets for a single module in a rig, and checks which
 * parameter paths count as a press. Each test builds a PresetRig whose only track holds an amp, a
 * looper and a node of an unregistered module, in that order. Results are read back from the
 * node's JSON, the notes, the undo state and the preset library, which is kept in a temporary
 * folder. The last test adds a pack while the engine runs, and expects the press answers and the
 * preset list to follow.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GraphTestModules.h"
#include "TempFolder.h"
#include "kv/document/Operation.h"
#include "kv/engine/Engine.h"
#include "kv/modulepreset/Library.h"
#include "kv/session/Session.h"

using kv::json;

namespace {

namespace fs = std::filesystem;

// The gain's maximum of 8 matters to the tests: a preset asking for 12 has to be cut to it and
// noted.
struct SlotAmpParams {
    kv::FloatParam gain{{.id = "gain", .name = "Gain", .max = 8, .defaultValue = 1}};
    kv::FloatParam tone{{.id = "tone", .name = "Tone", .max = 10, .defaultValue = 5}};
};

/// Two parameters and two asset slots, "a" and "b".
struct SlotAmp : kv::test::graph::InertModule<SlotAmpParams> {
    static constexpr std::string_view kinds[] = {"ir"};
    static constexpr kv::AssetSlot slots[2] = {{.id = "a", .name = "A", .kinds = kinds},
                                               {.id = "b", .name = "B", .kinds = kinds}};
    static inline kv::ModuleInfo const info{
        .id = "test.mp.amp", .name = "Slot Amp", .category = "utility", .slots = slots};
};

// "old" is not a parameter of the amp. It is there to show that a capture leaves such a leftover
// out and that an apply drops it.
json const ampNode = {{"id", "amp"},
                      {"module", "test.mp.amp"},
                      {"params", {{"gain", 2}, {"tone", 3}, {"old", 1}}},
                      {"assets", {{"a", "irs/a.wav"}, {"b", "irs/b.wav"}}}};
// "record" and "half" are both set to 1 so that an apply can show the difference: the momentary
// one stays, the other goes.
json const loopNode = {{"id", "loop"},
                       {"module", "core.utility.looper"},
                       {"params", {{"record", 1}, {"level", -3}, {"half", 1}}}};
// Nothing registers "pack.tap" at first, so this node stands for a missing module until the last
// test writes a pack that provides it.
json const goneNode = {{"id", "gone"}, {"module", "pack.tap"}, {"params", json::object()}};

/// One track whose rig holds the amp, the looper and a node of a module not installed.
json modulePresetSession() {
    // Tests address the nodes by position, amp 0, looper 1 and gone 2, so their order is fixed.
    // The gone node is left unconnected.
    json session = kv::session::makeDefault();
    json track = kv::session::makeTrack("t0", "t0");
    track["rig"] = {{"nodes", json::array({ampNode, loopNode, goneNode})},
                    {"connections", json::array({{{"from", "input"}, {"to", "amp"}},
                                                 {{"from", "amp"}, {"to", "loop"}},
                                                 {{"from", "loop"}, {"to", "output"}}})}};
    session["tracks"] = json::array({track});
    return session;
}

/// An engine with the built-in modules and the amp, on that session, with a user library.
struct PresetRig {
    // Declared before the engine, so it is destroyed after it and the folder still exists while
    // the engine shuts down.
    kv::test::TempFolder user;
    std::unique_ptr<kv::Engine> engine;

    // Expectations here are the non-fatal kind, because a fatal one returns from its function with
    // an expression, which a constructor may not do. The amp has to be added before the registry
    // is moved into the engine, and the user library in the options given is replaced by the
    // temporary folder.
    explicit PresetRig(kv::EngineOptions options = {}) {
        kv::ModuleRegistry modules = kv::ModuleRegistry::withBuiltIns();
        EXPECT_TRUE(modules.add(kv::factoryFor<SlotAmp>()).empty());
        options.locations.userLibrary = user.path();
        engine = std::make_unique<kv::Engine>(std::move(modules), std::move(options));
        EXPECT_FALSE(engine->load(modulePresetSession()));
    }
    // Refers into the session's document, so a test that compares across an edit has to copy the
    // node first.
    json const& node(int index) const { return engine->session().root()["tracks"][0]["rig"]["nodes"][index]; }
};

// Holds one example of each adjustment: a gain of 12 above the range, a "drive" the amp lacks, and
// a file for slot "b" only.
kv::modulepreset::ModulePreset warmPreset() {
    kv::modulepreset::ModulePreset preset;
    preset.name = "Warm";
    preset.module = "test.mp.amp";
    preset.params = {{"gain", 12}, {"drive", 1}};
    preset.assets = {{"b", "irs/warm.wav"}};
    return preset;
}

TEST(EngineModulePresets, AnApplyIsOneUndoStep) {
    PresetRig rig;
    // Filled beforehand to show that a successful apply replaces the notes instead of adding to
    // them.
    std::vector<std::string> notes{"stale"};
    ASSERT_EQ(rig.engine->applyModulePreset(warmPreset(), 0, "amp", &notes), std::nullopt);
    // The parameters are replaced as a whole: "tone" and "old", which the preset does not name,
    // disappear instead of keeping 3 and 1.
    EXPECT_EQ(rig.node(0)["params"], (json{{"gain", 8}}));
    // Slots the preset names take its files; the others keep theirs.
    EXPECT_EQ(rig.node(0)["assets"], (json{{"a", "irs/a.wav"}, {"b", "irs/warm.wav"}}));
    EXPECT_EQ(notes, (std::vector<std::string>{"'Gain' was 12, outside 0 to 8: set to 8",
                                               "Left out what Slot Amp does not have: 'drive'"}));
    EXPECT_EQ(rig.engine->session().undoLabel(), "Load Warm");
    ASSERT_TRUE(rig.engine->session().undo());
    EXPECT_EQ(rig.node(0), ampNode);
    // One undo brought back both parameters and files, and nothing is left, so the initial load is
    // not an undo step either.
    EXPECT_FALSE(rig.engine->session().canUndo());
}

// Two presets chosen one after the other, well inside the document's merge window: each
// is a choice of its own, and one undo goes back only to the first.
TEST(EngineModulePresets, TwoQuickAppliesAreTwoUndoSteps) {
    PresetRig rig;
    kv::modulepreset::ModulePreset first = warmPreset();
    first.assets = json::object();  // one set of the parameters: what a quick edit merges
    kv::modulepreset::ModulePreset second = first;
    second.name = "Bright";
    // A gain of 3 differs from the 8 the first preset is cut to, so the two states can be told
    // apart after the undo.
    second.params = {{"gain", 3}};
    ASSERT_EQ(rig.engine->applyModulePreset(first, 0, "amp", nullptr), std::nullopt);
    json const afterFirst = rig.node(0);
    ASSERT_EQ(rig.engine->applyModulePreset(second, 0, "amp", nullptr), std::nullopt);
    EXPECT_EQ(rig.engine->session().undoLabel(), "Load Bright");
    ASSERT_TRUE(rig.engine->session().undo());
    EXPECT_EQ(rig.node(0), afterFirst);
    EXPECT_EQ(rig.engine->session().undoLabel(), "Load Warm");
}

TEST(EngineModulePresets, MomentaryParametersStayAndAPresetWithoutFilesLeavesTheSlots) {
    PresetRig rig;
    kv::modulepreset::ModulePreset loop;
    loop.name = "Quiet loop";
    loop.module = "core.utility.looper";
    loop.params = {{"level", -6}};
    ASSERT_EQ(rig.engine->applyModulePreset(loop, 0, "loop", nullptr), std::nullopt);
    // The preset names neither "record" nor "half". The momentary "record" keeps the node's own 1,
    // while "half" is dropped like any other unnamed parameter.
    EXPECT_EQ(rig.node(1)["params"], (json{{"level", -6}, {"record", 1}}));  // "half" is gone
    // The looper node had no assets, and a preset without files must not add an empty member.
    EXPECT_FALSE(rig.node(1).contains("assets"));
}

TEST(EngineModulePresets, FailuresChangeNothing) {
    PresetRig rig;
    // Names the same module as the third node and carries no files, so the missing module is the
    // reason left for the refusal.
    kv::modulepreset::ModulePreset gone = warmPreset();
    gone.module = "pack.tap";
    gone.assets = json::object();
    struct Case {
        char const* title;
        kv::modulepreset::ModulePreset preset;
        std::uint64_t track;
        std::string node;
        std::string error;
    };
    std::vector<Case> const cases{
        {"no track", warmPreset(), 9, "amp", "there is no track 9"},
        {"no node", warmPreset(), 0, "amp2", "track 0 has no module 'amp2'"},
        {"another module", warmPreset(), 0, "loop", "'Warm' is a preset for Slot Amp, not for Looper"},
        {"a module not installed", gone, 0, "gone", "there is no module 'pack.tap' here"},
    };
    // Taken before the first failure and compared after the last, so an edit made by any attempt
    // in between would show.
    std::uint64_t const revision = rig.engine->session().revision();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.title);
        // On failure the caller's notes must come back untouched, where a success would have
        // replaced this entry.
        std::vector<std::string> notes{"stale"};
        std::optional<kv::Error> const error =
            rig.engine->applyModulePreset(c.preset, c.track, c.node, &notes);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, c.error);
        EXPECT_EQ(notes, std::vector<std::string>{"stale"});
    }
    // An unregistered module is named by its id.
    std::optional<kv::Error> const named = rig.engine->applyModulePreset(gone, 0, "amp", nullptr);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->message, "'Warm' is a preset for pack.tap, not for Slot Amp");

    std::string const missing = "presets/modules/test.mp.amp/None.kvmodule";
    std::vector<std::string> notes{"stale"};
    // Opening fails in the same way when the file is missing: an error comes back, and the notes
    // and the document stay as they were.
    EXPECT_EQ(rig.engine->openModulePreset(missing, 0, "amp", &notes),
              (kv::Error{"there is no module preset '" + missing + "'"}));
    EXPECT_EQ(notes, std::vector<std::string>{"stale"});
    EXPECT_EQ(rig.engine->session().revision(), revision);
}

TEST(EngineModulePresets, SavingACaptureAndOpeningIt) {
    PresetRig rig;
    kv::modulepreset::Library::Saved const saved =
        rig.engine->saveModulePreset(0, "amp", "Edge", "bright", "");
    std::string const path = "presets/modules/test.mp.amp/Edge.kvmodule";
    ASSERT_EQ(saved.error, "");
    EXPECT_EQ(saved.path, path);
    ASSERT_EQ(rig.engine->modulePresets().entries().size(), 1u);  // listed at once
    kv::modulepreset::ModulePreset const listed = rig.engine->modulePresets().entries()[0].preset;
    EXPECT_EQ(listed.params, (json{{"gain", 2}, {"tone", 3}}));  // "old" is no parameter of the amp
    EXPECT_EQ(listed.assets, (json{{"a", "irs/a.wav"}, {"b", "irs/b.wav"}}));
    EXPECT_EQ(listed.description, "bright");

    // Moves the amp away from the saved state, to a gain of 8 and another file in slot "b".
    // Without this step, opening the preset would restore values that were already there.
    ASSERT_EQ(rig.engine->applyModulePreset(warmPreset(), 0, "amp", nullptr), std::nullopt);
    std::vector<std::string> notes{"stale"};
    ASSERT_EQ(rig.engine->openModulePreset(path, 0, "amp", &notes), std::nullopt);
    EXPECT_EQ(rig.node(0)["params"], (json{{"gain", 2}, {"tone", 3}}));
    EXPECT_EQ(rig.node(0)["assets"], (json{{"a", "irs/a.wav"}, {"b", "irs/b.wav"}}));
    // The saved values all fit the amp, so there is nothing to report, and the stale entry has to
    // be cleared too.
    EXPECT_EQ(notes, std::vector<std::string>{});
    EXPECT_EQ(rig.engine->session().undoLabel(), "Load Edge");
}

TEST(EngineModulePresets, CapturingWhatIsNotThere) {
    PresetRig rig;
    std::string error;
    EXPECT_FALSE(rig.engine->captureModulePreset(0, "gone", "Gone", "", error));
    EXPECT_EQ(error, "there is no module 'pack.tap' here");
    // The same string is used again, so the second failure has to overwrite the first message
    // rather than add to it.
    EXPECT_FALSE(rig.engine->captureModulePreset(1, "amp", "Amp", "", error));
    EXPECT_EQ(error, "there is no track 1");

    kv::modulepreset::Library::Saved const saved = rig.engine->saveModulePreset(0, "gone", "Gone", "", "");
    EXPECT_EQ(saved.path, "");
    EXPECT_EQ(saved.error, "there is no module 'pack.tap' here");
    // The save has to fail before it creates anything, even an empty folder for the module.
    EXPECT_TRUE(fs::is_empty(rig.user.path()));
    EXPECT_TRUE(rig.engine->modulePresets().entries().empty());

    // Turns a node id into its place in the document: "loop" is the second node, hence index 1.
    // This is the path form that isPress reads.
    EXPECT_EQ(rig.engine->nodePath(0, "loop", error), "/tracks/0/rig/nodes/1");
}

TEST(EngineModulePresets, IsPressAnswersOnlyForMomentaryParametersOfNodes) {
    PresetRig rig;
    struct Case {
        char const* path;
        bool press;
    };
    // The first two entries are used again by index after the loop, as the press and the ordinary
    // parameter, so they have to stay in front. The others each spoil one part of the path or name
    // a node that cannot answer.
    Case const cases[] = {
        {"/tracks/0/rig/nodes/1/params/record", true},    {"/tracks/0/rig/nodes/1/params/level", false},
        {"/tracks/0/rig/nodes/1/params/record/x", false}, {"/tracks/0/rig/nodes/one/params/record", false},
        {"/tracks/0/rig/nodes/3/params/record", false},  // past the last node
        {"tracks/0/rig/nodes/1/params/record", false},    {"/tracks/0/rig/nodes/1/assets/record", false},
        {"/tracks/0/rig/nodes/2/params/tap", false},  // a module not installed
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(rig.engine->isPress(c.path), c.press);
    }
    // A press is applied but kept out of undo; another parameter is not.
    ASSERT_FALSE(rig.engine->session().commit(kv::Transaction{"Press", {}, true}.set(cases[0].path, 0)));
    // "record" starts at 1, so reading 0 proves that the press reached the document.
    EXPECT_EQ(rig.node(1)["params"]["record"], 0);
    EXPECT_FALSE(rig.engine->session().canUndo());
    ASSERT_FALSE(rig.engine->session().commit(kv::Transaction{"Level", {}, true}.set(cases[1].path, 0)));
    EXPECT_TRUE(rig.engine->session().canUndo());
}

TEST(EngineModulePresets, APackReloadAsksAgainAndRescansTheLibrary) {
    // Declared before the rig, so the folder outlives the engine that checks it.
    kv::test::TempFolder packs;
    kv::EngineOptions options;
    options.packsFolder = packs.path();
    options.packRescanSeconds = 1e-9;  // every tick checks
    PresetRig rig(options);
    // "pack.tap" comes as a looper, whose "record" is momentary.
    std::string const tap = "/tracks/0/rig/nodes/2/params/record";
    // Asked before the pack exists, so that there is an earlier false answer which the reload has
    // to discard.
    EXPECT_FALSE(rig.engine->isPress(tap));
    // Written straight to disk rather than through saveModulePreset, so the engine can list it
    // only by scanning the folder again.
    kv::test::writeFile(rig.user / "presets/modules/test.mp.amp/Edge.kvmodule",
                        R"({"format": 1, "name": "Edge", "module": "test.mp.amp", "params": {}})");
    rig.engine->waitForAssets();  // the folder is checked on the pool
    EXPECT_FALSE(rig.engine->isPress(tap));  // the empty answer is kept while packs stay

    rig.engine->workerPool().waitIdle();  // no check still running sees the pack half written
    kv::test::writeFile(packs / "tap/pack.json",
                        R"({"id": "pack", "name": "P", "version": "1", "author": "A", "license": "L"})");
    kv::test::writeFile(packs / "tap/modules/tap.json",
                        R"({"id": "pack.tap", "name": "Tap", "base": "core.utility.looper"})");
    rig.engine->waitForAssets();
    // The path and the document are the same as before. Only the pack is new, so the earlier false
    // answer must have been dropped.
    EXPECT_TRUE(rig.engine->isPress(tap));
    // Lets the work on the pool finish before the preset list is read.
    rig.engine->workerPool().waitIdle();
    ASSERT_EQ(rig.engine->modulePresets().entries().size(), 1u);
    EXPECT_EQ(rig.engine->modulePresets().entries()[0].path, "presets/modules/test.mp.amp/Edge.kvmodule");
    EXPECT_TRUE(rig.engine->modulePresets().takeChanged());
}

}  // namespace

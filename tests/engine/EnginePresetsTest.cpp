/*
 * Drives kv::Engine through its preset functions: loading rig and session presets, restoring or
 * discarding a recovery, making presets, choosing asset kinds, preloading assets and listing the
 * library. The helpers build JSON in layers, from a rig to a session or a preset wrapper, and
 * presetEngine loads a session into a fresh engine whose registry also knows SlotPair. A test then
 * acts on the engine and reads the outcome back from the session document, the undo history or the
 * asset loads still held. Preloads start only once the engine is prepared, so tests that expect
 * them call prepare first.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "GraphTestModules.h"
#include "TempFolder.h"
#include "kv/document/Operation.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

using kv::json;

namespace {

/// Two asset slots taking recordings as "ir" first, then "samples"; the second has a
/// default file.
struct SlotPair : kv::test::graph::InertModule<kv::test::graph::NoParams> {
    // The order counts: an extension that decides nothing falls back to the first kind, so
    // "notes.txt" comes out as "ir".
    static constexpr std::string_view kinds[] = {"ir", "samples"};
    // Only "b" has a default, so a node of this module that leaves "b" unset still adds
    // "ir:default.wav" to the preloads checked below.
    static constexpr kv::AssetSlot slots[2] = {{.id = "a", .name = "A", .kinds = kinds},
                                               {.id = "b", .name = "B", .kinds = kinds, .defaultPath = "default.wav"}};
    static inline kv::ModuleInfo const info{.id = "test.slots", .name = "Slots", .category = "utility", .slots = slots};
};

// An empty answer from add means the module was accepted. EXPECT is used because gtest's ASSERT
// macros can't be used in a function that returns a value.
kv::ModuleRegistry presetEngineRegistry() {
    kv::ModuleRegistry modules = kv::test::graph::registry();
    EXPECT_TRUE(modules.add(kv::factoryFor<SlotPair>()).empty());
    return modules;
}

// Wires input to `node` to output. The node's id is the mark by which the tests tell which rig a
// track holds after a load or an undo.
json gainRig(std::string const& node) {
    return {{"nodes", json::array({{{"id", node}, {"module", "test.gain"}, {"params", json::object()}}})},
            {"connections", json::array({{{"from", "input"}, {"to", node}}, {{"from", node}, {"to", "output"}}})}};
}

// Format 1 loads as it stands, whereas a document without a format is updated first and format 2
// is refused. An empty `name` makes an unnamed preset.
json rigPreset(std::string const& name, json rig) {
    return {{"format", 1}, {"kind", "rig"}, {"meta", {{"name", name}}}, {"rig", std::move(rig)}};
}

// The document goes under the key that matches "kind": "session" here, "rig" in rigPreset.
json sessionPreset(std::string const& name, json session) {
    return {{"format", 1}, {"kind", "session"}, {"meta", {{"name", name}}}, {"session", std::move(session)}};
}

/// A session of tracks "t0" .. whose rigs hold one gain node named after the track.
json sessionOfTracks(int count, json mappings = json::array()) {
    json session = kv::session::makeDefault();
    // Drops whatever tracks the default session has, so `count` is exact and 0 gives an empty
    // array.
    session["tracks"] = json::array();
    for (int i = 0; i < count; ++i) {
        std::string const id = "t" + std::to_string(i);
        json track = kv::session::makeTrack(id, id);
        track["rig"] = gainRig(id);
        session["tracks"].push_back(std::move(track));
    }
    session["mappings"] = std::move(mappings);
    return session;
}

/// A valid MIDI mapping: control change `number` on channel 1 steps the setlist on.
json stepMapping(int number) {
    // Only the control number varies, which lets a test tell whose mappings survived a load.
    return {{"source", {{"type", "cc"}, {"channel", 1}, {"number", number}}},
            {"target", {{"type", "setlist"}, {"step", "next"}}}};
}

kv::EngineOptions presetEngineOptions() {
    return {};
}

// load hands back an optional error, so "false" means success; the same holds for the loadPreset,
// openSetlist and restoreRecovery checks below.
std::unique_ptr<kv::Engine> presetEngine(json session, kv::EngineOptions options = presetEngineOptions()) {
    auto engine = std::make_unique<kv::Engine>(presetEngineRegistry(), std::move(options));
    EXPECT_FALSE(engine->load(std::move(session)));
    return engine;
}

// Looked up anew for each check, so no test reads through a reference taken before a load or an
// undo.
json const& rootOf(kv::Engine& engine) {
    return engine.session().root();
}

TEST(EnginePresets, ARigPresetIsOneUndoStepThatKeepsTheUi) {
    auto engine = presetEngine(sessionOfTracks(2));
    ASSERT_FALSE(engine->loadPreset(rigPreset("Crunch", gainRig("crunch")), 1, nullptr, "presets/Crunch.kvpreset"));
    // The label is made from the preset's meta name, not from its file path.
    EXPECT_EQ(engine->session().undoLabel(), "Load Crunch");
    EXPECT_EQ(rootOf(*engine)["tracks"][1]["rig"]["nodes"][0]["id"], "crunch");
    EXPECT_EQ(rootOf(*engine)["tracks"][1]["id"], "t1");  // only the rig is replaced
    EXPECT_EQ(rootOf(*engine)["ui"]["presetName"], "Crunch");
    EXPECT_EQ(rootOf(*engine)["ui"]["presetPath"], "presets/Crunch.kvpreset");
    // A single undo has to bring "t1" back, which proves that the load was one step.
    ASSERT_TRUE(engine->session().undo());
    EXPECT_EQ(rootOf(*engine)["tracks"][1]["rig"]["nodes"][0]["id"], "t1");
    EXPECT_EQ(rootOf(*engine)["ui"]["presetName"], "Crunch");  // the ui is kept out of undo

    // Unnamed, from no file: "Load preset", the name stays, the path goes.
    ASSERT_FALSE(engine->loadPreset(rigPreset("", gainRig("plain")), 0, nullptr, ""));
    // This part builds on the first load: undo left the ui alone, so "Crunch" and its path are
    // still there to be kept and removed.
    EXPECT_EQ(engine->session().undoLabel(), "Load preset");
    EXPECT_EQ(rootOf(*engine)["ui"]["presetName"], "Crunch");
    EXPECT_FALSE(rootOf(*engine)["ui"].contains("presetPath"));
    // With no path to remove, no removal is asked for (it would fail the edit).
    ASSERT_FALSE(engine->loadPreset(rigPreset("Again", gainRig("again")), 0, nullptr, ""));
    EXPECT_EQ(rootOf(*engine)["tracks"][0]["rig"]["nodes"][0]["id"], "again");
}

TEST(EnginePresets, FailedLoadsChangeNothingButHandBackTheNotes) {
    // The logger keeps recent lines in memory, so the test can read back what the engine logged.
    kv::diag::LoggerOptions logOptions;
    logOptions.recentLines = 20;
    auto logger = std::make_shared<kv::diag::Logger>(logOptions);
    kv::EngineOptions options = presetEngineOptions();
    options.logger = logger;
    auto engine = presetEngine(sessionOfTracks(2), options);
    std::uint64_t const revision = engine->session().revision();

    // The old entry shows that loadPreset replaces the contents of `notes` and doesn't append:
    // afterwards only the update note is there.
    std::vector<std::string> notes{"stale"};
    json const bare = gainRig("bare");  // no "format": a bare rig, brought up to date
    // The tracks are 0 and 1, so index 2 fails. The document has been read and updated by then,
    // which is why the note comes back together with the error.
    std::optional<kv::Error> const error = engine->loadPreset(bare, 2, &notes, "");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "there is no track 2");
    EXPECT_EQ(notes, std::vector<std::string>{"Updated the file from version 0 (bare rigs and sessions became preset files)"});
    EXPECT_EQ(engine->session().revision(), revision);

    // A newer format is refused for its number alone; this document has no kind and no rig to
    // complain about.
    std::optional<kv::Error> const newer = engine->loadPreset(json{{"format", 2}}, 0, &notes, "");
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->message, "this preset was saved by a newer version of Korvel (format 2)");
    // `notes` still has the one entry from the load before.
    EXPECT_EQ(notes.size(), 1u);  // a refused read hands back nothing
    EXPECT_EQ(engine->session().revision(), revision);
    // Drained first, so that the line logged by the refused load is among the recent ones when
    // they are read.
    logger->drain();
    std::vector<std::string> const lines = logger->recent(20);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(
        "Z warning[preset] could not read a preset: this preset was saved by a newer version of Korvel (format 2)"))
        << lines.back();
}

TEST(EnginePresets, ASessionPresetKeepsTheCurrentMappingsAndAsksForLevels) {
    // The current session uses controls 1 and 2 and the preset uses 3, so the two sets can't be
    // confused.
    json const mine = json::array({stepMapping(1), stepMapping(2)});
    json const theirs = json::array({stepMapping(3)});
    kv::EngineOptions options = presetEngineOptions();
    // Gives no level and renders nothing: the test looks only at which tracks are waiting for one.
    options.measureLevel = [](json const&, kv::ModuleRegistry const&, kv::AssetLocations const&) {
        return std::optional<float>();
    };
    auto engine = presetEngine(sessionOfTracks(1, mine), options);

    json session = sessionOfTracks(3, theirs);
    // A ui of the wrong type must not stop the load. It is replaced by an object with just the
    // preset's name and path.
    session["ui"] = "not an object";
    ASSERT_FALSE(engine->loadPreset(sessionPreset("Gig", session), 0, nullptr, "presets/Gig.kvpreset"));
    EXPECT_EQ(rootOf(*engine)["mappings"], mine);
    EXPECT_EQ(rootOf(*engine)["tracks"].size(), 3u);
    EXPECT_EQ(rootOf(*engine)["ui"], (json{{"presetName", "Gig"}, {"presetPath", "presets/Gig.kvpreset"}}));
    // The ids are those of the new session's three tracks; the session before had only "t0".
    EXPECT_EQ(engine->levelRequestsWaiting(), (std::set<std::string>{"t0", "t1", "t2"}));
    EXPECT_FALSE(engine->session().canUndo());  // a whole session starts a fresh history

    // A session without mappings gets none when the current one has none either.
    auto bare = presetEngine(sessionOfTracks(1));
    json const* noMappings = nullptr;
    // Goes through load because loadPreset settles the mappings itself, so it can't leave a
    // session without the key.
    ASSERT_FALSE(bare->load([] {
        json s = sessionOfTracks(1);
        s.erase("mappings");
        return s;
    }()));
    noMappings = bare->session().find("/mappings");
    // Makes sure that load added no "mappings" of its own; otherwise the check below would say
    // nothing about a missing key.
    ASSERT_EQ(noMappings, nullptr);
    ASSERT_FALSE(bare->loadPreset(sessionPreset("", sessionOfTracks(1, theirs)), 0, nullptr, ""));
    // The preset's mapping for control 3 is dropped and an empty array is written in its place.
    EXPECT_EQ(rootOf(*bare)["mappings"], json::array());
}

TEST(EnginePresets, RecoveryRestoresTheSessionAsSavedOnce) {
    auto engine = presetEngine(sessionOfTracks(1, json::array({stepMapping(1)})));
    // Restoring without an offer is an error, not a silent success. The arrow on the returned
    // optional relies on that.
    EXPECT_EQ(engine->restoreRecovery()->message, "there is nothing to restore");
    engine->discardRecovery();  // nothing to discard, nothing called

    int discards = 0;
    json saved = sessionOfTracks(2, json::array({stepMapping(9)}));
    // The saved ui has a path but no name. After the restore it is the other way round: the name
    // comes from the preset's meta and the path is gone.
    saved["ui"] = {{"presetPath", "presets/Old.kvpreset"}};
    // An offer holds the preset document, the time it was saved and the function that discards it.
    engine->offerRecovery({sessionPreset("Autosave", saved), 1700000000, [&discards] { ++discards; }});
    ASSERT_NE(engine->recovery(), nullptr);
    EXPECT_EQ(engine->recovery()->savedAt, 1700000000);
    ASSERT_FALSE(engine->restoreRecovery());
    // Unlike a session preset, a recovery brings its own mappings: control 9 replaces the current
    // control 1.
    EXPECT_EQ(rootOf(*engine)["mappings"], json::array({stepMapping(9)}));  // its own
    EXPECT_EQ(rootOf(*engine)["ui"], (json{{"presetName", "Autosave"}}));
    EXPECT_EQ(rootOf(*engine)["tracks"].size(), 2u);
    EXPECT_EQ(engine->recovery(), nullptr);
    EXPECT_EQ(discards, 0);  // the autosaved file stays
    EXPECT_EQ(engine->restoreRecovery()->message, "there is nothing to restore");

    // A recovery that can't be read is gone all the same.
    engine->offerRecovery({json{{"format", -1}}, 0, [&discards] { ++discards; }});
    // The offer is used up whether or not the restore succeeds, so a bad document can't be tried
    // again.
    EXPECT_EQ(engine->restoreRecovery()->message, "this preset's format makes no sense");
    EXPECT_EQ(engine->recovery(), nullptr);

    engine->offerRecovery({sessionPreset("x", saved), 0, [&discards] { ++discards; }});
    engine->discardRecovery();
    // The count is 1 and not 2 or 3, so neither the restore that worked nor the one that failed
    // called its discard function.
    EXPECT_EQ(discards, 1);
    EXPECT_EQ(engine->recovery(), nullptr);
    engine->discardRecovery();
    EXPECT_EQ(discards, 1);
}

TEST(EnginePresets, MakesPresetsOfTheSessionAndOfOneRig) {
    kv::test::TempFolder user;
    // The single byte written here is the "size": 1 expected in the asset list below.
    kv::test::writeFile(user / "here.wav", "a");
    kv::EngineOptions options = presetEngineOptions();
    options.locations.userLibrary = user.path();
    json session = sessionOfTracks(1);
    // Slot "a" names a file that doesn't exist and "b" one that does, so both forms of an asset
    // entry appear in the preset.
    session["tracks"][0]["rig"]["nodes"].push_back(
        {{"id", "s"}, {"module", "test.slots"}, {"assets", {{"a", "nowhere.wav"}, {"b", "here.wav"}}}});
    auto engine = presetEngine(session, options);
    kv::preset::Meta meta;
    meta.name = "Mine";

    json const rig = engine->makePreset(kv::preset::Kind::rig, meta, 0);
    EXPECT_EQ(rig["kind"], "rig");
    EXPECT_EQ(rig["meta"]["name"], "Mine");
    EXPECT_EQ(rig["rig"]["nodes"][1]["id"], "s");
    // A file that is found gets a hash and a size; a missing one is still listed, by name and path
    // alone. The name is the file name without its extension.
    EXPECT_EQ(rig["assets"], json::parse(R"([{"hash": "af63dc4c8601ec8c", "name": "here", "path": "here.wav",
                                              "size": 1}, {"name": "nowhere", "path": "nowhere.wav"}])"));
    // The only track is 0, so index 1 gives an empty rig and no error.
    EXPECT_EQ(engine->makePreset(kv::preset::Kind::rig, meta, 1)["rig"], json::object());
    // The track index plays no part for a whole session, so 7 does no harm.
    json const whole = engine->makePreset(kv::preset::Kind::session, meta, 7);
    EXPECT_EQ(whole["kind"], "session");
    EXPECT_EQ(whole["session"], rootOf(*engine));
}

TEST(EnginePresets, AssetKindsFollowTheSlotAndTheExtension) {
    auto engine = presetEngine(sessionOfTracks(0));
    kv::AssetSlot const slot = SlotPair::slots[0];
    // A slot that declares no kinds gets an empty kind, whatever the extension.
    kv::AssetSlot const none{.id = "n", .name = "N"};
    struct Case {
        kv::AssetSlot const* slot;
        char const* path;
        char const* kind;
    };
    Case const cases[] = {
        {&slot, "Cabs/Room.WAV", "ir"}, {&slot, "take.mp3", "samples"}, {&slot, "notes.txt", "ir"},
        {&slot, "dir.mp3/.mp3", "ir"},  // a hidden name has no extension
        {&slot, "", "ir"},              {&none, "x.wav", ""},
    };
    // Case is ignored in the extension, so "Room.WAV" counts as a wav. Only the last part of the
    // path is looked at: in "dir.mp3/.mp3" neither the folder's ending nor the hidden name makes
    // it "samples".
    for (Case const& c : cases) EXPECT_EQ(engine->assetKindFor(*c.slot, c.path), c.kind) << c.path;
}

/// A user library with presets P0 .. P5, each a rig of one two-slot node naming "pN.wav"
/// in its first slot.
struct PresetShelf {
    // Tests declare the shelf before the engine, so the engine is destroyed first and the folder
    // outlives it.
    kv::test::TempFolder folder;
    // Holds the six numbered presets only; "Odd" and "Both" are written to the folder as well but
    // asked for by name.
    std::vector<std::string> paths;
    PresetShelf() {
        for (int i = 0; i < 6; ++i) {
            // For i = 3 this writes "presets/P3.kvpreset", whose rig names "p3.wav". The audio
            // files themselves are not written, as the tests compare references and not sound.
            std::string const n = std::to_string(i);
            json rig = {{"nodes", json::array({{{"id", "s"}, {"module", "test.slots"}, {"assets", {{"a", "p" + n + ".wav"}}}}})}};
            paths.push_back("presets/P" + n + ".kvpreset");
            kv::test::writeFile(folder / paths.back(), rigPreset("P" + n, rig).dump());
        }
        // Neither node names a usable file: one has a module that the registry doesn't know, the
        // other a number where a path belongs. What remains is the default of the second node's
        // slot "b".
        json odd = {{"nodes", json::array({{{"id", "x"}, {"module", "test.none"}, {"assets", {{"a", "x.wav"}}}},
                                           {{"id", "s"}, {"module", "test.slots"}, {"assets", {{"a", 5}}}}})}};
        kv::test::writeFile(folder / "presets/Odd.kvpreset", rigPreset("Odd", odd).dump());
        json session = kv::session::makeDefault();
        session["tracks"] = json::array();
        // One track per file, with extensions that lead to different kinds: "one.flac" is taken as
        // "ir" and "two.mp3" as "samples".
        for (char const* file : {"one.flac", "two.mp3"}) {
            json track = kv::session::makeTrack(file, file);
            track["rig"] = {{"nodes", json::array({{{"id", "s"}, {"module", "test.slots"}, {"assets", {{"a", file}}}}})}};
            session["tracks"].push_back(std::move(track));
        }
        kv::test::writeFile(folder / "presets/Both.kvpreset", sessionPreset("Both", session).dump());
    }
    kv::EngineOptions options() const {
        kv::EngineOptions result = presetEngineOptions();
        result.locations.userLibrary = folder.path();
        return result;
    }
};

// Keeps the order and the duplicates, so an asset that several presets share shows up once for
// each of them.
std::vector<std::string> heldAssets(kv::Engine const& engine) {
    std::vector<std::string> held;
    for (auto const& load : engine.presetPreloadsHeld()) held.push_back(load->ref.kind + ":" + load->ref.path);
    return held;
}

TEST(EnginePresets, PreloadsTheAssetsOfUpToFourPresets) {
    PresetShelf shelf;
    auto engine = presetEngine(sessionOfTracks(1), shelf.options());
    engine->preloadPresets(shelf.paths);
    EXPECT_TRUE(heldAssets(*engine).empty());  // not prepared: nothing starts

    engine->prepare(48000.0, 64, 2, 2);
    engine->preloadPresets(shelf.paths);
    // Six presets are asked for and the first four are taken, each with its own file and the
    // default of slot "b": eight entries, and nothing of P4 or P5.
    EXPECT_EQ(heldAssets(*engine),
              (std::vector<std::string>{"ir:p0.wav", "ir:default.wav", "ir:p1.wav", "ir:default.wav", "ir:p2.wav",
                                        "ir:default.wav", "ir:p3.wav", "ir:default.wav"}));
    struct Case {
        char const* what;
        std::vector<std::string> paths;
        std::vector<std::string> held;
    };
    Case const cases[] = {
        {"unknown modules and slots that are no text", {"presets/Odd.kvpreset"}, {"ir:default.wav"}},
        {"every track of a session",
         {"presets/Both.kvpreset"},
         {"ir:one.flac", "ir:default.wav", "samples:two.mp3", "ir:default.wav"}},
        {"missing and unsafe paths", {"presets/None.kvpreset", "../x.kvpreset"}, {}},
        {"nothing releases what was held", {}, {}},
    };
    // The cases share one engine and each call replaces the set held before, so the first one goes
    // from eight entries to one.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        engine->preloadPresets(c.paths);
        EXPECT_EQ(heldAssets(*engine), c.held);
    }
}

TEST(EnginePresets, TheNextSetlistStepIsPreloadedAndReleased) {
    PresetShelf shelf;
    kv::setlist::Setlist played;
    for (char const* path : {"presets/P3.kvpreset", "presets/P4.kvpreset"}) {
        kv::setlist::Step step;
        step.preset = path;
        played.steps.push_back(step);
    }
    kv::test::writeFile(shelf.folder / "setlists/Shelf.kvsetlist", kv::setlist::toJson(played).dump());
    kv::Engine engine(presetEngineRegistry(), shelf.options());
    // Opened at step 0 (P3), so the next step is P4, whose rig names "p4.wav".
    ASSERT_FALSE(engine.openSetlist("setlists/Shelf.kvsetlist", 0));
    // The one worker waits at a gate, so the preload stays in flight until the share is
    // checked, however fast the machine.
    std::promise<void> gate;
    std::shared_future<void> const opened = gate.get_future().share();
    // The job has its own copy of the shared future. The gate must be opened before waitIdle
    // below, which would otherwise wait for this job for good.
    engine.workerPool().post([opened] { opened.wait(); });
    engine.prepare(48000.0, 64, 2, 2);  // preloads the next step
    // Asks for the same kind, path and rate as the preload, so it joins the load in flight and its
    // use count shows who else holds it.
    std::shared_ptr<kv::AssetLoad> const load = engine.assets().load(kv::AssetRef{"ir", "p4.wav", {}}, 48000.0);
    EXPECT_GE(load.use_count(), 2);  // the engine keeps a share
    EXPECT_TRUE(engine.presetPreloadsHeld().empty());  // apart from the preset preloads
    gate.set_value();
    engine.closeSetlist();
    // Closing drops the engine's share, and waiting lets the worker finish with its own. Only then
    // is the test's pointer the last one.
    engine.workerPool().waitIdle();
    EXPECT_EQ(load.use_count(), 1);
}

TEST(EnginePresets, TheEngineListsItsPresetLibrary) {
    PresetShelf shelf;
    kv::Engine engine(presetEngineRegistry(), shelf.options());
    engine.presets().refresh(engine.assets().locations());
    engine.workerPool().waitIdle();
    // Six numbered presets plus "Odd" and "Both". The odd rig is listed too, although its modules
    // and slots don't resolve.
    EXPECT_EQ(engine.presets().entries().size(), 8u);
    EXPECT_FALSE(engine.presets().scanning());
    // A rescan in flight when the engine goes ends before the pool does.
    engine.presets().refresh(engine.assets().locations());
}

}  // namespace

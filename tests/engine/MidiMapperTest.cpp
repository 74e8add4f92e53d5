/*
 * These tests send MIDI events through a running engine and check what its mappings do with them.
 * A block handles its events before its audio: it moves parameters and macros and presses module
 * buttons at once. Scene changes, preset loads, trainer commands and commands for the host's hook
 * wait for engine->update(), which also writes moved values back to the session. The order is
 * therefore the same throughout: load a session with mappings, run blocks with events, call
 * update() and compare the session, the live parameters or the hook's record.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ControlTestSupport.h"
#include "TempFolder.h"
#include "kv/document/Transaction.h"

using namespace kv::test::control;
using kv::Engine;
using kv::json;
using kv::MidiEvent;
using kv::Operation;

namespace {

// Commits an edit made while the engine is running. A refusal ends this helper and marks the test
// as failed, but the caller carries on.
void commitMappingEdit(Engine& engine, std::vector<Operation> operations) {
    ASSERT_FALSE(engine.dispatch(kv::Intent{.kind = kv::Intent::Kind::commit,
                                            .transaction = kv::Transaction{"edit", std::move(operations)}}));
}

/// One track "a" with the given mappings, ticked so that the map is bound. The mappings
/// come as a list, not a `json`: clang reads a `json` initialised from `{x}` as a copy of x.
std::unique_ptr<Engine> mappedEngine(std::vector<json> mappings, std::vector<json> tracks = {pedalTrack("a")},
                                     kv::EngineOptions options = EngineSetup{}.options) {
    json session = sessionOf(std::move(tracks));
    session["mappings"] = std::move(mappings);
    return engineFor(session, std::move(options));
}

// Checks how each response mode turns a run of events into a parameter value, and which events a
// mapping passes over.
TEST(MidiMapper, ResponseModesThroughTheEngine) {
    struct Case {
        char const* what;
        json mapping;
        std::vector<MidiEvent> events;  ///< one block each
        float level;                    ///< the pedal's level (0..1) afterwards
    };
    json const level = paramTarget("a", "p", "level");
    // The level starts at 0.5, so that value afterwards means the event was not taken. A toggle's
    // first press takes it to 1.0 and the second to 0.0. In relative mode the data value 127 is
    // one step down of 1/127, so two of them give 0.5 - 2/127. A program change has no release, so
    // two in a row are two presses.
    Case const cases[] = {
        // The second 127 is no new press: two presses, two toggles, back to the start.
        {"toggle 0 127 127 0 127",
         mapping(ccSource(1, 7), level, {{"mode", "toggle"}}),
         {cc(1, 7, 0), cc(1, 7, 127), cc(1, 7, 127), cc(1, 7, 0), cc(1, 7, 127)},
         0.0f},
        {"toggle held at 127 presses once",
         mapping(ccSource(1, 7), level, {{"mode", "toggle"}}),
         {cc(1, 7, 127), cc(1, 7, 127), cc(1, 7, 100)},
         1.0f},
        {"momentary note on",
         mapping(noteSource(1, 60), level, {{"mode", "momentary"}}),
         {noteOn(1, 60)},
         1.0f},
        {"momentary note off",
         mapping(noteSource(1, 60), level, {{"mode", "momentary"}}),
         {noteOn(1, 60), noteOff(1, 60)},
         0.0f},
        {"momentary note on at velocity 0 releases",
         mapping(noteSource(1, 60), level, {{"mode", "momentary"}}),
         {noteOn(1, 60), noteOn(1, 60, 0)},
         0.0f},
        {"absolute", mapping(ccSource(1, 7), level), {cc(1, 7, 127)}, 1.0f},
        {"absolute inverted", mapping(ccSource(1, 7), level, {{"invert", true}}), {cc(1, 7, 127)}, 0.0f},
        {"channel 2 ignores channel 1", mapping(ccSource(2, 7), level), {cc(1, 7, 127)}, 0.5f},
        {"channel 0 takes channel 1", mapping(ccSource(0, 7), level), {cc(1, 7, 127)}, 1.0f},
        {"channel 0 takes channel 16", mapping(ccSource(0, 7), level), {cc(16, 7, 0)}, 0.0f},
        {"another controller", mapping(ccSource(1, 7), level), {cc(1, 8, 127)}, 0.5f},
        {"a value past 127 is refused", mapping(ccSource(1, 7), level), {cc(1, 7, 200)}, 0.5f},
        {"a toggle pressed by a value past 127 stays", mapping(ccSource(1, 7), level, {{"mode", "toggle"}}),
         {cc(1, 7, 0x80)}, 0.5f},
        {"a program change always presses",
         mapping(programSource(1, 3), level, {{"mode", "toggle"}}),
         {program(1, 3), program(1, 3)},
         0.0f},
        {"relative steps",
         mapping(ccSource(1, 7), level, {{"mode", "relative"}}),
         {cc(1, 7, 127), cc(1, 7, 127)},
         0.5f - 2.0f / 127.0f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto engine = mappedEngine({c.mapping});
        // A block for each event makes the held state carry over from one block to the next.
        for (MidiEvent const& event : c.events) (void)runBlock(*engine, {event});
        EXPECT_NEAR(paramValue(*engine, "a", "p", "level"), c.level, 1e-6f);
    }
}

TEST(MidiMapper, AllEventsOfABlockActInOrderBeforeItsAudio) {
    auto engine = mappedEngine({mapping(ccSource(1, 7), paramTarget("a", "g", "gain"))});
    (void)runBlock(*engine, {}, 2048);
    // Gain 0..8: 64/127 of the way, then all the way; the last event wins.
    MidiEvent late = cc(1, 7, 127);
    // An offset near the end of the 64 frames shows that the position inside the block doesn't
    // delay the event.
    late.frameOffset = 60;
    kv::AudioBuffer const out = runBlock(*engine, {cc(1, 7, 64), late}, 64, 0.05f);
    // The very first frame already has the full gain of 8, so 0.05 comes out as 0.4. Had the late
    // event waited for frame 60, this frame would have had about 4.03, the value for 64/127.
    EXPECT_FLOAT_EQ(out.channel(0)[0], 0.05f * 8.0f);
}

TEST(MidiMapper, ANewMapClearsTheHeldFlags) {
    auto engine =
        mappedEngine({mapping(ccSource(1, 7), paramTarget("a", "p", "level"), {{"mode", "toggle"}})});
    (void)runBlock(*engine, {cc(1, 7, 127)});
    EXPECT_FLOAT_EQ(paramValue(*engine, "a", "p", "level"), 1.0f);
    // A mappings edit republishes the map on the next tick; the controller held
    // through it presses again on its next high value.
    commitMappingEdit(*engine, {Operation::set("/mappings/0/max", 1.0)});
    engine->update();
    (void)runBlock(*engine, {cc(1, 7, 127)});
    // Had the held flag outlived the new map, this 127 would be the same press still held and the
    // level would stay at 1.0. Instead it toggles a second time.
    EXPECT_FLOAT_EQ(paramValue(*engine, "a", "p", "level"), 0.0f);
}

TEST(MidiMapper, MovedParametersAreWrittenBackOnce) {
    auto engine = mappedEngine({mapping(ccSource(1, 7), paramTarget("a", "g", "gain"))});
    engine->session().clearHistory();
    (void)runBlock(*engine, {cc(1, 7, 127)});
    (void)runBlock(*engine, {cc(1, 7, 127)});
    // Taken after both blocks and before update(), so the single step below covers the changes of
    // two blocks.
    auto const before = engine->session().revision();
    engine->update();
    EXPECT_EQ(*engine->session().find("/tracks/0/rig/nodes/0/params/gain"), json(8.0));
    EXPECT_EQ(engine->session().revision(), before + 1);  // one "MIDI" commit
    EXPECT_FALSE(engine->session().canUndo());

    // The same value again: nothing to set, nothing committed.
    (void)runBlock(*engine, {cc(1, 7, 127)});
    engine->update();
    EXPECT_EQ(engine->session().revision(), before + 1);
}

TEST(MidiMapper, AMappingToANodeThatIsNotLiveDoesNothing) {
    json track = pedalTrack("a");
    // The node is listed in the rig but no connection leads to it, so the engine makes no instance
    // of it. The assertion below makes sure of that before the mapping is tried.
    track["rig"]["nodes"].push_back({{"id", "loose"}, {"module", "test.gain"}, {"params", json::object()}});
    auto engine = mappedEngine({mapping(ccSource(1, 7), paramTarget("a", "loose", "gain"))}, {track});
    ASSERT_FALSE(engine->instance("a", "loose"));
    auto const before = engine->session().revision();
    (void)runBlock(*engine, {cc(1, 7, 127)});
    // Nothing moved, so there is nothing to write back and the revision must not change.
    engine->update();
    EXPECT_EQ(engine->session().revision(), before);
}

TEST(MidiMapper, AMacroMovedByMidiMovesItsTargetsInTheSameBlock) {
    json session = sessionOf({pedalTrack("a")});
    session["mappings"] = json::array({mapping(ccSource(1, 7), {{"type", "macro"}, {"macro", 2}})});
    // The two empty macros put the bound one at position 2, which is what the mapping's number
    // counts from zero. The target's max of 0.5 limits how far a full macro value can push the
    // gain.
    session["automation"] = {
        {"macros",
         {json::object(),
          json::object(),
          {{"targets", {{{"track", "a"}, {"node", "g"}, {"param", "gain"}, {"max", 0.5}}}}}}}};
    auto engine = engineFor(session);
    (void)runBlock(*engine, {cc(1, 7, 127)});
    EXPECT_FLOAT_EQ(paramValue(*engine, "a", "g", "gain"), 4.0f);  // half of 0..8
    // Macros start at host index 4, so macro 2 is index 6. The host sees the macro's own value of
    // 1.0, not the halved value that its target gets.
    EXPECT_FLOAT_EQ(engine->hostParameters().value(6), 1.0f);
    engine->update();
    EXPECT_EQ(*engine->session().find("/automation/macros/2/value"), json(1.0));
    EXPECT_EQ(*engine->session().find("/tracks/0/rig/nodes/0/params/gain"), json(4.0));
}

// A pedal track with the given number of empty scenes. The active scene counts from zero, so three
// scenes and 2 mean the last one.
json sceneTrack(std::string const& id, std::size_t scenes, std::size_t active) {
    json track = pedalTrack(id);
    track["rig"]["scenes"] = json(scenes, json::object());
    track["scene"] = active;
    return track;
}

TEST(MidiMapper, SceneMappings) {
    struct Case {
        char const* what;
        json target;
        std::vector<MidiEvent> blocks;
        json scene;  ///< "/tracks/0/scene" afterwards; null when it must be absent
    };
    // The track starts on the last of three scenes. Next goes from 2 round to 0, previous gives 1,
    // and the number 5 is held to the last scene, 2. Two presses before one update() step once, so
    // the result is 0 and not 1. A mapping for an unknown track id leaves the scene at 2.
    Case const cases[] = {
        {"next wraps around", {{"type", "scene"}, {"track", "a"}, {"scene", "next"}}, {program(1, 0)}, 0},
        {"previous", {{"type", "scene"}, {"track", "a"}, {"scene", "previous"}}, {program(1, 0)}, 1},
        {"number past the last", {{"type", "scene"}, {"track", "a"}, {"scene", 5}}, {program(1, 0)}, 2},
        {"two presses in one tick step once",
         {{"type", "scene"}, {"track", "a"}, {"scene", "next"}},
         {program(1, 0), program(1, 0)},
         0},
        {"another track's id", {{"type", "scene"}, {"track", "zz"}, {"scene", 0}}, {program(1, 0)}, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto engine = mappedEngine({mapping(programSource(1, 0), c.target)}, {sceneTrack("a", 3, 2)});
        for (MidiEvent const& event : c.blocks) (void)runBlock(*engine, {event});
        // The events of a case have run in their own blocks by now, but the scene changes in this
        // one call. That is why two presses count as one step.
        engine->update();
        EXPECT_EQ(*engine->session().find("/tracks/0/scene"), c.scene);
    }

    // A track without scenes ignores the mapping.
    auto engine =
        mappedEngine({mapping(programSource(1, 0), {{"type", "scene"}, {"track", "a"}, {"scene", 1}})});
    auto const before = engine->session().revision();
    (void)runBlock(*engine, {program(1, 0)});
    engine->update();
    // With no scenes to choose from, update() must not commit at all, not even a scene number that
    // would have no meaning.
    EXPECT_EQ(engine->session().revision(), before);
}

// A preset path in a mapping is taken from the library folder. The cases check that a file loads
// only when the place it really leads to is inside that folder.
TEST(MidiMapper, PresetMappingsLoadOnlyFilesInsideThePresetLibraries) {
    kv::test::TempFolder folder;
    auto const library = folder.path() / "Library";
    // The rig's only node has the id "loaded", while the pedal track's first node is "g". The id
    // at position 0 is thus enough to tell whether the preset was loaded.
    json rig = {
        {"nodes", json::array({{{"id", "loaded"}, {"module", "test.gain"}, {"params", json::object()}}})},
        {"connections",
         json::array({{{"from", "input"}, {"to", "loaded"}}, {{"from", "loaded"}, {"to", "output"}}})}};
    std::string const preset =
        json{{"format", 1}, {"kind", "rig"}, {"meta", {{"name", "Loaded"}}}, {"rig", rig}}.dump();
    kv::test::writeFile(library / "presets" / "Good.kvpreset", preset);
    // The file outside holds the same valid preset, so a load that doesn't happen can't be put
    // down to a missing or broken file.
    kv::test::writeFile(folder.path() / "outside" / "Secret.kvpreset", preset);
    // The link's own path lies inside the library and has the right ending. Comparing the path's
    // text would let it through, so the link has to be followed before the place is judged.
    std::filesystem::create_symlink(folder.path() / "outside" / "Secret.kvpreset",
                                    library / "presets" / "Out.kvpreset");

    struct Case {
        char const* what;
        json target;
        bool loads;
    };
    // A mapping without a track loads into the first one here, and an unknown track id loads
    // nothing. The path with "presets/../../outside" starts inside the library but leads to the
    // file that exists outside it.
    Case const cases[] = {
        {"a library path", {{"type", "preset"}, {"path", "presets/Good.kvpreset"}}, true},
        {"a library path for track a",
         {{"type", "preset"}, {"track", "a"}, {"path", "presets/Good.kvpreset"}},
         true},
        {"a track that is not there",
         {{"type", "preset"}, {"track", "zz"}, {"path", "presets/Good.kvpreset"}},
         false},
        {"climbing out", {{"type", "preset"}, {"path", "../x"}}, false},
        {"climbing out from inside",
         {{"type", "preset"}, {"path", "presets/../../outside/Secret.kvpreset"}},
         false},
        {"an absolute path", {{"type", "preset"}, {"path", "/etc/passwd"}}, false},
        {"a link leading out", {{"type", "preset"}, {"path", "presets/Out.kvpreset"}}, false},
        {"no preset file name", {{"type", "preset"}, {"path", "presets/Good.json"}}, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        kv::EngineOptions options = EngineSetup{}.options;
        options.locations.userLibrary = library;
        auto engine = mappedEngine({mapping(ccSource(1, 30), c.target)}, {pedalTrack("a")}, options);
        (void)runBlock(*engine, {cc(1, 30, 127)});
        engine->update();
        EXPECT_EQ(engine->session().root()["tracks"][0]["rig"]["nodes"][0]["id"], c.loads ? "loaded" : "g");
        if (c.loads) {
            // The undo label uses the name in the preset's meta data, not its file name "Good".
            // The path is stored relative to the library, as the mapping gave it.
            EXPECT_EQ(engine->session().undoLabel(), "Load Loaded");
            EXPECT_EQ(engine->session().root()["ui"]["presetPath"], "presets/Good.kvpreset");
        }
    }
}

// Checks that the trainer commands edit the transport without leaving an undo step, and when
// starting the trainer also starts the metronome.
TEST(MidiMapper, TrainerCommands) {
    struct Case {
        char const* what;
        json transport;  ///< merged into the default transport
        char const* command;
        json trainer;    ///< "/transport/trainer" afterwards, null when absent
        json metronome;  ///< "/transport/metronome" afterwards, null when absent
        char const* label;
    };
    // Starting turns the metronome on too, unless the backing track drives the trainer or the
    // drums are on. Starting a running trainer and stopping one that is off change nothing, which
    // an empty label marks. Keys that are already there, such as "drive", must survive the edit.
    Case const cases[] = {
        {"start", json::object(), "trainer.start", {{"on", true}}, {{"on", true}}, "Start the speed trainer"},
        {"start while on", {{"trainer", {{"on", true}}}}, "trainer.start", {{"on", true}}, nullptr, ""},
        {"start driving the backing track",
         {{"trainer", {{"drive", "backing"}}}},
         "trainer.start",
         {{"drive", "backing"}, {"on", true}},
         nullptr,
         "Start the speed trainer"},
        {"start while the drums keep time",
         {{"drums", {{"on", true}}}},
         "trainer.start",
         {{"on", true}},
         nullptr,
         "Start the speed trainer"},
        {"stop while off", json::object(), "trainer.stop", nullptr, nullptr, ""},
        {"stop",
         {{"trainer", {{"on", true}}}},
         "trainer.stop",
         {{"on", false}},
         nullptr,
         "Stop the speed trainer"},
        {"toggle",
         json::object(),
         "trainer.toggle",
         {{"on", true}},
         {{"on", true}},
         "Start the speed trainer"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        json session = sessionOf({pedalTrack("a")});
        // update() replaces whole values key by key, so a case's "trainer" or "drums" object
        // stands exactly as written, while the other transport keys keep their defaults.
        session["transport"].update(c.transport);
        session["mappings"] =
            json::array({mapping(noteSource(1, 40), {{"type", "command"}, {"command", c.command}})});
        auto engine = engineFor(session);
        engine->session().clearHistory();
        auto const before = engine->session().revision();
        (void)runBlock(*engine, {noteOn(1, 40)});
        engine->update();
        json const* trainer = engine->session().find("/transport/trainer");
        json const* metronome = engine->session().find("/transport/metronome");
        // A path that isn't there gives a null pointer. It is turned into a null value, so that
        // "absent" can be compared like the other results.
        EXPECT_EQ(trainer != nullptr ? *trainer : json(), c.trainer);
        EXPECT_EQ(metronome != nullptr ? *metronome : json(), c.metronome);
        // The label is used here just to tell whether a commit is expected: one revision more, or
        // none for an empty label.
        EXPECT_EQ(engine->session().revision(), before + (std::string_view(c.label).empty() ? 0 : 1));
        EXPECT_FALSE(engine->session().canUndo());
    }
}

TEST(MidiMapper, ModuleCommandsPressInTheBlockAndOthersGoToTheHook) {
    json const record = mapping(noteSource(1, 50), {{"type", "command"}, {"command", "looper.record"}});
    json const keep = mapping(noteSource(1, 51), {{"type", "command"}, {"command", "catcher.keep"}});
    auto engine = mappedEngine({record, keep});
    std::vector<std::string> hooked;
    engine->commandHook = [&hooked](std::string_view command) { hooked.emplace_back(command); };

    auto const pedal = engine->instance("a", "p");
    kv::Param const& button = *pedal->params().find("record");
    // Presses are measured as a difference from this count, so the test doesn't depend on what the
    // button counted before.
    std::int32_t const presses = button.pressCount();
    (void)runBlock(*engine, {noteOn(1, 50), noteOff(1, 50), noteOn(1, 50)});
    EXPECT_EQ(button.pressCount() - presses, 2);  // handled within the block
    // The last note is still held, yet the button reads 0: a press is seen in its count and not in
    // a value that stays up.
    EXPECT_EQ(button.get(), 0.0f);
    (void)runBlock(*engine, {noteOn(1, 51)});
    engine->update();
    // The looper command is missing from the list because the pedal took it within the block. Only
    // the command that no module offers reached the hook.
    EXPECT_EQ(hooked, (std::vector<std::string>{"catcher.keep"}));

    // Without a module that offers it, the press reaches the control thread and the hook.
    json bare = kv::session::makeTrack("a", "a");
    // This track has no module with a record button, so both commands have to go the longer way
    // through update().
    auto plain = mappedEngine({record, keep}, {bare});
    (void)runBlock(*plain, {noteOn(1, 50), noteOn(1, 51)});
    plain->update();  // no hook: nothing happens, nothing breaks
    // The presses of the tick before were dropped for want of a hook. The note offs that follow
    // release both notes, so the next note on is a new press.
    plain->commandHook = [&hooked](std::string_view command) { hooked.emplace_back(command); };
    (void)runBlock(*plain, {noteOff(1, 50), noteOff(1, 51)});
    (void)runBlock(*plain, {noteOn(1, 50)});
    plain->update();
    // The first entry comes from the first engine. Had the presses without a hook been kept,
    // further entries would stand between the two.
    EXPECT_EQ(hooked, (std::vector<std::string>{"catcher.keep", "looper.record"}));
}

TEST(MidiMapper, MidiActivityAndTheLastEventAreCounted) {
    auto engine = mappedEngine(json::array());
    (void)engine->takeMidiActivity();
    (void)runBlock(*engine, {cc(1, 7, 5), noteOn(2, 60, 99)});
    (void)runBlock(*engine);
    // Two events were sent over two blocks, and the block without events adds nothing. The call
    // before them threw away whatever had been counted up to then.
    EXPECT_EQ(engine->takeMidiActivity(), 2u);
    // The low three bytes are the last event as sent: 0x91 is a note on for channel 2, followed by
    // note 60 and velocity 99.
    EXPECT_EQ(engine->lastMidiWord(), 3u << 24 | 0x91u << 16 | 60u << 8 | 99u);
}

}  // namespace

namespace {

// The built-in looper offers "looper.record": a mapped note presses its record button
// within the block that brings the note.
TEST(MidiMapper, ALoopersRecordCommandPressesTheLiveLooper) {
    json track = kv::session::makeTrack("a", "a");
    track["rig"] = {{"nodes", json::array({{{"id", "loop"}, {"module", "core.utility.looper"}}})},
                    {"connections", json::array({{{"from", "input"}, {"to", "loop"}},
                                                 {{"from", "loop"}, {"to", "output"}}})}};
    json session = sessionOf({track});
    session["mappings"] =
        json::array({mapping(noteSource(1, 50), {{"type", "command"}, {"command", "looper.record"}})});
    // The looper is a built-in module, so this engine gets the built-in registry and is brought up
    // by hand. The session is loaded before prepare(), and the update() after the start binds the
    // mapping before the first block runs.
    auto engine = std::make_unique<Engine>(kv::ModuleRegistry::withBuiltIns(), EngineSetup{}.options);
    ASSERT_FALSE(engine->load(session));
    engine->prepare(48000.0, 64, 2, 2);
    engine->startFresh();
    engine->update();
    std::vector<std::string> hooked;
    engine->commandHook = [&hooked](std::string_view command) { hooked.emplace_back(command); };

    kv::Param const& record = *engine->instance("a", "loop")->params().find("record");
    // Kept so that the check after the block counts just the one press made by the note.
    std::int32_t const presses = record.pressCount();
    (void)runBlock(*engine, {noteOn(1, 50)});
    EXPECT_EQ(record.pressCount() - presses, 1);
    engine->update();
    // Still empty after a tick, so the press was used up in the block and was not sent on a second
    // time.
    EXPECT_TRUE(hooked.empty());
}

}  // namespace

namespace {

// Presses act in position order whoever serves them: a preset load (the engine's own
// operation) and a command (the host's hook) hit in one tick see each other's effect
// only in that order.
TEST(MidiMapper, PressesOfOneTickActInPositionOrder) {
    kv::test::TempFolder folder;
    json rig = {
        {"nodes", json::array({{{"id", "loaded"}, {"module", "test.gain"}, {"params", json::object()}}})},
        {"connections",
         json::array({{{"from", "input"}, {"to", "loaded"}}, {{"from", "loaded"}, {"to", "output"}}})}};
    kv::test::writeFile(folder.path() / "Library" / "presets" / "Good.kvpreset",
                        json{{"format", 1}, {"kind", "rig"}, {"meta", {{"name", "Loaded"}}}, {"rig", rig}}.dump());
    // Both mappings listen to the same controller, so a single event presses both in one tick and
    // their position in the list is all that sets the order.
    json const load = mapping(ccSource(1, 30), {{"type", "preset"}, {"path", "presets/Good.kvpreset"}});
    json const command = mapping(ccSource(1, 30), {{"type", "command"}, {"command", "catcher.keep"}});
    struct Case {
        char const* what;
        std::vector<json> mappings;
        char const* nodeSeenByTheCommand;
    };
    Case const cases[] = {
        {"load, then command", {load, command}, "loaded"},
        {"command, then load", {command, load}, "g"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        kv::EngineOptions options = EngineSetup{}.options;
        options.locations.userLibrary = folder.path() / "Library";
        auto engine = mappedEngine(c.mappings, {pedalTrack("a")}, options);
        std::string seen;
        // The hook reads the session at the moment it is called. It finds "loaded" when the preset
        // went first and the pedal track's "g" when the command did.
        engine->commandHook = [&](std::string_view) {
            seen = engine->session().root()["tracks"][0]["rig"]["nodes"][0]["id"].get<std::string>();
        };
        (void)runBlock(*engine, {cc(1, 30, 127)});
        engine->update();
        EXPECT_EQ(seen, c.nodeSeenByTheCommand);
        // The preset is loaded in either order, so only the moment seen by the hook differs
        // between the cases.
        EXPECT_EQ(engine->session().root()["tracks"][0]["rig"]["nodes"][0]["id"], "loaded");
    }
}

}  // namespace

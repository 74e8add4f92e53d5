#include <gtest/gtest.h>

#include "ControlTestSupport.h"
#include "kv/document/Transaction.h"

using namespace kv::test::control;
using kv::Engine;
using kv::json;
using kv::MidiEvent;

namespace {

std::unique_ptr<Engine> learningEngine(json mappings = json::array(),
                                       std::vector<json> tracks = {pedalTrack("a")}) {
    json session = sessionOf(std::move(tracks));
    session["mappings"] = std::move(mappings);
    auto engine = engineFor(session);
    engine->session().clearHistory();
    return engine;
}

json const& mappingsOf(Engine& engine) {
    return *engine.session().find("/mappings");
}

TEST(MidiLearn, LearnsTheFirstLearnableEvent) {
    json const sceneTarget = {{"type", "scene"}, {"track", "a"}, {"scene", "next"}};
    struct Case {
        char const* what;
        json target;
        std::vector<MidiEvent> events;  ///< all in one block
        json source;                    ///< the stored mapping's source; null: nothing learnt
        json mode;                      ///< its "mode"; null when it has none
    };
    Case const cases[] = {
        {"a controller for a knob, past a program change",
         paramTarget("a", "p", "level"),
         {program(1, 4), cc(3, 21, 90)},
         ccSource(3, 21),
         "absolute"},
        {"a note for a button",
         paramTarget("a", "p", "record"),
         {noteOn(16, 36)},
         noteSource(16, 36),
         "momentary"},
        {"a controller for a bypass",
         paramTarget("a", "g", "bypass"),
         {cc(1, 5, 0)},
         ccSource(1, 5),
         "toggle"},
        {"a program change for a scene", sceneTarget, {program(2, 9)}, programSource(2, 9), nullptr},
        {"note offs are never learnt", sceneTarget, {noteOff(1, 60), noteOn(1, 60, 0)}, nullptr, nullptr},
        {"the first of two", sceneTarget, {noteOn(1, 61), cc(1, 7, 1)}, noteSource(1, 61), nullptr},
        // A data byte past 127 is a broken message: learning passes it by and waits on.
        {"a controller past 127, then a good one",
         paramTarget("a", "p", "level"),
         {cc(1, 200, 5), cc(1, 7, 0x80), cc(1, 8, 9)},
         ccSource(1, 8),
         "absolute"},
        {"a note past 127 alone", sceneTarget, {noteOn(1, 0xFF)}, nullptr, nullptr},
        {"a node that is not live: absolute",
         paramTarget("a", "ghost", "record"),
         {noteOn(1, 62)},
         noteSource(1, 62),
         "absolute"},
        {"a node that is not live: bypass toggles",
         paramTarget("a", "ghost", "bypass"),
         {noteOn(1, 63)},
         noteSource(1, 63),
         "toggle"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto engine = learningEngine();
        ASSERT_FALSE(engine->learnMidi(c.target));
        EXPECT_TRUE(engine->isLearning());
        (void)runBlock(*engine, c.events);
        engine->update();
        if (c.source.is_null()) {
            EXPECT_TRUE(mappingsOf(*engine).empty());
            EXPECT_TRUE(engine->isLearning());  // still armed
            continue;
        }
        EXPECT_FALSE(engine->isLearning());
        ASSERT_EQ(mappingsOf(*engine).size(), 1u);
        json const& stored = mappingsOf(*engine)[0];
        EXPECT_EQ(stored["source"], c.source);
        EXPECT_EQ(stored["target"], c.target);
        EXPECT_EQ(stored.contains("mode") ? stored["mode"] : json(), c.mode);
        EXPECT_EQ(engine->session().undoLabel(), "Learn MIDI");
    }
}

TEST(MidiLearn, ReplacesEveryMappingOfTheTargetInOneUndoableStep) {
    json const target = paramTarget("a", "p", "level");
    json const other = mapping(ccSource(1, 1), paramTarget("a", "g", "gain"));
    json const list = {mapping(ccSource(1, 2), target), other, mapping(noteSource(1, 3), target)};
    auto engine = learningEngine(list);
    ASSERT_FALSE(engine->learnMidi(target));
    (void)runBlock(*engine, {cc(4, 44, 10)});
    engine->update();
    ASSERT_EQ(mappingsOf(*engine).size(), 2u);
    EXPECT_EQ(mappingsOf(*engine)[0], other);
    EXPECT_EQ(mappingsOf(*engine)[1]["source"], ccSource(4, 44));

    ASSERT_FALSE(engine->dispatch(kv::Intent{.kind = kv::Intent::Kind::undo, .transaction = {}}));
    EXPECT_EQ(mappingsOf(*engine), list);
    EXPECT_FALSE(engine->session().canUndo());

    // The new map binds the learnt mapping on the next tick.
    ASSERT_FALSE(engine->dispatch(kv::Intent{.kind = kv::Intent::Kind::redo, .transaction = {}}));
    engine->update();
    (void)runBlock(*engine, {cc(4, 44, 0)});
    EXPECT_FLOAT_EQ(paramValue(*engine, "a", "p", "level"), 0.0f);
}

TEST(MidiLearn, ABadTargetIsRefusedWordForWordAndChangesNothing) {
    auto engine = learningEngine();
    json const scene = {{"type", "scene"}, {"track", "a"}, {"scene", 0}};
    ASSERT_FALSE(engine->learnMidi(scene));
    EXPECT_EQ(engine->learnMidi({{"type", "volume"}}),
              "mappings: a mapping's 'target' has a 'type' (\"param\", \"macro\", \"scene\", \"preset\", "
              "\"command\" or \"setlist\")");
    EXPECT_TRUE(engine->isLearning());  // still armed, for the old target
    (void)runBlock(*engine, {program(1, 7)});
    engine->update();
    ASSERT_EQ(mappingsOf(*engine).size(), 1u);
    EXPECT_EQ(mappingsOf(*engine)[0]["target"], scene);
}

TEST(MidiLearn, CancellingForgetsTheTargetAndWhatWasQueued) {
    auto engine = learningEngine();
    auto const revision = engine->session().revision();
    EXPECT_FALSE(engine->learnMidi(nullptr));  // while idle: nothing changes
    EXPECT_FALSE(engine->isLearning());

    ASSERT_FALSE(engine->learnMidi(paramTarget("a", "p", "level")));
    (void)runBlock(*engine, {cc(1, 7, 1)});
    EXPECT_FALSE(engine->learnMidi(nullptr));
    engine->update();
    EXPECT_EQ(engine->session().revision(), revision);

    // An event queued before arming is never learnt.
    ASSERT_FALSE(engine->learnMidi(paramTarget("a", "p", "level")));
    (void)runBlock(*engine, {cc(1, 7, 1)});
    ASSERT_FALSE(engine->learnMidi(paramTarget("a", "g", "gain")));
    (void)runBlock(*engine, {cc(1, 8, 1)});
    engine->update();
    ASSERT_EQ(mappingsOf(*engine).size(), 1u);
    EXPECT_EQ(mappingsOf(*engine)[0]["source"], ccSource(1, 8));
}

TEST(MidiLearn, AFullQueueDropsEventsWithoutWaiting) {
    auto engine = learningEngine();
    ASSERT_FALSE(engine->learnMidi({{"type", "scene"}, {"track", "a"}, {"scene", 0}}));
    // 600 note offs fill the ring of 512; the note on after them is lost with the rest.
    std::vector<MidiEvent> events(600, noteOff(1, 1));
    events.push_back(noteOn(1, 2));
    (void)runBlock(*engine, events);
    engine->update();
    EXPECT_TRUE(mappingsOf(*engine).empty());
    EXPECT_TRUE(engine->isLearning());
    (void)runBlock(*engine, {noteOn(1, 3)});
    engine->update();
    ASSERT_EQ(mappingsOf(*engine).size(), 1u);
    EXPECT_EQ(mappingsOf(*engine)[0]["source"], noteSource(1, 3));
}

// A press pending in the tick in which a learn stores its mapping runs the action of
// the mapping it was matched with, never the action of a mapping that the learn moved
// into its position.
TEST(MidiLearn, APressInTheLearningTickNeverRunsAnotherMappingsAction) {
    json const knob = paramTarget("a", "p", "level");
    json const nextScene = mapping(ccSource(1, 20), {{"type", "scene"}, {"track", "a"}, {"scene", "next"}});
    json const keep = mapping(ccSource(1, 21), {{"type", "command"}, {"command", "catcher.keep"}});
    struct Case {
        char const* what;
        json mappings;      ///< the learn replaces the first, so the others move up
        std::size_t scene;  ///< the scene afterwards: 1 when the pressed mapping acted
    };
    Case const cases[] = {
        // The pressed scene mapping moves from 1 to 0, the hook's from 2 to 1.
        {"the pressed mapping moved", {mapping(ccSource(1, 9), knob), nextScene, keep}, 1},
        // The learn replaces the pressed mapping itself: the hook's moves into its place.
        {"the pressed mapping replaced", {nextScene, keep}, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        json track = pedalTrack("a");
        track["rig"]["scenes"] = json(3, json::object());
        track["scene"] = 0;
        auto engine = learningEngine(c.mappings, {track});
        std::vector<std::string> hooked;
        engine->commandHook = [&hooked](std::string_view command) { hooked.emplace_back(command); };
        json const learnt = c.mappings[0]["target"];
        ASSERT_FALSE(engine->learnMidi(learnt));
        (void)runBlock(*engine, {noteOn(2, 70), cc(1, 20, 127)});
        engine->update();
        ASSERT_EQ(mappingsOf(*engine).back()["source"], noteSource(2, 70));
        EXPECT_TRUE(hooked.empty());
        EXPECT_EQ(*engine->session().find("/tracks/0/scene"), json(c.scene));
    }
}

}  // namespace

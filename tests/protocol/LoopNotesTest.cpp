/*
 * Checks the notes in a reply when a request brings in a rig whose connections form a loop. The
 * rig can arrive by opening a preset file, by loading a preset from the params or by a commit, and
 * the note must read the same in each case. The session keeps the looping connections as they were
 * sent, while the engine lists the loop among the track's problems.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BridgeStage.h"

namespace {

using kv::json;
using kv::test::writeFile;
using kv::test::bridge::BridgeStage;
using kv::test::bridge::rigPreset;

json node(char const* id) {
    return json{{"id", id}, {"module", "core.eq.parametric"}};
}

json wire(char const* from, char const* to) {
    return json{{"from", from}, {"to", to}};
}

/// a -> b -> a, with a also feeding the output: b's wire closes the loop.
json backAndForth() {
    return json{{"nodes", {node("a"), node("b")}},
                {"connections", {wire("input", "a"), wire("a", "b"), wire("b", "a"), wire("a", "output")}}};
}

// The shortest loop, a node wired to itself, which has its own wording in the note.
json intoItself() {
    return json{{"nodes", {node("a")}},
                {"connections", {wire("input", "a"), wire("a", "a"), wire("a", "output")}}};
}

// Commits to the first track alone. The extra pair of braces around the operation makes a list of
// one object; without it the value would be the object itself.
json setRig(json rig) {
    return json{{"kind", "commit"},
                {"label", "Rig"},
                {"operations", {{{"op", "set"}, {"path", "/tracks/0/rig"}, {"value", std::move(rig)}}}}};
}

TEST(LoopNotes, AReplyThatLoadedALoopSaysWhichNodeClosesIt) {
    char const* const backNote =
        "node 'b' closes a loop (its connection leads back into 'a'), so the track keeps playing its "
        "previous rig";
    char const* const selfNote =
        "node 'a' closes a loop (it is connected to itself), so the track keeps playing its previous rig";
    struct Case {
        char const* request;
        json rig;
        char const* note;
    };
    for (Case const& c :
         {Case{"preset.open", backAndForth(), backNote}, Case{"preset.open", intoItself(), selfNote},
          Case{"preset.load", backAndForth(), backNote}, Case{"preset.load", intoItself(), selfNote},
          Case{"session.dispatch", backAndForth(), backNote},
          Case{"session.dispatch", intoItself(), selfNote}}) {
        SCOPED_TRACE(std::string(c.request) + " " + c.rig.dump());
        // A fresh stage for each case keeps a loop or preset of an earlier case from affecting the
        // reply.
        BridgeStage stage;
        stage.engine->prepare(48000.0, 64, 2, 2);  // so that rigs are compiled, and their problems found
        writeFile(stage.user / "presets/Loop.kvpreset", rigPreset("Loop", c.rig).dump());
        std::string const request = c.request;
        // The same rig is packed in the form each request takes: a path to the file written above,
        // a preset in the params, or a set operation.
        json const params = request == "preset.open"   ? json{{"path", "presets/Loop.kvpreset"}}
                            : request == "preset.load" ? json{{"preset", rigPreset("Loop", c.rig)}}
                                                       : setRig(c.rig);
        json const value = stage.value(c.request, params);
        EXPECT_EQ(value["notes"], json::array({c.note}));
        // The loop is stored and not refused, so the page can show the wiring that has to be
        // mended.
        EXPECT_EQ(stage.session()["tracks"][0]["rig"]["connections"], c.rig["connections"]);

        // The track still tells of the loop as a problem of its own.
        stage.settle();
        std::string const id = stage.session()["tracks"][0]["id"];
        auto const problems = stage.engine->problems(id);
        EXPECT_TRUE(std::any_of(problems.begin(), problems.end(), [](std::string const& problem) {
            return problem.find("loop") != std::string::npos;
        })) << "the track's problems tell nothing of the loop";
    }
}

TEST(LoopNotes, RepliesWithoutALoopStayAsTheyWere) {
    BridgeStage stage;
    json const plain =
        json{{"nodes", {node("a")}}, {"connections", {wire("input", "a"), wire("a", "output")}}};
    // With nothing to tell, the two requests differ: a dispatch leaves "notes" out altogether,
    // while preset.load sends an empty list.
    json const reply = stage.value("session.dispatch", setRig(plain));
    EXPECT_EQ(reply, (json{{"revision", stage.revision()}}));
    EXPECT_EQ(stage.value("preset.load", json{{"preset", rigPreset("Plain", plain)}}),
              (json{{"notes", json::array()}}));
    // Undoing back to a loop tells of it again; an edit elsewhere does not.
    ASSERT_TRUE(stage.value("session.dispatch", setRig(backAndForth())).contains("notes"));
    ASSERT_FALSE(stage.value("session.dispatch", setRig(plain)).contains("notes"));
    // Takes back the plain rig and so restores the looping one, which yields one note again.
    EXPECT_EQ(stage.value("session.dispatch", json{{"kind", "undo"}})["notes"].size(), 1u);
    // The looping rig is still in the session at this point, but this edit touches just the
    // preset's name.
    json const rename = {{"kind", "commit"},
                         {"label", "Name"},
                         {"operations", {{{"op", "set"}, {"path", "/ui/presetName"}, {"value", "Other"}}}}};
    EXPECT_FALSE(stage.value("session.dispatch", rename).contains("notes"));
}

TEST(LoopNotes, ASessionOfSeveralTracksNamesTheTrack) {
    BridgeStage stage;
    json session = kv::session::makeDefault();
    // Starts as a copy of the first track, then gets its own id and the looping rig. The first
    // track has no loop, so exactly one note is expected.
    json second = session["tracks"][0];
    second["id"] = "second";
    second["rig"] = backAndForth();
    session["tracks"].push_back(second);
    json const preset = {
        {"format", 1}, {"kind", "session"}, {"meta", {{"name", "Two"}}}, {"session", session}};
    json const value = stage.value("preset.load", json{{"preset", preset}});
    ASSERT_EQ(value["notes"].size(), 1u) << value.dump();
    // rfind with position 0 tests whether the text starts with the given words. The track is named
    // here, unlike in the notes for a session of one track.
    EXPECT_EQ(value["notes"][0].get<std::string>().rfind("track 'second': node 'b' closes a loop", 0), 0u)
        << value.dump();
}

}  // namespace

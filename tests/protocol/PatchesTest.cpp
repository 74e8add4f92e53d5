/*
 * Checks how a page's intents become session edits and how the endpoint reports them. The reading
 * of intents is tested alone first; the tests after it send requests or dispatch on the engine
 * directly, then look at the recorded events, the revision and the undo history. A commit sends
 * its 'session.patch' event before its reply, and a refused intent sends none. Some tests clear
 * the events between steps so that a count belongs to one change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BridgeStage.h"
#include "kv/protocol/IntentJson.h"

namespace {

using kv::Intent;
using kv::json;
using kv::test::bridge::BridgeStage;

// Serves both as the operation sent and as the one expected in the patch, which repeats the set as
// it was given.
json setName(std::string const& name) {
    return json{{"op", "set"}, {"path", "/tracks/0/name"}, {"value", name}};
}

json commitOf(std::string const& label, json operations) {
    return json{{"kind", "commit"}, {"label", label}, {"operations", std::move(operations)}};
}

TEST(Patches, ReadingIntents) {
    struct Case {
        char const* what;
        json value;
        char const* error;  ///< empty: read
        Intent::Kind kind = Intent::Kind::commit;
        char const* label = "";
        std::size_t operations = 0;
    };
    // A refused row leaves the loop after the error checks, so its last three fields keep their
    // defaults and are not compared. One bad operation refuses the whole commit, and the message
    // quotes that operation as JSON.
    std::vector<Case> const cases = {
        {"not an object", json::array(), "an intent needs a 'kind'"},
        {"no kind", json::object(), "an intent needs a 'kind'"},
        {"a number kind", json{{"kind", 3}}, "an intent needs a 'kind'"},
        {"unknown kind", json{{"kind", "Undo"}}, "unknown intent 'Undo'"},
        {"commit without operations", json{{"kind", "commit"}}, "a commit needs a list of 'operations'"},
        {"operations an object", json{{"kind", "commit"}, {"operations", json::object()}},
         "a commit needs a list of 'operations'"},
        {"a set and 5", commitOf("x", json::array({setName("Lead"), 5})), "not an operation: 5"},
        {"a bad operation", commitOf("x", json::array({json{{"op", "swap"}, {"path", "/a"}}})),
         R"(not an operation: {"op":"swap","path":"/a"})"},
        {"undo", json{{"kind", "undo"}, {"label", "ignored"}}, "", Intent::Kind::undo},
        {"redo", json{{"kind", "redo"}}, "", Intent::Kind::redo},
        {"begin", json{{"kind", "beginGesture"}, {"label", "Drag"}}, "", Intent::Kind::beginGesture, "Drag"},
        {"end", json{{"kind", "endGesture"}}, "", Intent::Kind::endGesture},
        {"cancel", json{{"kind", "cancelGesture"}}, "", Intent::Kind::cancelGesture},
        {"commit", commitOf("Rename", json::array({setName("a"), setName("b")})), "", Intent::Kind::commit,
         "Rename", 2},
        {"empty commit", json{{"kind", "commit"}, {"operations", json::array()}}, "", Intent::Kind::commit},
    };
    for (Case const& c : cases) {
        std::string error;
        std::optional<Intent> const intent = kv::intentFromJson(c.value, error);
        EXPECT_EQ(error, c.error) << c.what;
        // Result and error must agree: an intent that was read leaves the error empty, and a
        // refusal fills it in.
        EXPECT_EQ(intent.has_value(), std::string(c.error).empty()) << c.what;
        if (!intent) continue;
        EXPECT_EQ(intent->kind, c.kind) << c.what;
        // 'undo' drops the label it was sent, while 'beginGesture' and 'commit' keep theirs.
        EXPECT_EQ(intent->transaction.label, c.label) << c.what;
        EXPECT_EQ(intent->transaction.operations.size(), c.operations) << c.what;
        EXPECT_TRUE(intent->transaction.undoable) << c.what;
    }
    std::string error;
    // Although an undo drops a text label, a label that is no text makes the reading throw instead
    // of filling in the error. Sent as a request, such a label gives the reply 'the engine failed:
    // ', as the next test shows.
    EXPECT_THROW((void)kv::intentFromJson(json{{"kind", "undo"}, {"label", 5}}, error), json::type_error);
}

TEST(Patches, RefusedDispatchesApplyNothingAndSendNoPatch) {
    BridgeStage stage;
    struct Case {
        char const* what;
        json intent;
        std::string error;
    };
    std::vector<Case> const cases = {
        {"a set and 5", commitOf("x", json::array({setName("Lead"), 5})), "not an operation: 5"},
        {"nothing to undo", json{{"kind", "undo"}}, "nothing to undo"},
        {"nothing to redo", json{{"kind", "redo"}}, "nothing to redo"},
        {"no kind", json::array(), "an intent needs a 'kind'"},
        {"a label that is no text", json{{"kind", "undo"}, {"label", true}}, "the engine failed: "},
    };
    json const before = stage.session();
    for (Case const& c : cases) {
        std::string const error = stage.error("session.dispatch", c.intent);
        // Only the start is compared, because the table leaves open what follows 'the engine
        // failed: '.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    EXPECT_EQ(stage.session(), before);
    EXPECT_EQ(stage.revision(), 0u);
    EXPECT_TRUE(stage.events.empty());
}

TEST(Patches, CommitSendsItsPatchBeforeItsReply) {
    BridgeStage stage;
    // Starts at a count the test does not expect, so the check for 1 cannot pass on a value that
    // was never set.
    std::size_t eventsBeforeReply = 99;
    // The emitter sees the patch while the request is still running.
    json const reply = [&] {
        json result = stage.call("session.dispatch", commitOf("Rename", json::array({setName("Lead")})));
        eventsBeforeReply = stage.events.size();
        return result;
    }();
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    // The count is taken as soon as the call returns, so 1 means the patch went out during the
    // request. A page has the change before it gets the reply with the revision.
    ASSERT_EQ(eventsBeforeReply, 1u);
    kv::test::bridge::Event const& patch = stage.events[0];
    EXPECT_EQ(patch.name, "session.patch");
    EXPECT_EQ(patch.payload["revision"], reply["value"]["revision"]);
    EXPECT_EQ(reply["value"], (json{{"revision", stage.revision()}}));
    EXPECT_EQ(patch.payload["source"], "commit");
    EXPECT_EQ(patch.payload["label"], "Rename");
    EXPECT_EQ(patch.payload["operations"], json::array({setName("Lead")}));
    EXPECT_EQ(patch.payload["history"],
              (json{{"canUndo", true}, {"canRedo", false}, {"undoLabel", "Rename"}, {"redoLabel", ""}}));
    // A page that follows the patches and one that asks for a snapshot must see the same history.
    EXPECT_EQ(stage.value("session.snapshot")["history"], patch.payload["history"]);

    stage.events.clear();
    json const undone = stage.value("session.dispatch", json{{"kind", "undo"}});
    EXPECT_EQ(undone, (json{{"revision", stage.revision()}}));
    ASSERT_EQ(stage.events.size(), 1u);
    EXPECT_EQ(stage.events[0].payload["source"], "undo");
    EXPECT_EQ(stage.events[0].payload["history"]["redoLabel"], "Rename");
    stage.events.clear();
    (void)stage.value("session.dispatch", json{{"kind", "redo"}});
    ASSERT_EQ(stage.events.size(), 1u);
    EXPECT_EQ(stage.events[0].payload["source"], "redo");
    EXPECT_EQ(stage.session()["tracks"][0]["name"], "Lead");
}

TEST(Patches, NoPatchBeforeConnect) {
    BridgeStage stage(false);
    kv::Transaction edit;
    edit.set("/tracks/0/name", "Quiet");
    // The result of dispatch() tests false when the change went through, so ASSERT_FALSE expects
    // success here.
    ASSERT_FALSE(stage.engine->dispatch({Intent::Kind::commit, edit}));
    EXPECT_TRUE(stage.events.empty());
    (void)stage.value("engine.connect", json{{"protocolVersion", 36}});
    ASSERT_FALSE(stage.engine->dispatch({Intent::Kind::undo, {}}));
    // The events were not cleared, so a count of one also shows that connecting did not send the
    // earlier edit. That edit is still in the history, which is why it can be undone.
    ASSERT_EQ(stage.events.size(), 1u);
    EXPECT_EQ(stage.events[0].payload["source"], "undo");
}

TEST(Patches, PresetLoadsReportTheirSource) {
    BridgeStage stage;
    (void)stage.value("preset.load", json{{"preset", kv::test::bridge::sessionPreset("Whole", "Loaded")}});
    ASSERT_EQ(stage.events.size(), 1u);
    EXPECT_EQ(stage.events[0].name, "session.patch");
    EXPECT_EQ(stage.events[0].payload["source"], "load");
    EXPECT_EQ(stage.events[0].payload["revision"], stage.revision());
    EXPECT_EQ(stage.session()["tracks"][0]["name"], "Loaded");

    stage.events.clear();
    (void)stage.value("preset.load", json{{"preset", kv::test::bridge::rigPreset("Rig only")}});
    ASSERT_EQ(stage.events.size(), 1u);
    // A rig goes in as an ordinary commit labelled with the preset's name, unlike the whole
    // session above, whose source is 'load'.
    EXPECT_EQ(stage.events[0].payload["source"], "commit");
    EXPECT_EQ(stage.events[0].payload["label"], "Load Rig only");
}

TEST(Patches, GesturesBecomeOneStep) {
    BridgeStage stage;
    (void)stage.value("session.dispatch", json{{"kind", "beginGesture"}, {"label", "Drag"}});
    (void)stage.value("session.dispatch", commitOf("", json::array({setName("a")})));
    (void)stage.value("session.dispatch", commitOf("", json::array({setName("b")})));
    (void)stage.value("session.dispatch", json{{"kind", "endGesture"}});
    json const history = stage.value("session.snapshot")["history"];
    EXPECT_EQ(history["undoLabel"], "Drag");
    (void)stage.value("session.dispatch", json{{"kind", "undo"}});
    // One undo goes back past both "b" and "a" to the starting name, and nothing is left to undo,
    // so the gesture made a single step of the two commits.
    EXPECT_EQ(stage.session()["tracks"][0]["name"], "Guitar");
    EXPECT_FALSE(stage.value("session.snapshot")["history"]["canUndo"].get<bool>());
}

}  // namespace

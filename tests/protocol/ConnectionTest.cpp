/*
 * Checks the handshake between a UI and the engine and the requests that need little more than a
 * connection. Until "engine.connect" arrives with the matching protocol version, every other
 * request tried is turned away with one text; afterwards the endpoint answers, or explains why a
 * request does not belong to this host. The stage poses as a CLAP plugin, which is why the
 * standalone app's requests are refused here. Error texts are compared word for word, so changing
 * one in the engine means changing it here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BridgeStage.h"
#include "kv/protocol/Requests.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;

constexpr char const* notConnected = "not connected: send 'engine.connect' first";

/// The JSON library's own text for reading a text as a number.
std::string textAsNumberError() {
    // Provokes the error instead of spelling out its text, so the expectation follows the wording
    // of whichever library version is built in. If nothing were thrown, the fallback text would
    // make the comparison in the version table fail visibly.
    try {
        (void)json("36").get<std::int64_t>();
    } catch (json::type_error const& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(Connection, EveryRequestBeforeConnectGetsTheNotConnectedText) {
    // Passing false skips the connect request that the stage otherwise sends in its constructor.
    BridgeStage stage(false);
    // The connection is checked before the name is looked up: unknown names, an empty one and
    // "Engine.connect" with the wrong case get the same text as real requests.
    for (char const* name : {"session.snapshot", "session.dispatch", "preset.list", "setlist.close",
                             "audio.get", "match.get", "no.such", "Engine.connect", "modules.list", ""}) {
        EXPECT_EQ(stage.error(name, json::object()), notConnected) << name;
    }
    EXPECT_FALSE(stage.endpoint->isConnected());
}

TEST(Connection, VersionCheck) {
    struct Case {
        char const* what;
        json params;
        std::string error;  ///< empty: connects
    };
    // A version that cannot be found, whether there is no argument, no member or a list, is
    // reported as -1. A text is found but cannot be read as a number; the exception turns into an
    // error reply rather than leaving handle().
    std::vector<Case> const cases = {
        {"no argument", nullptr, "the UI speaks protocol -1 but the engine speaks 36"},
        {"no member", json::object(), "the UI speaks protocol -1 but the engine speaks 36"},
        {"a list", json::array({36}), "the UI speaks protocol -1 but the engine speaks 36"},
        {"35", json{{"protocolVersion", 35}}, "the UI speaks protocol 35 but the engine speaks 36"},
        {"37", json{{"protocolVersion", 37}}, "the UI speaks protocol 37 but the engine speaks 36"},
        {"a text", json{{"protocolVersion", "36"}}, "the engine failed: " + textAsNumberError()},
        {"36", json{{"protocolVersion", 36}}, ""},
    };
    for (Case const& c : cases) {
        // Each row needs a new endpoint, because a refused version does not undo an earlier
        // connection and isConnected() would then say nothing about the row.
        BridgeStage stage(false);
        EXPECT_EQ(stage.error("engine.connect", c.params), c.error) << c.what;
        EXPECT_EQ(stage.endpoint->isConnected(), c.error.empty()) << c.what;
    }
    // A refused version changes nothing; a later right one connects.
    BridgeStage stage(false);
    // The same endpoint goes through refusal, a request that is still turned away, and a
    // successful connect, which shows that a refusal does not block the next attempt.
    EXPECT_FALSE(stage.error("engine.connect", json{{"protocolVersion", 35}}).empty());
    EXPECT_EQ(stage.error("session.snapshot"), notConnected);
    EXPECT_EQ(stage.error("engine.connect", json{{"protocolVersion", 36}}), "");
    EXPECT_EQ(stage.error("session.snapshot"), "");
}

TEST(Connection, ReplyHoldsHelloModulesSessionAndProblems) {
    BridgeStage stage(false);
    // These figures differ on purpose from the stage's host info: the hello below must report the
    // host's 44100 and 256, not the 48000 and 128 given here.
    stage.engine->prepare(48000.0, 128, 1, 2);
    json const value = stage.value("engine.connect", json{{"protocolVersion", 36}});
    std::vector<std::string> keys;
    // Members come out in alphabetical order, so the expected list is sorted. Comparing all the
    // keys also catches a member that was added to the reply.
    for (auto const& [key, member] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"hello", "modules", "problems", "session"}));

    json const& hello = value["hello"];
    EXPECT_EQ(hello["protocolVersion"], 36);
    EXPECT_EQ(hello["engineVersion"], "1.0.0");
    EXPECT_EQ(hello["host"], "plugin");
    EXPECT_EQ(hello["format"], "CLAP");
    EXPECT_EQ(hello["sampleRate"], 44100.0);
    EXPECT_EQ(hello["blockSize"], 256);
    EXPECT_EQ(hello["inputChannels"], 1);
    EXPECT_EQ(hello["maxTracks"], 8);
    EXPECT_EQ(hello["capabilities"], (json{{"toneMatch", true}, {"mixer", false}}));
    // The kits and groups are compared as whole arrays, so their order counts as well as their
    // texts.
    json const kits = json::array({
        json{{"id", "tight"},
             {"name", "Tight"},
             {"description", "Short, dry and punchy: every hit stands apart."}},
        json{{"id", "room"},
             {"name", "Room"},
             {"description", "Longer tails and lower drums, as if played in a live room."}},
        json{{"id", "warm"},
             {"name", "Warm"},
             {"description", "Darker and softer: dull heads, low tuning, mellow cymbals."}},
    });
    EXPECT_EQ(hello["drums"]["kits"], kits);
    json const groups =
        json::array({json{{"id", "kick"}, {"name", "Kick"}}, json{{"id", "snare"}, {"name", "Snare"}},
                     json{{"id", "hats"}, {"name", "Hats"}}, json{{"id", "toms"}, {"name", "Toms"}},
                     json{{"id", "cymbals"}, {"name", "Cymbals"}}});
    EXPECT_EQ(hello["drums"]["groups"], groups);
    // The endpoint's own hello() must agree with what connecting returned, so the two cannot drift
    // apart.
    EXPECT_EQ(hello, stage.endpoint->hello());

    EXPECT_EQ(value["modules"], stage.engine->modules().manifests());
    // The comparison above would also hold for two empty lists, so this makes sure that there are
    // modules at all.
    EXPECT_FALSE(value["modules"].empty());
    EXPECT_EQ(value["session"]["document"], stage.session());
    EXPECT_EQ(value["session"]["revision"], stage.revision());
    // With nothing to report, "problems" is an empty object and not null.
    EXPECT_EQ(value["problems"], json::object());
}

TEST(Connection, RefusedNamesAndTheirTexts) {
    namespace names = kv::protocol::requests;
    struct Family {
        std::vector<std::string_view> names;
        char const* text;
    };
    // Copies a request table into a vector so that tables of different lengths fit in one Family.
    // Only the views are copied; the characters stay with the table.
    auto all = [](auto const& table) { return std::vector<std::string_view>(table.begin(), table.end()); };
    // Names that share a reason share a row. "practice.export" is not in the practice table and
    // has a text of its own, so it needs a separate row.
    std::vector<Family> const families = {
        {{"audio.get", "audio.set"}, "the sound card is the host's to set here"},
        {{"calibration.get", "calibration.start", "calibration.stop", "calibration.finish"},
         "input calibration is the standalone app's"},
        {{"app.licences"}, "the licences are the host's to show"},
        {{"feedback.send"}, "feedback is sent by the app, the plugin or the web page, not the engine"},
        {all(names::recorderRequests), "the recorder is the standalone app's; in a DAW, the DAW records"},
        {all(names::catcherRequests), "the riff catcher is the standalone app's; in a DAW, the DAW records"},
        {all(names::practiceRequests), "the practice log is the standalone app's"},
        {{"practice.export"},
         "saving the practice log needs the standalone app, which asks where to save it"},
        {{"node.exportAudio"},
         "saving a module's audio needs the app or the plugin, which ask where to save it"},
        {all(names::backingRequests),
         "the backing-track player is the standalone app's; in a DAW, put the track on a track of its own"},
        {all(names::updateRequests),
         "updates are the standalone app's; a plugin is updated with its installer"},
        {all(names::matchRequests),
         "tone match runs in the app or the plugin; on the command line, 'kv match'"},
    };
    // The stage must be connected, or each name would get the "not connected" text instead of its
    // own.
    BridgeStage stage;
    std::size_t count = 0;
    for (Family const& family : families)
        for (std::string_view name : family.names) {
            EXPECT_EQ(stage.error(name, json::object()), family.text) << name;
            ++count;
        }
    // Guards against a table that grows or shrinks unnoticed: 2 + 4 + 1 + 1 single names, 10
    // recorder, 3 catcher, 6 practice, 1 + 1 exports, 4 backing, 5 update and 3 match make 41.
    EXPECT_EQ(count, 41u);
}

TEST(Connection, RequestTables) {
    namespace names = kv::protocol::requests;
    using List = std::vector<std::string_view>;
    auto all = [](auto const& table) { return List(table.begin(), table.end()); };
    // Pins the contents and the order of each table. The refusal test loops over some of these
    // tables and would accept a renamed entry as long as its refusal stayed the same; here the
    // rename shows.
    EXPECT_EQ(all(names::recorderRequests),
              (List{"recorder.get", "recorder.record", "recorder.capture", "takes.play", "takes.stop",
                    "takes.render", "takes.rename", "takes.remove", "takes.reveal", "takes.import"}));
    EXPECT_EQ(all(names::catcherRequests), (List{"catcher.get", "catcher.set", "catcher.keep"}));
    EXPECT_EQ(all(names::practiceRequests), (List{"practice.get", "practice.clear", "practice.setGoal",
                                                  "practice.csv", "practice.ear", "practice.earResults"}));
    EXPECT_EQ(all(names::backingRequests),
              (List{"backing.get", "backing.open", "backing.set", "backing.close"}));
    EXPECT_EQ(all(names::updateRequests),
              (List{"update.get", "update.check", "update.set", "update.install", "update.dismiss"}));
    EXPECT_EQ(all(names::matchRequests), (List{"match.get", "match.analyse", "match.clear"}));
    EXPECT_EQ(all(names::setlistRequests), (List{"setlist.list", "setlist.save", "setlist.remove",
                                                 "setlist.open", "setlist.step", "setlist.close"}));
    EXPECT_EQ(
        all(names::presetExtraRequests),
        (List{"modulePreset.list", "modulePreset.save", "modulePreset.open", "modulePreset.remove",
              "modulePreset.move", "bundle.export", "bundle.import", "preset.preload", "preset.export"}));
    EXPECT_EQ(kv::protocol::errors::nativeCode, "native-code");
}

TEST(Connection, SmallRequests) {
    struct Case {
        char const* name;
        json params;
        json reply;
    };
    // Builds the complete reply, so a row fails on a stray extra member as well as on a wrong text
    // or value.
    auto failed = [](std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; };
    auto answered = [](json value) { return json{{"ok", true}, {"value", std::move(value)}}; };
    // Names match exactly, so a trailing space or a capital letter makes an unknown request. For
    // "midi.learn" a null target is a valid answer while a missing one is an error, and a list
    // around the object does not count. With nothing to recover, discarding succeeds but restoring
    // fails.
    std::vector<Case> const cases = {
        {"session.snapshot ", nullptr, failed("unknown request 'session.snapshot '")},
        {"Session.snapshot", nullptr, failed("unknown request 'Session.snapshot'")},
        {"engine.hello", nullptr, failed("unknown request 'engine.hello'")},
        {"app.startup", json{{"firstPaint", 12}}, answered(json::object())},
        {"app.setMenu", json::array(), answered(json::object())},
        {"midi.learn", json::object(), failed("'midi.learn' needs a 'target' (or null)")},
        {"midi.learn", json::array({json{{"target", nullptr}}}),
         failed("'midi.learn' needs a 'target' (or null)")},
        {"midi.learn", nullptr, failed("'midi.learn' needs a 'target' (or null)")},
        {"midi.learn", json{{"target", nullptr}}, answered(json::object())},
        {"recovery.get", nullptr, answered(json{{"recovery", nullptr}})},
        {"recovery.restore", nullptr, failed("there is nothing to restore")},
        {"recovery.discard", nullptr, answered(json::object())},
    };
    BridgeStage stage;
    // All rows run in order on one stage; the recovery rows count on no offer having been made to
    // its engine.
    for (Case const& c : cases) EXPECT_EQ(stage.call(c.name, c.params), c.reply) << c.name;
    EXPECT_EQ(stage.value("modules.list"), (json{{"modules", stage.engine->modules().manifests()}}));
}

TEST(Connection, RecoveryOfferIsShownRestoredAndDiscarded) {
    BridgeStage stage;
    int discarded = 0;
    json preset = kv::test::bridge::sessionPreset("Before the crash", "Rescued");
    // The third member is a callback that the engine runs when an offer is discarded; the counter
    // records how often.
    stage.engine->offerRecovery({preset, 1700000000, [&] { ++discarded; }});
    EXPECT_EQ(stage.value("recovery.get"),
              (json{{"recovery", {{"savedAt", 1700000000}, {"name", "Before the crash"}}}}));
    EXPECT_EQ(stage.value("recovery.restore"), (json{{"notes", json::array()}}));
    EXPECT_EQ(stage.session()["tracks"][0]["name"], "Rescued");
    // Restoring uses the offer up, so there is nothing left to show afterwards.
    EXPECT_EQ(stage.value("recovery.get"), (json{{"recovery", nullptr}}));

    // Without "meta" the preset has no name, and the offer must then report an empty name rather
    // than fail or leave the member out.
    preset.erase("meta");
    stage.engine->offerRecovery({preset, 5, [&] { ++discarded; }});
    EXPECT_EQ(stage.value("recovery.get"), (json{{"recovery", {{"savedAt", 5}, {"name", ""}}}}));
    EXPECT_EQ(stage.value("recovery.discard"), json::object());
    // Two offers were made, one restored and one discarded, and the callbacks have run once in
    // total.
    EXPECT_EQ(discarded, 1);
    EXPECT_EQ(stage.value("recovery.get"), (json{{"recovery", nullptr}}));
}

TEST(Connection, ReconnectingIsAcceptedAtAnyTime) {
    BridgeStage stage;
    // A wrong version from a UI that is already connected is refused, but the existing connection
    // stays.
    EXPECT_EQ(stage.error("engine.connect", json{{"protocolVersion", 35}}),
              "the UI speaks protocol 35 but the engine speaks 36");
    EXPECT_TRUE(stage.endpoint->isConnected());
    // A second connect delivers the session state afresh, so a reloaded UI can start from the
    // reply alone.
    EXPECT_EQ(stage.value("engine.connect", json{{"protocolVersion", 36}})["session"],
              stage.endpoint->sessionState());
}

}  // namespace

/*
 * Sends named requests with JSON arguments to a recorder and checks the JSON replies, the error
 * texts and the effects on takes, playback and the riff catcher. A call goes through
 * RequestRig::handle to the recorder, and callbacks put into the options note what it asks of the
 * host. Those options are set before make() builds the recorder, so a test that changes one calls
 * make() again. Where audio is needed, the test plays it through the rig's player and calls
 * pump(), waitForRender() or update() itself, so work that is still pending can be examined
 * between two requests.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TakeUseRig.h"

namespace {

using kv::json;
using kv::recordtest::TakeUseRig;

// Tests compare the whole object with ==, so a failed reply has to hold these two keys and nothing
// else, with the text matching to the letter.
json failed(std::string text) {
    return {{"ok", false}, {"error", std::move(text)}};
}

/// A recorder whose catcher is on, with a take "Lick" and the reveal and file dialog
/// callbacks noted.
struct RequestRig {
    TakeUseRig use{false};
    std::vector<std::filesystem::path> revealed;
    // The completions are kept instead of called, which lets a test hold a dialog open, answer it
    // later, or answer it once the recorder is gone.
    std::vector<std::function<void(std::optional<std::filesystem::path>)>> dialogs;
    std::string lick;

    // The callbacks must be in the options before make(). They capture this, so a RequestRig has
    // to stay where it was built: a copy's callbacks would still write to the first one's lists.
    RequestRig() {
        use.rig.options.catcher.on = true;
        use.rig.options.reveal = [this](std::filesystem::path const& path) {
            revealed.push_back(path);
            return true;
        };
        use.rig.options.chooseFile = [this](auto completion) { dialogs.push_back(std::move(completion)); };
        use.make();
        lick = use.makeTake("Lick", 8000.0, 100);
    }
    json handle(std::string_view name, json const& argument) { return use.recorder->handle(name, argument); }
};

TEST(RecorderRequests, AnswersFailuresWithTheirTexts) {
    RequestRig rig;
    struct Case {
        char const* name;
        json argument;
        json reply;
    };
    std::string const playSource = "'takes.play' needs 'source': \"di\" or \"processed\"";
    std::string const seconds = "'catcher.set' takes 'seconds' from 30 to 300";
    // The sound card is never started here, so a well-formed 'recorder.record' or a null
    // 'catcher.keep' gets past the argument check and fails on the card, while an array is refused
    // for its shape. An 'id' that is not a string counts as an empty one, hence "no take ''" for
    // 7. A 'loop' of null is refused, although leaving 'loop' out is allowed. The seconds 29.9 and
    // 301 lie just outside a range whose ends, 30 and 300, are accepted in a later test.
    Case const cases[] = {
        {"recorder.record", {{"on", 1}}, failed("'recorder.record' needs 'on': true or false")},
        {"recorder.record", json::array(), failed("'recorder.record' needs 'on': true or false")},
        {"recorder.record", {{"on", true}}, failed("the sound card is not running")},
        {"recorder.capture", nullptr, failed("the sound card is not running")},
        {"catcher.set", {{"seconds", 29.9}}, failed(seconds)},
        {"catcher.set", {{"seconds", 301}}, failed(seconds)},
        {"catcher.set", {{"seconds", "60"}}, failed(seconds)},
        {"catcher.set", {{"seconds", nullptr}}, failed(seconds)},
        {"catcher.set", {{"on", 1}}, failed("'catcher.set' takes 'on': true or false")},
        {"catcher.set", "on", failed("'catcher.set' takes an object")},
        {"catcher.keep", {{"seconds", 0}}, failed("'catcher.keep' takes 'seconds' above 0")},
        {"catcher.keep", {{"seconds", "5"}}, failed("'catcher.keep' takes 'seconds' above 0")},
        {"catcher.keep", json::array(), failed("'catcher.keep' takes an object")},
        {"catcher.keep", nullptr, failed("the sound card is not running")},
        {"takes.play", {{"id", rig.lick}, {"source", "DI"}}, failed(playSource)},
        {"takes.play", {{"id", rig.lick}}, failed(playSource)},
        {"takes.play", {{"id", rig.lick}, {"source", "di"}, {"loop", 1}},
         failed("'takes.play' needs 'loop': true or false")},
        {"takes.play", {{"id", rig.lick}, {"source", "di"}, {"loop", nullptr}},
         failed("'takes.play' needs 'loop': true or false")},
        {"takes.play", {{"id", 7}, {"source", "di"}}, failed("no take ''")},
        {"takes.render", {{"id", "take-nope"}}, failed("no take 'take-nope'")},
        {"takes.rename", {{"id", rig.lick}, {"name", 3}}, failed("a take needs a name")},
        {"takes.remove", {{"id", "take-nope"}}, failed("no take 'take-nope'")},
        {"takes.reveal", {{"id", "take-nope"}}, failed("no take 'take-nope'")},
        {"x.y", nullptr, failed("unknown request 'x.y'")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.argument.dump());
        EXPECT_EQ(rig.handle(c.name, c.argument), c.reply);
    }
}

TEST(RecorderRequests, NeverThrowsForAnArgumentOfTheWrongType) {
    RequestRig rig;
    // The last object gives each of its fields a wrong type at once; the ones before it are mostly
    // not objects at all, so a handler that looks up a key without checking the type first would
    // throw.
    json const odd[] = {nullptr, true, 1, -1.5, "text", json::array({1}), json::object(),
                        {{"id", json::array()}, {"on", "yes"}, {"source", 1}, {"from", "x"}, {"loop", "no"},
                         {"seconds", json::object()}, {"name", false}, {"file", 2}, {"asset", nullptr}}};
    // One rig serves all 13 names times 8 arguments, 104 calls, so a request also meets whatever
    // state the earlier ones left, such as a dialog still open.
    for (char const* name : {"recorder.get", "recorder.record", "recorder.capture", "takes.play", "takes.stop",
                             "takes.render", "takes.rename", "takes.remove", "takes.reveal", "takes.import",
                             "catcher.get", "catcher.set", "catcher.keep"}) {
        for (json const& argument : odd) {
            SCOPED_TRACE(std::string(name) + " " + argument.dump());
            json reply;
            // The assignment sits inside the macro so that the reply can be examined afterwards.
            // Should "ok" be absent, the lookup below adds a null, which fails the boolean check.
            ASSERT_NO_THROW(reply = rig.handle(name, argument));
            ASSERT_TRUE(reply["ok"].is_boolean());
            if (reply["ok"] == false) {
                EXPECT_TRUE(reply["error"].is_string());
            }
        }
    }
}

TEST(RecorderRequests, AnswersSuccessesWithTheState) {
    RequestRig rig;
    json const state = rig.use.recorder->state();
    EXPECT_EQ(rig.handle("recorder.get", nullptr), (json{{"ok", true}, {"value", state}}));
    // Switching recording off when no take runs succeeds and leaves the state as it was, so the
    // snapshot taken above still matches.
    EXPECT_EQ(rig.handle("recorder.record", {{"on", false}}), (json{{"ok", true}, {"value", state}}));
    EXPECT_EQ(state["takes"].size(), 1u);
    EXPECT_EQ(state["folder"], rig.use.folder().string());
    EXPECT_EQ(state["captureSeconds"], 60.0);
    // Both ends of the range are allowed values.
    for (double const seconds : {30.0, 300.0}) {
        json const reply = rig.handle("catcher.set", {{"seconds", seconds}});
        ASSERT_EQ(reply["ok"], true) << reply;
        EXPECT_EQ(reply["value"]["seconds"], seconds);
    }
    // A null argument to 'catcher.set' names no setting: it succeeds, and the unchanged revision
    // shows that nothing was reported as changed.
    std::uint64_t const revision = rig.use.recorder->catcherRevision();
    EXPECT_EQ(rig.handle("catcher.set", nullptr)["ok"], true);
    EXPECT_EQ(rig.use.recorder->catcherRevision(), revision);

    // 'loop' is left out and comes back as false. The start is counted at the engine's rate, 0.01
    // * 48000 = 480; at the 8000 Hz the player prepares, it would be 80.
    json const played = rig.handle("takes.play", {{"id", rig.lick}, {"source", "di"}, {"from", 0.01}});
    ASSERT_EQ(played["ok"], true) << played;
    EXPECT_EQ(played["value"]["playing"], (json{{"take", rig.lick}, {"source", "di"}, {"loop", false}}));
    EXPECT_EQ(rig.use.player->ring.back().start, 480u) << "0.01 s at the unprepared engine's 48000 Hz";
    EXPECT_EQ(rig.handle("takes.stop", nullptr)["value"]["playing"], nullptr);

    json const renamed = rig.handle("takes.rename", {{"id", rig.lick}, {"name", "Better"}});
    EXPECT_EQ(renamed["value"]["takes"][0]["name"], "Better");
}

TEST(RecorderRequests, RefusesToRenameOrRemoveTheTakeBeingRecordedOrReamped) {
    RequestRig rig;
    rig.use.rig.player.start();
    // Recording is refused until the sound card runs, so audio has to flow before the request.
    rig.use.rig.player.play(1000);
    json const started = rig.handle("recorder.record", {{"on", true}});
    ASSERT_EQ(started["ok"], true) << started;
    std::string const recording = started["value"]["take"];
    EXPECT_EQ(started["value"]["recording"], true);
    EXPECT_EQ(rig.handle("takes.rename", {{"id", recording}, {"name", "Mine"}}),
              failed("the take is being recorded"));
    EXPECT_EQ(rig.handle("takes.remove", {{"id", recording}}), failed("the take is being recorded"));
    rig.handle("recorder.record", {{"on", false}});
    // The stopped take still waits for the processed frames that the 64 frames of latency hold
    // back. These 1000 frames supply them, so a single pump() finishes the take without moving the
    // clock.
    rig.use.rig.player.play(1000);
    rig.use.recorder->pump();
    ASSERT_EQ(rig.use.recorder->takeInProgress(), std::nullopt);
    EXPECT_EQ(rig.use.takes().find(recording)->name.empty(), false);

    ASSERT_EQ(rig.handle("takes.render", {{"id", rig.lick}})["ok"], true);
    EXPECT_EQ(rig.handle("takes.remove", {{"id", rig.lick}}), failed("the take is being re-amped"));
    // The render has to end and update() has to run before the test uses the take again; until
    // then the take counts as being re-amped.
    rig.use.recorder->waitForRender();
    rig.use.recorder->update();
    ASSERT_EQ(rig.handle("takes.play", {{"id", rig.lick}, {"source", "di"}})["ok"], true);
    // Counted relative to now, because earlier requests may have stopped the player too. Removing
    // the take that is playing must add exactly one stop.
    std::uint64_t const stops = rig.use.player->stops;
    json const removed = rig.handle("takes.remove", {{"id", rig.lick}});
    ASSERT_EQ(removed["ok"], true) << removed;
    EXPECT_EQ(rig.use.player->stops, stops + 1);
    EXPECT_EQ(removed["value"]["playing"], nullptr);
}

TEST(RecorderRequests, RevealsATakeOrTheTakesFolderMadeWhenMissing) {
    RequestRig rig;
    // This deletes the rig's first "Lick" along with the folder, which is why a new take is made
    // below. A reveal without an 'id' means the folder itself and has to create it again.
    std::filesystem::remove_all(rig.use.folder());
    EXPECT_EQ(rig.handle("takes.reveal", json::object())["ok"], true);
    EXPECT_TRUE(std::filesystem::is_directory(rig.use.folder()));
    std::string const lick = rig.use.makeTake("Lick", 8000.0, 10);
    EXPECT_EQ(rig.handle("takes.reveal", {{"id", lick}})["ok"], true);
    EXPECT_EQ(rig.revealed, (std::vector{rig.use.folder(), rig.use.folder() / lick}));
    // A callback that returns false and an empty callback are different failures: the first means
    // that showing the folder did not work, the second that the host has no way to show it.
    rig.use.rig.options.reveal = [](auto const&) { return false; };
    rig.use.make();
    EXPECT_EQ(rig.handle("takes.reveal", nullptr), failed("could not show the takes folder"));
    rig.use.rig.options.reveal = {};
    rig.use.make();
    EXPECT_EQ(rig.handle("takes.reveal", nullptr), failed("there is no file manager to show takes in here"));
}

TEST(RecorderRequests, ImportsANamedFileAnAssetOrWhatTheDialogGives) {
    RequestRig rig;
    kv::recordtest::writeFloatWav(rig.use.rig.root / "named.wav", kv::recordtest::rampAudio(1, 10), 8000.0);
    std::string const asset = "samples/nowhere.wav";
    json const missing = rig.handle("takes.import", {{"asset", asset}});
    EXPECT_EQ(missing,
              failed("\"" + asset + "\" is not in " + rig.use.rig.engine->assets().locations().describe(asset)));
    // With both keys given, 'file' wins: the asset was just shown to be missing, yet this request
    // succeeds.
    json const named =
        rig.handle("takes.import", {{"file", (rig.use.rig.root / "named.wav").string()}, {"asset", asset}});
    ASSERT_EQ(named["ok"], true) << named;
    EXPECT_EQ(named["value"]["takes"].size(), 2u);
    EXPECT_EQ(rig.handle("takes.import", {{"file", (rig.use.rig.root / "gone.wav").string()}}),
              failed("\"gone.wav\" could not be read: it may have been moved or removed"));

    json const opened = rig.handle("takes.import", json::object());
    EXPECT_EQ(opened["value"]["importing"], true);
    // A second request while the dialog is open also succeeds but opens no other, so one
    // completion is noted.
    EXPECT_EQ(rig.handle("takes.import", nullptr)["ok"], true);
    ASSERT_EQ(rig.dialogs.size(), 1u) << "the dialog is open already";
    // Answering the dialog imports within the call, with no pump() or update() in between. The
    // third take joins "Lick" and the one imported by name.
    rig.dialogs[0](rig.use.rig.root / "named.wav");
    EXPECT_EQ(rig.use.recorder->state()["importing"], false);
    EXPECT_EQ(rig.use.takes().list().size(), 3u);

    rig.use.rig.options.chooseFile = {};
    rig.use.make();
    EXPECT_EQ(rig.handle("takes.import", nullptr), failed("this host has no file dialog: name the 'file' to import"));
}

TEST(RecorderRequests, ADialogAnsweredAfterTheRecorderEndedDoesNothing) {
    RequestRig rig;
    rig.handle("takes.import", nullptr);
    ASSERT_EQ(rig.dialogs.size(), 1u);
    // The completion outlives the recorder here, so calling it must neither touch the destroyed
    // object nor import the file; "Lick" stays the one take.
    rig.use.recorder.reset();
    rig.dialogs[0](rig.use.rig.root / "named.wav");
    EXPECT_EQ(rig.use.takes().list().size(), 1u);
}

TEST(RecorderRequests, TelemetryRoundsToHundredthsAroundTheHalf) {
    // 8000 Hz: 999 frames are 0.124875 s and 1001 frames 0.125125 s.
    for (auto const& [frames, shown] : {std::pair{999ull, 0.12}, std::pair{1001ull, 0.13}}) {
        // A fresh rig for each pass, so the frames heard start from zero again.
        RequestRig rig;
        rig.use.rig.player.start();
        rig.use.rig.player.play(frames, 1);
        EXPECT_EQ(rig.use.recorder->catcherTelemetry(), json::array({shown, 0}));
        EXPECT_EQ(rig.use.recorder->telemetry(), json::array({0, 0.0, 0, 0.0, 0.0, shown}));
        // The length is twice the position: 1998 frames are 0.24975 s and 2002 are 0.25025 s, so
        // both passes show 0.25, while the position rounds to a different hundredth in each.
        rig.use.player->showing = {.playing = true, .position = frames, .length = 2 * frames};
        json const telemetry = rig.use.recorder->telemetry();
        EXPECT_EQ(telemetry[3], shown);
        EXPECT_EQ(telemetry[4], 0.25);
    }
}

TEST(RecorderRequests, MemoryIsNoneWhileTheCatcherIsOff) {
    RequestRig rig;
    rig.use.rig.player.start();
    rig.use.rig.player.play(1000);
    // The ring holds 62 s for a catcher of 60 s, plus one frame: 8000 * 62 + 1 = 496001 frames,
    // times 16 is 7936016.
    EXPECT_EQ(rig.use.recorder->catcherState()["memory"], (std::uint64_t(8000 * 62) + 1) * 16);
    ASSERT_EQ(rig.handle("catcher.set", {{"on", false}})["ok"], true);
    // A resized ring is taken up when audio is next processed, so some has to play after the
    // switch before the state is read.
    rig.use.rig.player.play(1000);
    json const state = rig.use.recorder->catcherState();
    EXPECT_EQ(state["memory"], 0u);
    EXPECT_EQ(state["on"], false);
    EXPECT_EQ(state["minSeconds"], 30.0);
    EXPECT_EQ(state["maxSeconds"], 300.0);
    EXPECT_EQ(state["last"], nullptr);
    EXPECT_EQ(rig.use.recorder->catcherTelemetry(), json::array({0.0, 0}));
}

}  // namespace

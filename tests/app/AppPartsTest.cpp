// The app's parts over a real plug-in core without a sound card: the request routing, the
// take as backing track, the practice export's panel, the autosave and the recovery offer.
// Panels and the main queue are the test's own.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppAudioHarness.h"
#include "TempHome.h"
#include "kv/app/AppParts.h"
#include "kv/assets/Wav.h"
#include "kv/autosave/Autosave.h"
#include "kv/base/Json.h"
#include "kv/host/PluginCore.h"
#include "kv/host/UiSession.h"
#include "kv/preset/Preset.h"

namespace {

using kv::json;
using kv::app::AppParts;
using kv::app::AppPartsOptions;
namespace fs = std::filesystem;

/// One panel the parts asked for, answered by the test.
struct ShownPanel {
    kv::platform::FileDialog dialog;
    // Kept with the panel so that the test decides when, and whether, the panel answers.
    kv::platform::PostFunction post;
    kv::platform::DialogCompletion completion;

    /// Answers through the post function, as the real panel does.
    void answer(std::optional<fs::path> path) {
        // The job takes its own copies of the completion and the path, so it stays valid if the
        // list of panels is cleared or grows before the queue runs. An empty path stands for a
        // cancelled panel.
        post([completion = completion, path] { completion(path); });
    }
};

class AppPartsTest : public testing::Test {
protected:
    AppPartsTest()
        : core(kv::host::PluginKind::effect, "Standalone", (home.dataRoot() / "Korvel/Takes").string()) {
        // No sound card is there to prepare the core, so the fixture does it once for all the
        // tests.
        core.prepare(48000.0, 512, 2, 0, 2);
    }

    AppPartsOptions options() {
        AppPartsOptions made;
        made.dataFolder = data;
        made.post = queue.poster();
        made.appCommand = [this](std::string const& command) { commands.push_back(command); };
        made.seams.showDialog = [this](kv::platform::FileDialog const& dialog,
                                       kv::platform::PostFunction post,
                                       kv::platform::DialogCompletion completion) {
            // Nothing is answered here; the request stays pending until the test calls answer() on
            // the stored panel and runs the queue.
            panels.push_back({dialog, std::move(post), std::move(completion)});
        };
        made.seams.writeFile = [this](fs::path const& file, std::string_view text, std::string& error) {
            // The error text is left empty on failure, so the message the export test expects has
            // to come from the parts themselves.
            if (failWrites) return false;
            written.emplace_back(file, std::string(text));
            (void)error;
            return true;
        };
        return made;
    }

    // Kept out of the constructor so that a test can lay out the autosave folder first. The
    // assignment would build new parts before destroying old ones, so a test that makes them twice
    // resets them in between.
    void makeParts() { parts = std::make_unique<AppParts>(core, options()); }

    /// Sends a request; the replies it got so far (one for a handled request, unless
    /// it answers later) and whether it was handled.
    bool send(std::string_view name, json const& argument, std::vector<json>& replies) {
        // The reply holds a reference to the caller's list, so for a late answer that list must
        // live until the queue has run.
        AppParts::Reply reply = [&replies](json value) { replies.push_back(std::move(value)); };
        return parts->handle(name, argument, reply);
    }
    json answer(std::string_view name, json const& argument = json::object()) {
        std::vector<json> replies;
        EXPECT_TRUE(send(name, argument, replies)) << name;
        // Exactly one reply must be there on return. A request that waits for a panel would fail
        // here and goes through send() instead.
        EXPECT_EQ(replies.size(), 1u) << name;
        return replies.empty() ? json() : replies.front();
    }

    /// A session that differs from the one the engine holds.
    void changeSession(std::string const& name) {
        // A copy is edited and loaded as a whole, which gives the session a new revision for the
        // autosave to notice. load() returns something false on success, hence ASSERT_FALSE.
        json session = core.engine.session().root();
        session["ui"]["presetName"] = name;
        ASSERT_FALSE(core.engine.load(session));
    }

    fs::path savedSession() const { return data / "Autosave" / "session.kvpreset"; }

    kv::test::TempHome home;
    // Built from home, so it has to be declared after it.
    fs::path const data = home.dataRoot() / "Korvel";
    kv::host::PluginCore core;
    kv::test::MainQueue queue;
    std::vector<std::string> commands;
    std::vector<ShownPanel> panels;
    std::vector<std::pair<fs::path, std::string>> written;
    bool failWrites = false;
    // Declared last and so destroyed first, while the core, the queue and the lists that its
    // callbacks write to still exist.
    std::unique_ptr<AppParts> parts;
};

TEST_F(AppPartsTest, FeaturesWithoutASoundCardMenuOrUpdater) {
    makeParts();
    kv::host::UiSessionOptions const session = parts->uiOptions();
    EXPECT_EQ(session.hostName, "standalone");
    // The options carry no audio, menu or updater, and the features that need one of them are the
    // false ones. The rest work from the core and the data folder alone.
    EXPECT_EQ(session.features, (json{{"audioSettings", false},
                                      {"calibration", false},
                                      {"nativeMenu", false},
                                      {"recorder", true},
                                      {"catcher", true},
                                      {"backing", true},
                                      {"practiceLog", true},
                                      {"practiceExport", true},
                                      {"updater", false},
                                      {"mixer", true},
                                      {"inputChoice", true}}));
    json sections = json::object();
    // The function is called on an empty object, so a section added without a sound card would
    // show up.
    session.diagnosticsSections(sections);
    EXPECT_EQ(sections, json::object()) << "no sound card section without audio";
    EXPECT_FALSE(session.pageShown);
}

TEST_F(AppPartsTest, RoutesTheAppOnlyRequestsWithoutAudio) {
    makeParts();
    struct Case {
        std::string_view name;
        bool handled;
    };
    // Handled means that the parts took the request, not that it succeeded: catcher.keep is
    // handled, yet its answer is an error. app.setMenu is not handled here because the options
    // have no menu.
    for (Case const& row : std::vector<Case>{{"audio.get", false},
                                             {"audio.set", false},
                                             {"calibration.get", false},
                                             {"calibration.finish", false},
                                             {"recorder.get", true},
                                             {"takes.stop", true},
                                             {"catcher.get", true},
                                             {"catcher.keep", true},
                                             {"update.get", false},
                                             {"practice.get", true},
                                             {"practice.ear", true},
                                             {"practice.earResults", true},
                                             {"ear.play", false},
                                             {"backing.get", true},
                                             {"backing.close", true},
                                             {"app.setMenu", false},
                                             {"app.startup", false},
                                             {"match.get", false},
                                             {"engine.connect", false}}) {
        std::vector<json> replies;
        EXPECT_EQ(send(row.name, json::object(), replies), row.handled) << row.name;
        // An unhandled request must leave the reply uncalled, so that whoever is asked next can
        // still answer it.
        EXPECT_EQ(replies.size(), row.handled ? 1u : 0u) << row.name;
        if (!replies.empty()) {
            EXPECT_TRUE(replies[0].contains("ok")) << row.name;
        }
    }
    EXPECT_EQ(answer("recorder.get")["ok"], true);
    EXPECT_EQ(answer("catcher.keep")["error"], "the sound card is not running");
    // The loop sent practice.ear an empty object and checked only that a reply came; with complete
    // arguments it must succeed.
    json const ear =
        answer("practice.ear", {{"kind", "intervals"}, {"asked", 4}, {"right", 3}, {"seconds", 20}});
    EXPECT_EQ(ear["ok"], true) << ear.dump();
    EXPECT_EQ(answer("practice.earResults")["ok"], true);
}

TEST_F(AppPartsTest, ATakeAsBackingTrack) {
    makeParts();
    struct Case {
        json argument;
        std::string error;
    };
    // As soon as the argument has a take key, it is treated as a take. A number, null or an empty
    // text is therefore an error and does not fall back to the panel.
    for (Case const& row : std::vector<Case>{{{{"take", "20260101-000000"}}, "no such take"},
                                             {{{"take", 5}}, "no such take"},
                                             {{{"take", nullptr}}, "no such take"},
                                             {{{"take", ""}}, "no such take"}}) {
        json const reply = answer("backing.open", row.argument);
        EXPECT_EQ(reply, (json{{"ok", false}, {"error", row.error}})) << row.argument.dump();
    }
    EXPECT_TRUE(panels.empty());

    // Without a take the backing track shows its own panel.
    EXPECT_EQ(answer("backing.open", json::object())["ok"], true);
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].dialog.title, "Choose a backing track");
    EXPECT_EQ(panels[0].dialog.kind, kv::platform::FileDialog::Kind::open);
    EXPECT_EQ(panels[0].dialog.extensions, (std::vector<std::string>{"wav", "flac", "mp3"}));

    // An imported take has only its dry recording: that is what plays.
    std::vector<float> samples(4800, 0.25f);
    float const* channels[] = {samples.data()};
    std::string error;
    fs::path const source = home.path() / "riff.wav";
    ASSERT_TRUE(kv::writeWav(source, kv::ConstAudioBlock{channels, 1, 0, samples.size()}, 48000.0,
                             kv::WavEncoding::Float32, error))
        << error;
    parts->recorder().importFile(source);
    // The import finishes in the background, so the list of takes is read only after this wait.
    parts->recorder().waitForImports();
    json const listed = parts->recorder().takesJson();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    // The recorder chooses the id, so it is read from the list and not assumed.
    std::string const id = listed[0]["id"];
    json const opened = answer("backing.open", {{"take", id}});
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    // Opening answers before the file is loaded, so the state is read after the load has ended.
    parts->backing().waitForLoad();
    json const state = parts->backing().state();
    // The source was called riff.wav, so finding di.wav shows that the take's own recording was
    // opened and not the original file.
    EXPECT_NE(state.dump().find("di.wav"), std::string::npos) << state.dump();
}

TEST_F(AppPartsTest, ABackingTrackChosenFromDiskIsKeptAsATake) {
    makeParts();
    std::vector<float> samples(4800, 0.125f);
    float const* channels[] = {samples.data()};
    std::string error;
    fs::path const source = home.path() / "song.wav";
    ASSERT_TRUE(kv::writeWav(source, kv::ConstAudioBlock{channels, 1, 0, samples.size()}, 48000.0,
                             kv::WavEncoding::Float32, error))
        << error;
    EXPECT_EQ(answer("backing.open")["ok"], true);
    ASSERT_EQ(panels.size(), 1u);
    panels[0].answer(source);
    // The chosen path reaches the parts only when the queue runs. The two waits come after it
    // because there is no import or load to wait for earlier.
    queue.runAll();
    parts->recorder().waitForImports();
    parts->backing().waitForLoad();
    json const listed = parts->recorder().takesJson();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["kind"], "imported");
}

TEST_F(AppPartsTest, ThePracticeExportAsksForOneFileAtATime) {
    makeParts();
    // The pending reply keeps a reference to this list, and the same list receives the answer
    // after the queue has run.
    std::vector<json> first;
    ASSERT_TRUE(send("practice.export", json::object(), first));
    EXPECT_TRUE(first.empty()) << "the reply waits for the panel";
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].dialog.kind, kv::platform::FileDialog::Kind::save);
    EXPECT_EQ(panels[0].dialog.title, "Save the practice log as CSV");
    EXPECT_EQ(panels[0].dialog.extensions, std::vector<std::string>{"csv"});
    // Only the beginning of the proposed name is checked.
    EXPECT_TRUE(panels[0].dialog.fileName.starts_with("Practice log ")) << panels[0].dialog.fileName;

    // The second request is refused at once, without a panel and without disturbing the first,
    // which still gets its answer below.
    EXPECT_EQ(answer("practice.export"), (json{{"ok", false}, {"error", "a save dialog is already open"}}));
    EXPECT_EQ(panels.size(), 1u);

    fs::path const chosen = home.path() / "log.csv";
    // This only posts the answer. Nothing is written and no reply is sent before runAll().
    panels[0].answer(chosen);
    EXPECT_TRUE(first.empty()) << "the answer comes through the main queue";
    queue.runAll();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], (json{{"ok", true}, {"value", {{"path", chosen.string()}}}}));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].first, chosen);
    // The text is compared with the log as it is now, which works because nothing is logged in
    // between.
    EXPECT_EQ(written[0].second, parts->practiceLog().csv());
}

TEST_F(AppPartsTest, ThePracticeExportPanelsAnswers) {
    makeParts();
    fs::path const chosen = home.path() / "away" / "log.csv";
    struct Case {
        std::optional<fs::path> path;
        bool failWrite;
        json reply;
    };
    // Cancelling is a success with a null path, and only a failed write is an error. The folder
    // "away" is not created, as the writes end in the test's own function.
    for (Case const& row : std::vector<Case>{
             {std::nullopt, false, {{"ok", true}, {"value", {{"path", nullptr}}}}},
             {chosen, false, {{"ok", true}, {"value", {{"path", chosen.string()}}}}},
             {chosen,
              true,
              {{"ok", false}, {"error", "the practice log could not be written to " + chosen.string()}}}}) {
        // Set before the queue runs, because the write happens while the answer is processed.
        failWrites = row.failWrite;
        panels.clear();
        std::vector<json> replies;
        // The rounds share one set of parts, so this would be refused as already open if the
        // cancelled or the written export before it had not released the panel.
        ASSERT_TRUE(send("practice.export", json::object(), replies));
        ASSERT_EQ(panels.size(), 1u);
        panels[0].answer(row.path);
        queue.runAll();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], row.reply);
    }
}

TEST_F(AppPartsTest, APanelThatClosesAfterThePartsAnswersNothing) {
    makeParts();
    std::vector<json> replies;
    ASSERT_TRUE(send("practice.export", json::object(), replies));
    ASSERT_EQ(panels.size(), 1u);
    // The panel outlives the parts and still holds their completion. Calling it must neither write
    // the file nor use the reply.
    parts.reset();
    panels[0].answer(home.path() / "late.csv");
    queue.runAll();
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(written.empty());
}

TEST_F(AppPartsTest, AutosavesAChangedSessionEvery900TicksAndAtTheCleanEnd) {
    makeParts();
    EXPECT_TRUE(fs::exists(data / "Autosave" / "running"));
    // 1800 ticks pass two autosave points, so this covers more than a first check that happens to
    // be skipped.
    for (int tick = 0; tick < 2 * AppParts::autosaveTicks; ++tick) parts->tick();
    EXPECT_FALSE(fs::exists(savedSession())) << "an unchanged session is not written";

    changeSession("Saved by the tick");
    // The 1800 ticks above end exactly on an autosave point, so 899 more stop one short of the
    // next, and the single tick below reaches it.
    for (int tick = 0; tick < AppParts::autosaveTicks - 1; ++tick) parts->tick();
    EXPECT_FALSE(fs::exists(savedSession()));
    parts->tick();
    ASSERT_TRUE(fs::exists(savedSession())) << "the 900th tick writes";
    // A second Autosave on the same folder reads back what a later start of the app would find.
    kv::Autosave::Previous saved = kv::Autosave(data / "Autosave").previous();
    ASSERT_TRUE(saved.session);
    EXPECT_EQ((*saved.session)["meta"]["name"], "Saved by the tick") << saved.session->dump().substr(0, 200);
    // The parts are still running, so their marker is there and the session counts as unfinished.
    EXPECT_TRUE(saved.unfinished);

    // With the file gone, a second write of the same session would be visible as a new file.
    fs::remove(savedSession());
    for (int tick = 0; tick < AppParts::autosaveTicks; ++tick) parts->tick();
    EXPECT_FALSE(fs::exists(savedSession())) << "written once per change";

    // Destroying the parts is the clean end. The session has not changed since its last save, and
    // still the file removed above comes back.
    parts.reset();
    saved = kv::Autosave(data / "Autosave").previous();
    EXPECT_TRUE(saved.session) << "the clean end always writes";
    EXPECT_FALSE(saved.unfinished) << "and removes the running marker";
}

TEST_F(AppPartsTest, AFailedAutosaveIsTriedAgain) {
    makeParts();
    changeSession("Unwritten");
    std::uint64_t const before = parts->lastSavedRevision();
    // A file where the autosave's session should go makes every write fail.
    fs::create_directories(savedSession());
    for (int tick = 0; tick < AppParts::autosaveTicks; ++tick) parts->tick();
    // The saved revision moves only after a successful write. As it still differs from the
    // engine's, the next autosave point 900 ticks later tries again.
    EXPECT_EQ(parts->lastSavedRevision(), before);
    // The directory is empty, so a plain remove is enough to clear the way.
    fs::remove(savedSession());
    for (int tick = 0; tick < AppParts::autosaveTicks; ++tick) parts->tick();
    EXPECT_EQ(parts->lastSavedRevision(), core.engine.session().revision());
    EXPECT_TRUE(fs::is_regular_file(savedSession()));
}

TEST_F(AppPartsTest, OffersRecoveryOnlyAfterAnUncleanEnd) {
    struct Case {
        bool markerLeft;
        bool offered;
    };
    // Both rounds use the same folder and core and save the same kind of session, so the running
    // marker alone decides whether there is an offer.
    for (Case const& row : std::vector<Case>{{true, true}, {false, false}}) {
        kv::Autosave const saver(data / "Autosave");
        kv::preset::Meta meta;
        meta.name = "Before the crash";
        json const preset = core.engine.makePreset(kv::preset::Kind::session, meta, 0);
        // Saved before makeParts(), because new parts look at what the previous run left and then
        // set a marker of their own.
        ASSERT_TRUE(saver.save(preset));
        if (row.markerLeft)
            saver.begin();
        else
            saver.end();
        // Clears an offer the engine may still hold, so that the one read below can only come from
        // the new parts.
        core.engine.discardRecovery();
        makeParts();
        kv::Engine::Recovery const* offer = core.engine.recovery();
        ASSERT_EQ(offer != nullptr, row.offered);
        if (offer != nullptr) {
            EXPECT_EQ(offer->preset, preset);
            EXPECT_GT(offer->savedAt, 0);
            // Declining goes to the engine, yet the file in the parts' folder disappears, so the
            // parts must hear of it. The offer pointer is not used after this.
            core.engine.discardRecovery();
            EXPECT_FALSE(fs::exists(savedSession())) << "declining the offer removes the saved session";
        }
        // This clean end writes a session and removes the marker. The next round then saves its
        // own session over it and ends without a marker.
        parts.reset();
    }
}

TEST_F(AppPartsTest, MenuCommandsOfTheAppGoToTheEntryPoint) {
    makeParts();
    // Of the five commands only app.about and app.quit are for the entry point; the empty one must
    // be ignored as well.
    for (std::string command : {"app.about", "app.quit", "view.preferences", "edit.undo", ""})
        parts->menuChosen(command);
    EXPECT_EQ(commands, (std::vector<std::string>{"app.about", "app.quit"}));
}

TEST_F(AppPartsTest, MappedCatcherKeepReachesTheRecorder) {
    makeParts();
    // The parts install this hook on the engine when they are built, and through it a mapped
    // command reaches the recorder.
    ASSERT_TRUE(core.engine.commandHook);
    std::uint64_t const before = parts->recorder().catcherRevision();
    core.engine.commandHook("catcher.keep");  // nothing played yet: dropped
    core.engine.commandHook("something.else");
    EXPECT_EQ(parts->recorder().catcherRevision(), before);
    parts.reset();
    // The core outlives the parts, so a hook left behind would call into a destroyed object.
    EXPECT_FALSE(core.engine.commandHook);
}

TEST_F(AppPartsTest, DetachedPartsAreNotReachedByTheSessionsTelemetry) {
    kv::host::UiSessionOptions sessionOptions;
    makeParts();
    sessionOptions = parts->uiOptions();
    // Without the extra handler the session does not pass requests on to the parts, so the
    // telemetry hook is the link that this test is about.
    sessionOptions.extraHandler = nullptr;
    kv::host::UiSession session(core, std::move(sessionOptions));
    // Attaching installs the telemetry hook on the session's endpoint, and attaching null below
    // takes it away again.
    parts->attach(&session);
    ASSERT_TRUE(session.endpoint().hostTelemetry);
    std::vector<json> replies;
    auto keep = [&replies](json value) { replies.push_back(std::move(value)); };
    // The connection comes first and its answer is replies[0]; the watch that matters here is
    // replies[1].
    session.request("engine.connect", {{"protocolVersion", 36}}, keep);
    session.request("telemetry.watch", {{"topics", json::array({"recorder"})}}, keep);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1]["ok"], true) << replies[1].dump();
    // A tick with the hook in place, so the recorder topic has been served once before the parts
    // are detached.
    session.tick(true);

    // The detach has to come before the reset, because the session lives on and keeps ticking.
    parts->attach(nullptr);
    EXPECT_FALSE(session.endpoint().hostTelemetry);
    parts.reset();
    session.tick(true);  // the endpoint still watches "recorder" and must not reach the parts
}

}  // namespace

/*
 * Checks how an engine plays a setlist: opening it, moving through its steps by call or by program
 * change, and saving or removing setlists meanwhile. The first test is a table whose rows each
 * drive a new engine through a lambda; the loop at its end then compares the error, the playing
 * path, step and problem, the revision, the preloads and the labels of the session's edits. The
 * second test opens one-step setlists and checks how a step's scene and tempo reach the session
 * once its preset has loaded. Both attach the edit log before they act, so the labels cover just
 * what the row caused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SetlistStage.h"

namespace {

using kv::json;
using kv::test::control::program;
using kv::test::control::runBlock;
using kv::test::stage::said;
using kv::test::stage::SetlistStage;
using kv::test::stage::stepOf;

// Five steps, where step i loads preset Pi and preloads the sound of the step after it: step 0
// loads P0 and preloads p1.wav, while step 4 preloads nothing.
constexpr char const* fiveList = SetlistStage::five;
// Three steps with the program change switch off; the rows use it as the second setlist next to
// the five-step one.
constexpr char const* quietList = SetlistStage::quiet;

/// The playing setlist's content, changed by `edit`, saved over `replace`.
std::string savePlaying(kv::Engine& engine, char const* replace,
                        std::function<void(kv::setlist::Setlist&)> const& edit) {
    // Edits a copy, so the engine learns of the change through saveSetlist() alone. A setlist has
    // to be playing, because activeSetlist() is null otherwise.
    kv::setlist::Setlist changed = engine.activeSetlist()->setlist;
    edit(changed);
    // The path in `replace` decides whether playback follows the save: with the playing setlist's
    // own path it does, with another setlist's path it goes on unchanged.
    kv::setlist::SaveResult const result = engine.saveSetlist(changed, replace);
    return result.error;
}

TEST(EngineSetlists, PlaybackOperations) {
    using Act = std::function<std::string(SetlistStage&, kv::Engine&)>;
    // The returned lambda outlives this call, so it has to capture the path and step by value;
    // references to the parameters would dangle.
    auto open = [](char const* path, std::size_t step) -> Act {
        return [=](SetlistStage&, kv::Engine& engine) { return said(engine.openSetlist(path, step)); };
    };
    // One row: what to do with a new engine, and the state it has to leave behind.
    struct Case {
        char const* what;
        Act act;
        char const* error;  ///< of the last operation
        char const* path;   ///< the setlist playing afterwards, null for none
        // Counted from zero, whereas the error texts count from one: asking for step 5 of five
        // reports "no step 6".
        std::size_t step;
        // Goes up by one when a setlist is opened, moved to a step, closed, removed or saved over
        // while it plays. Refused calls and moves that lead nowhere leave it alone, so it also
        // shows that nothing happened.
        std::uint64_t revision;
        // A preset that can't be loaded doesn't fail the operation: `error` stays empty and the
        // reason is found here.
        char const* problem;
        // Belongs to the step after the current one, hence empty on the last step and when nothing
        // plays.
        std::vector<std::string> preloads;
        std::vector<std::string> edits;  ///< the session's changes, by label
        // False hands the row an engine without prepare(), which the row then calls itself.
        bool prepared = true;
    };
    Case const cases[] = {
        {"open at step 3 of three",
         open(quietList, 3),
         "this setlist has no step 4",
         nullptr,
         0,
         0,
         "",
         {},
         {}},
        {"open the first step", open(fiveList, 0), "", fiveList, 0, 1, "", {"p1.wav"}, {"Load P0"}},
        {"open a later step", open(fiveList, 2), "", fiveList, 2, 1, "", {"p3.wav"}, {"Load P2"}},
        {"open a setlist without steps",
         open(SetlistStage::empty, 0),
         "",
         SetlistStage::empty,
         0,
         1,
         "",
         {},
         {}},
        {"open a setlist that is not there",
         open("setlists/None.kvsetlist", 0),
         "there is no setlist 'setlists/None.kvsetlist'",
         nullptr,
         0,
         0,
         "",
         {},
         {}},
        {"no setlist",
         [](SetlistStage&, kv::Engine& engine) {
             // With nothing open the three moves share one error, and closing does nothing: the
             // revision is still 0 at the end.
             EXPECT_EQ(said(engine.nextStep()), "no setlist is playing");
             EXPECT_EQ(said(engine.previousStep()), "no setlist is playing");
             engine.closeSetlist();
             return said(engine.goToStep(0));
         },
         "no setlist is playing",
         nullptr,
         0,
         0,
         "",
         {},
         {}},
        {"next on the last step",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 4);
             // Step 4 is the last, so the call succeeds without moving. A single "Load P4" and
             // revision 1 show that the preset isn't loaded a second time.
             return said(engine.nextStep());
         },
         "",
         fiveList,
         4,
         1,
         "",
         {},
         {"Load P4"}},
        {"previous on the first step",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 0);
             // The same at the other end: no error, no wrap to the last step and no second load.
             return said(engine.previousStep());
         },
         "",
         fiveList,
         0,
         1,
         "",
         {"p1.wav"},
         {"Load P0"}},
        {"next, next, previous",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 0);
             // The steps go 0, 1, 2, 1. Each move loads its preset anew, which makes four loads
             // and revision 4, and the preload ends up being that of step 2.
             EXPECT_EQ(said(engine.nextStep()), "");
             EXPECT_EQ(said(engine.nextStep()), "");
             return said(engine.previousStep());
         },
         "",
         fiveList,
         1,
         4,
         "",
         {"p2.wav"},
         {"Load P0", "Load P1", "Load P2", "Load P1"}},
        {"a step past the last",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 0);
             // Valid steps are 0 to 4. The refused move leaves step, preload and revision as the
             // open set them.
             return said(engine.goToStep(5));
         },
         "this setlist has no step 6",
         fiveList,
         0,
         1,
         "",
         {"p1.wav"},
         {"Load P0"}},
        {"the current step again",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 1);
             // Going to the current step is not skipped: it loads P1 again and raises the revision
             // to 2.
             return said(engine.goToStep(1));
         },
         "",
         fiveList,
         1,
         2,
         "",
         {"p2.wav"},
         {"Load P1", "Load P1"}},
        {"a failed open keeps what plays",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 1);
             // The step is checked before the playing setlist is given up, so a bad request can't
             // interrupt what plays.
             return said(engine.openSetlist(quietList, 5));
         },
         "this setlist has no step 6",
         fiveList,
         1,
         1,
         "",
         {"p2.wav"},
         {"Load P1"}},
        {"another setlist takes over",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 1);
             // The revision goes on from 1 to 2 instead of starting over, so a reader that
             // compares numbers notices the change of setlist.
             return said(engine.openSetlist(quietList, 2));
         },
         "",
         quietList,
         2,
         2,
         "",
         {},
         {"Load P1", "Load P2"}},
        {"close, twice",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 1);
             // The first close counts as a change, the second finds nothing to close. Neither
             // edits the session, which keeps the preset P1 loaded.
             engine.closeSetlist();
             engine.closeSetlist();
             return std::string();
         },
         "",
         nullptr,
         0,
         2,
         "",
         {},
         {"Load P1"}},
        {"program change 2 on channel 10 acts at the next update",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 0);
             (void)runBlock(engine, {program(10, 2)});
             // The audio block only notes the program change; the step moves in update(). Program
             // 2 selects step 2, counted from zero.
             EXPECT_EQ(engine.activeSetlist()->step, 0u);
             engine.update();
             return std::string();
         },
         "",
         fiveList,
         2,
         2,
         "",
         {"p3.wav"},
         {"Load P0", "Load P2"}},
        {"program change 7 on five steps is ignored",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 0);
             (void)runBlock(engine, {program(1, 7)});
             // Program 7 is past the last step, 4. It is dropped without leaving a problem, since
             // there is no caller to return an error to.
             engine.update();
             return std::string();
         },
         "",
         fiveList,
         0,
         1,
         "",
         {"p1.wav"},
         {"Load P0"}},
        {"program changes 1 then 3 in one block load once",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 0);
             (void)runBlock(engine, {program(1, 1), program(1, 3)});
             // The last program change of the block wins: step 1 is never loaded, and the revision
             // is 2, not 3. The second update() shows that nothing is left waiting.
             engine.update();
             engine.update();
             return std::string();
         },
         "",
         fiveList,
         3,
         2,
         "",
         {"p4.wav"},
         {"Load P0", "Load P3"}},
        {"program changes with the switch off",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(quietList, 0);
             (void)runBlock(engine, {program(1, 1)});
             // Step 1 exists in this setlist, so it is the switch and not the range that keeps the
             // program change from acting.
             engine.update();
             return std::string();
         },
         "",
         quietList,
         0,
         1,
         "",
         {"p1.wav"},
         {"Load P0"}},
        {"a step whose preset is missing",
         [](SetlistStage& stage, kv::Engine& engine) {
             // Step 0 names a preset that doesn't exist, step 1 a good one. The open succeeds with
             // a problem, the session gets no edit, and the sound for step 1 is preloaded all the
             // same.
             stage.writeSetlist(
                 "Gaps", {stepOf("presets/None.kvpreset", 1, 90.0), stepOf("presets/P1.kvpreset")}, false);
             return said(engine.openSetlist("setlists/Gaps.kvsetlist", 0));
         },
         "",
         "setlists/Gaps.kvsetlist",
         0,
         1,
         "there is no preset 'presets/None.kvpreset'",
         {"p1.wav"},
         {}},
        {"the next step clears the problem",
         [](SetlistStage& stage, kv::Engine& engine) {
             // The problem belongs to the current step, so moving on to one that loads has to
             // clear it.
             stage.writeSetlist("Gaps", {stepOf("presets/None.kvpreset"), stepOf("presets/P1.kvpreset")},
                                false);
             (void)engine.openSetlist("setlists/Gaps.kvsetlist", 0);
             return said(engine.nextStep());
         },
         "",
         "setlists/Gaps.kvsetlist",
         1,
         2,
         "",
         {},
         {"Load P1"}},
        {"saving the playing setlist shorter",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 3);
             // Step 3 is gone once three steps are left, so the position falls back to the last
             // one, 2. P2 isn't loaded for that: the session keeps P3, and "Load P3" stays the
             // only edit.
             return savePlaying(engine, fiveList, [](kv::setlist::Setlist& list) { list.steps.resize(3); });
         },
         "",
         fiveList,
         2,
         2,
         "",
         {},
         {"Load P3"}},
        {"saving it without steps",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 3);
             // With no step left the position becomes 0, but the setlist goes on playing.
             return savePlaying(engine, fiveList, [](kv::setlist::Setlist& list) { list.steps.clear(); });
         },
         "",
         fiveList,
         0,
         2,
         "",
         {},
         {"Load P3"}},
        {"saving it under a new name",
         [](SetlistStage& stage, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 1);
             // A new name moves the file, and the playing setlist follows to the new path while
             // keeping its step.
             std::string const error =
                 savePlaying(engine, fiveList, [](kv::setlist::Setlist& list) { list.name = "Encore"; });
             // The old file has to be gone, or the rename would leave two setlists.
             EXPECT_FALSE(std::filesystem::exists(stage.user / fiveList));
             return error;
         },
         "",
         "setlists/Encore.kvsetlist",
         1,
         2,
         "",
         {"p2.wav"},
         {"Load P1"}},
        {"saving a copy",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 1);
             // Writing a copy leaves playback with the original: same path, and the revision stays
             // 1.
             return savePlaying(engine, "", [](kv::setlist::Setlist&) {});
         },
         "",
         fiveList,
         1,
         1,
         "",
         {"p2.wav"},
         {"Load P1"}},
        {"saving another setlist",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 3);
             // Saves the playing content over a different setlist. The name in the copy changes,
             // but the playing setlist keeps its own path and revision.
             return savePlaying(engine, quietList, [](kv::setlist::Setlist& list) { list.name = "Quiet"; });
         },
         "",
         fiveList,
         3,
         1,
         "",
         {"p4.wav"},
         {"Load P3"}},
        {"a refused save",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 3);
             // One step over the limit of 200. The refusal comes before playback is touched, so
             // the position stays at 3 and doesn't move to fit the longer list.
             return savePlaying(engine, fiveList, [](kv::setlist::Setlist& list) { list.steps.resize(201); });
         },
         "'steps' is a list of at most 200 steps",
         fiveList,
         3,
         1,
         "",
         {"p4.wav"},
         {"Load P3"}},
        {"removing it",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 1);
             // Removing the playing setlist also ends it, as closing would, and the loaded preset
             // stays in the session.
             return said(engine.removeSetlist(fiveList));
         },
         "",
         nullptr,
         0,
         2,
         "",
         {},
         {"Load P1"}},
        {"removing another",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 1);
             // Removing a setlist that isn't playing doesn't count as a change of playback.
             return said(engine.removeSetlist(quietList));
         },
         "",
         fiveList,
         1,
         1,
         "",
         {"p2.wav"},
         {"Load P1"}},
        {"removing what is not there",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 1);
             return said(engine.removeSetlist("setlists/None.kvsetlist"));
         },
         "there is no setlist 'setlists/None.kvsetlist'",
         fiveList,
         1,
         1,
         "",
         {"p2.wav"},
         {"Load P1"}},
        {"opening before the engine is prepared",
         [](SetlistStage&, kv::Engine& engine) {
             (void)engine.openSetlist(fiveList, 0);
             // Opening works before prepare(): the preset is loaded and the step set, and just the
             // preload has to wait.
             EXPECT_TRUE(kv::test::stage::stepPreloads(engine).empty());
             engine.prepare(48000.0, 64, 2, 2);  // the preload starts here
             return std::string();
         },
         "",
         fiveList,
         0,
         1,
         "",
         {"p1.wav"},
         {"Load P0"},
         false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, because some rows write, rename or remove setlist files.
        SetlistStage stage;
        auto engine = stage.engine(SetlistStage::session(), c.prepared);
        kv::test::stage::EditLog edits(*engine);
        // Runs before the state is read, as the action may open, replace or close the setlist that
        // activeSetlist() points at.
        EXPECT_EQ(c.act(stage, *engine), c.error);
        kv::Engine::ActiveSetlist const* playing = engine->activeSetlist();
        // ASSERT leaves the whole test, so a mismatch here also skips the remaining rows.
        ASSERT_EQ(playing != nullptr, c.path != nullptr);
        // Without a playing setlist there is nothing to compare; the step and problem in such rows
        // are fillers.
        if (playing != nullptr) {
            EXPECT_EQ(playing->path, c.path);
            EXPECT_EQ(playing->step, c.step);
            EXPECT_EQ(playing->problem, c.problem);
        }
        EXPECT_EQ(engine->setlistRevisionNumber(), c.revision);
        EXPECT_EQ(kv::test::stage::stepPreloads(*engine), c.preloads);
        EXPECT_EQ(edits.labels(), c.edits);
    }
}

TEST(EngineSetlists, AStepSetsItsSceneAndTempoOnceItsPresetLoaded) {
    // One row: the step to open, the scene the session starts with, and what both fields hold
    // afterwards.
    struct Case {
        char const* what;
        // Scenes count from zero and are held to those the preset has: 6 on three scenes becomes
        // 2, 3 on four stays 3. A step without a scene selects 0, unless the preset has no scenes.
        kv::setlist::Step step;
        int trackScene;  ///< the first track's "scene" before
        json scene;      ///< the first track's "scene" afterwards
        double tempo;    ///< "/transport/tempo" afterwards
        // "Setlist step" follows the load only if scene or tempo really differ, and one such edit
        // covers both.
        std::vector<std::string> edits;
        // When it is set the preset didn't load, so the row also expects no edits and an unchanged
        // scene and tempo.
        char const* problem = "";
    };
    Case const cases[] = {
        {"no scene on four scenes selects the first",
         stepOf("presets/Four.kvpreset"),
         2,
         0,
         120.0,
         {"Load Four", "Setlist step"}},
        {"scene 6 on three scenes selects the last",
         stepOf("presets/Three.kvpreset", 6),
         0,
         2,
         120.0,
         {"Load Three", "Setlist step"}},
        {"the scene already active sets nothing",
         stepOf("presets/Three.kvpreset", 1),
         1,
         1,
         120.0,
         {"Load Three"}},
        {"a rig without scenes sets none", stepOf("presets/Bare.kvpreset", 3), 2, 2, 120.0, {"Load Bare"}},
        {"a tempo already equal sets nothing",
         stepOf("presets/Bare.kvpreset", std::nullopt, 120.0),
         2,
         2,
         120.0,
         {"Load Bare"}},
        {"a new tempo",
         stepOf("presets/Bare.kvpreset", std::nullopt, 90.5),
         2,
         2,
         90.5,
         {"Load Bare", "Setlist step"}},
        {"scene and tempo in one edit",
         stepOf("presets/Four.kvpreset", 3, 140.0),
         0,
         3,
         140.0,
         {"Load Four", "Setlist step"}},
        {"a missing preset leaves scene and tempo",
         stepOf("presets/None.kvpreset", 1, 90.0),
         2,
         2,
         120.0,
         {},
         "there is no preset 'presets/None.kvpreset'"},
        {"a link out of the library is no preset",
         stepOf("presets/Out.kvpreset", 1, 90.0),
         2,
         2,
         120.0,
         {},
         "there is no preset 'presets/Out.kvpreset'"},
        {"a file that is not JSON",
         stepOf("presets/Broken.kvpreset", 1, 90.0),
         2,
         2,
         120.0,
         {},
         "'presets/Broken.kvpreset' can't be opened: the file is not JSON"},
        {"a preset the reader refuses",
         stepOf("presets/Newer.kvpreset", 1, 90.0),
         2,
         2,
         120.0,
         {},
         "this preset was saved by a newer version of Korvel (format 2)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SetlistStage stage;
        stage.writeSetlist("Step", {c.step}, false);
        json session = SetlistStage::session();
        // Gives each row a known start, so that a scene that was set can be told from one that was
        // left alone.
        session["tracks"][0]["scene"] = c.trackScene;
        auto engine = stage.engine(session);
        kv::test::stage::EditLog edits(*engine);
        // Expected to succeed in failing rows too, since a preset's failure goes to `problem`.
        // ASSERT also guards the pointer used on the next line.
        ASSERT_EQ(said(engine->openSetlist("setlists/Step.kvsetlist", 0)), "");
        EXPECT_EQ(engine->activeSetlist()->problem, c.problem);
        EXPECT_EQ(edits.labels(), c.edits);
        EXPECT_EQ(*engine->session().find("/tracks/0/scene"), c.scene);
        EXPECT_EQ(*engine->session().find("/transport/tempo"), c.tempo);
        // The session names the step's preset as its own only after a load that worked.
        if (c.problem[0] == '\0') {
            EXPECT_EQ(engine->session().root()["ui"]["presetPath"], c.step.preset);
        }
    }
}

}  // namespace

/*
 * Checks how MIDI drives a setlist, by program changes and by mapped controls. SetlistStage
 * supplies the setlist files and an engine for each case; the test opens, saves or closes
 * setlists, runs one block of MIDI events and looks at the outcome. Program changes are only noted
 * here and fetched with takeProgram, whereas a mapped control moves the playing setlist, which is
 * checked after the engine's tick.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SetlistStage.h"

namespace {

using kv::json;
using kv::MidiEvent;
using kv::test::control::cc;
using kv::test::control::ccSource;
using kv::test::control::mapping;
using kv::test::control::program;
using kv::test::control::runBlock;
using kv::test::stage::SetlistStage;

TEST(EngineSetlistMidi, ProgramChangesAreNotedOnlyWhileASetlistWithTheSwitchOnPlays) {
    using Setup = std::function<void(kv::Engine&)>;
    struct Case {
        char const* what;
        Setup setup;
        bool listening;
    };
    // Builds a setup that opens "five" and saves it again under its own path with the switch set
    // as asked. The inner lambda captures the flag by value, because the parameter is gone by the
    // time it runs.
    auto saveFive = [](bool programChange) {
        return [programChange](kv::Engine& engine) {
            (void)engine.openSetlist(SetlistStage::five, 0);
            // A copy, so the playing setlist changes only through saveSetlist.
            kv::setlist::Setlist changed = engine.activeSetlist()->setlist;
            changed.programChange = programChange;
            EXPECT_EQ(engine.saveSetlist(changed, SetlistStage::five).error, "");
        };
    };
    Case const cases[] = {
        {"no setlist", [](kv::Engine&) {}, false},
        {"the switch off", [](kv::Engine& e) { (void)e.openSetlist(SetlistStage::quiet, 0); }, false},
        {"the switch on", [](kv::Engine& e) { (void)e.openSetlist(SetlistStage::five, 0); }, true},
        {"closed",
         [](kv::Engine& e) {
             (void)e.openSetlist(SetlistStage::five, 0);
             e.closeSetlist();
         },
         false},
        {"replaced by one with the switch off",
         [](kv::Engine& e) {
             (void)e.openSetlist(SetlistStage::five, 0);
             (void)e.openSetlist(SetlistStage::quiet, 0);
         },
         false},
        {"a failed open keeps listening",
         [](kv::Engine& e) {
             (void)e.openSetlist(SetlistStage::five, 0);
             (void)e.openSetlist(SetlistStage::quiet, 9);
         },
         true},
        {"saved with the switch off", saveFive(false), false},
        {"saved with the switch on", saveFive(true), true},
        {"its file removed",
         [](kv::Engine& e) {
             (void)e.openSetlist(SetlistStage::five, 0);
             (void)e.removeSetlist(SetlistStage::five);
         },
         false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own stage, since some of them rewrite or remove setlist files.
        SetlistStage stage;
        auto engine = stage.engine();
        c.setup(*engine);
        engine->update();  // the tick leaves the switch as the setlist operations set it
        kv::MidiMapper& midi = engine->controls().midiMapping();
        EXPECT_EQ(midi.isListening(), c.listening);
        // Any channel; the last program change of the block wins; a three-byte event
        // with a program-change status is no program change.
        (void)runBlock(*engine, {program(5, 1), program(16, 3), cc(1, 7, 5), MidiEvent{0, 0xC2, 4, 0, 3}});
        // Programs 1 and 3 arrive and 3 is kept; the malformed event after them carries 4, which
        // must not replace it. -1 means that nothing was noted.
        EXPECT_EQ(midi.takeProgram(), c.listening ? 3 : -1);
        // Taking a program clears it, so one program change can't be acted on twice.
        EXPECT_EQ(midi.takeProgram(), -1);
    }
}

TEST(EngineSetlistMidi, MappingsStepThePlayingSetlist) {
    struct Case {
        char const* what;
        json step;
        char const* setlist;  ///< opened before, or null
        std::size_t current;
        std::size_t after;
    };
    // The steps of "quiet" run from 0 to 2: "next" on 2 and "previous" on 0 stay where they are,
    // without wrapping round, and step 3 is ignored.
    Case const cases[] = {
        {"next", "next", SetlistStage::quiet, 0, 1},
        {"next on the last step", "next", SetlistStage::quiet, 2, 2},
        {"previous", "previous", SetlistStage::quiet, 2, 1},
        {"previous on the first step", "previous", SetlistStage::quiet, 0, 0},
        {"a step", 1, SetlistStage::quiet, 0, 1},
        {"a step past the last", 3, SetlistStage::quiet, 0, 0},
        {"next without a setlist", "next", nullptr, 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SetlistStage stage;
        // Control 20 on channel 1 is mapped to the step of the case, which is either a word or a
        // number.
        auto engine = stage.engine(SetlistStage::session(
            json::array({mapping(ccSource(1, 20), {{"type", "setlist"}, {"step", c.step}})})));
        if (c.setlist != nullptr) {
            ASSERT_FALSE(engine->openSetlist(c.setlist, c.current));
        }
        // Read after opening, so that only the mapped step can add to it.
        std::uint64_t const revision = engine->setlistRevisionNumber();
        (void)runBlock(*engine, {cc(1, 20, 127)});
        engine->update();
        if (c.setlist == nullptr) {
            EXPECT_EQ(engine->activeSetlist(), nullptr);
            continue;
        }
        EXPECT_EQ(engine->activeSetlist()->step, c.after);
        // The revision rises by one for a real move, such as 0 to 1, and stays put when the step
        // does.
        EXPECT_EQ(engine->setlistRevisionNumber(), revision + (c.after != c.current ? 1 : 0));
    }
}

}  // namespace

/*
 * These tests drive a table of host-visible parameters by index and check how it stays in step
 * with the session document and the live modules. A value goes in through write(), the next block
 * applies it to the audio side, and engine->update() then stores it in the session. Edits take the
 * other way: a commit to the session changes the names and values that the table shows. Most tests
 * therefore write, run a block and call update() in that order, and look at the result between the
 * steps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "ControlTestSupport.h"
#include "kv/document/Transaction.h"

using namespace kv::test::control;
using kv::Engine;
using kv::HostParameters;
using kv::json;
using kv::Operation;

namespace {

// Builds the track, node and parameter triple that addresses a parameter by ids. Automation slots
// and macro targets share this shape, so the helper serves both lists below.
json slot(std::string const& track, std::string const& node, std::string const& param) {
    return {{"track", track}, {"node", node}, {"param", param}};
}

/// Track "a" (node "g" named Lead), track "b"; slot 1 on Lead's gain, slot 2 on b's
/// unnamed pedal level, slot 5 unbound; macro 1 "Drive" on Lead's gain.
json namedSession() {
    json a = pedalTrack("a");
    // Only track a's node gets a name. Track b's stays without one, so the names test can see both
    // "Lead Gain" and the fallback to the module's name, "Pedal Level".
    a["rig"]["nodes"][0]["name"] = "Lead";
    json session = sessionOf({a, pedalTrack("b")});
    // The slot list is shorter than the 64 slots the table offers: an entry of null and a position
    // past the list both count as unbound. The second macro is an empty object, so it falls back
    // to the name "Macro 2".
    session["automation"] = {
        {"slots", {slot("a", "g", "gain"), slot("b", "p", "level"), nullptr, nullptr, nullptr}},
        {"macros",
         {{{"name", "Drive"}, {"value", 0.25}, {"targets", {slot("a", "g", "gain")}}}, json::object()}}};
    return session;
}

// Applies the operations as one edit. ASSERT_FALSE returns from this helper alone, so after a
// refused edit the calling test is marked as failed but still runs on.
void commit(Engine& engine, std::vector<Operation> operations) {
    ASSERT_FALSE(engine.dispatch(kv::Intent{.kind = kv::Intent::Kind::commit,
                                            .transaction = kv::Transaction{"edit", std::move(operations)}}));
}

TEST(HostParameters, NamesFollowTheSession) {
    auto engine = engineFor(namedSession());
    struct Case {
        unsigned long index;
        char const* name;
    };
    // The indices fall into fixed ranges: 0 to 3 for the master controls and scene, 4 to 11 for
    // eight macros, 12 to 75 for 64 slots. Slot n, counted from 1, sits at 11 + n, so slot 5 is 16
    // and slot 64 is 75. An index past the end gives an empty name instead of failing.
    Case const cases[] = {
        {0, "Input Gain"}, {1, "Output Gain"}, {2, "Bypass"},     {3, "Scene"},        {4, "Drive"},
        {5, "Macro 2"},    {11, "Macro 8"},    {12, "Lead Gain"}, {13, "Pedal Level"},  // no node name: the
                                                                                        // module's name
        {16, "Slot 5"},                                                                 // unbound
        {75, "Slot 64"},   {76, ""},           {1000, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(engine->hostName(c.index), c.name);
    }
}

TEST(HostParameters, ShowTheSessionsValues) {
    struct Case {
        char const* what;
        std::vector<Operation> edit;
        std::size_t index;
        float shown;
    };
    json four = json::array({json::object(), json::object(), json::object(), json::object()});
    // Shown values are scaled to 0..1. The master gain spans -60 to +12 dB, so the 0 dB assumed
    // for a broken master shows as 60/72. A scene shows as its position over the count less one:
    // scene 2 of 4 is 2/3, and a single scene shows 0 where the division would be by zero. A slot
    // uses its parameter's own range, so 2 in 0..8 is 0.25.
    Case const cases[] = {
        {"input gain +12 dB", {Operation::set("/tracks/0/input/gain", 12.0)}, 0, 0.75f},
        {"master -60 dB", {Operation::set("/master/gain", -60.0)}, 1, 0.0f},
        {"master +12 dB", {Operation::set("/master/gain", 12.0)}, 1, 1.0f},
        {"master not an object", {Operation::set("/master", 3)}, 1, 60.0f / 72.0f},
        {"bypass of a master that is no object", {Operation::set("/master", 3)}, 2, 0.0f},
        {"bypass", {Operation::set("/master/bypass", true)}, 2, 1.0f},
        {"scene 2 of 4",
         {Operation::set("/tracks/0/rig/scenes", four), Operation::set("/tracks/0/scene", 2)},
         3,
         2.0f / 3.0f},
        {"one scene", {Operation::set("/tracks/0/rig/scenes", json::array({json::object()}))}, 3, 0.0f},
        {"macro value", {Operation::set("/automation/macros/1/value", 0.6)}, 5, 0.6f},
        {"slot on a 0..8 gain at 2", {Operation::set("/tracks/0/rig/nodes/0/params/gain", 2.0)}, 12, 0.25f},
        {"unbound slot keeps its value", {}, 16, 0.0f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto engine = engineFor(namedSession());
        if (!c.edit.empty()) commit(*engine, c.edit);
        // The value is read straight after the commit, with no block and no update() between, so
        // the commit itself must refresh the table.
        EXPECT_NEAR(engine->hostParameters().value(c.index), c.shown, 1e-6f);
    }
}

TEST(HostParameters, InputGainIsHeardInTheSameBlockAndWrittenBack) {
    auto engine = engineFor(sessionOf({pedalTrack("a")}));
    (void)runBlock(*engine, {}, 2048);  // strip ramps settle at unity
    // 0.75 is +12 dB on the input gain's scale, the same pair that the shown values use.
    engine->hostParameters().write(0, 0.75f);
    kv::AudioBuffer const out = runBlock(*engine, {}, 2048);
    // +12 dB is a gain of 3.981; the 20 ms strip ramp has ended by the block's end.
    EXPECT_NEAR(out.channel(0)[2047], 0.1f * 3.981f, 2e-3f);
    EXPECT_GT(out.channel(0)[32], 0.1f);  // already rising at the start of the block
    engine->update();
    // The comparison is exact: 0.75 has an exact float form, so the conversion back to decibels
    // must give 12.0 without a rounding error.
    EXPECT_EQ(*engine->session().find("/tracks/0/input/gain"), json(12.0));
    EXPECT_NEAR(engine->hostParameters().value(0), 0.75f, 1e-6f);
}

// Checks the way from a host value to the session edit it causes, including cases where the value
// must be rounded, compared with a threshold or passed on to a macro's target.
TEST(HostParameters, WriteBackEditsTheSession) {
    json four = json::array({json::object(), json::object(), json::object(), json::object()});
    struct Case {
        char const* what;
        std::vector<Operation> before;
        std::size_t index;
        float value;
        char const* path;
        json expected;
    };
    // Scenes round to the nearest position: with four scenes 0.5 * 3 = 1.5 becomes 2 and 0.3 * 3 =
    // 0.9 becomes 1. Bypass turns on at exactly 0.5. A master that is a plain number is replaced
    // by an object holding just the gain. One write to a macro makes two edits, its own value and
    // its target's, here 0.5 * 8 = 4.
    Case const cases[] = {
        {"output gain 1", {}, 1, 1.0f, "/master/gain", 12.0},
        {"output gain 0", {}, 1, 0.0f, "/master/gain", -60.0},
        {"output gain on a master that is no object",
         {Operation::set("/master", 3)},
         1,
         1.0f,
         "/master",
         json{{"gain", 12.0}}},
        {"bypass at 0.5", {}, 2, 0.5f, "/master/bypass", true},
        {"scene 0.5 of 4", {Operation::set("/tracks/0/rig/scenes", four)}, 3, 0.5f, "/tracks/0/scene", 2},
        {"scene 0.3 of 4", {Operation::set("/tracks/0/rig/scenes", four)}, 3, 0.3f, "/tracks/0/scene", 1},
        {"slot 1 at 0.25", {}, 12, 0.25f, "/tracks/0/rig/nodes/0/params/gain", 2.0},
        {"macro 1 at 0.5: its value", {}, 4, 0.5f, "/automation/macros/0/value", 0.5},
        {"macro 1 at 0.5: its target", {}, 4, 0.5f, "/tracks/0/rig/nodes/0/params/gain", 4.0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto engine = engineFor(namedSession());
        if (!c.before.empty()) commit(*engine, c.before);
        // The preparing commit may have left an undo step. Clearing it here lets canUndo() below
        // speak for the write-back alone.
        engine->session().clearHistory();
        engine->hostParameters().write(c.index, c.value);
        (void)runBlock(*engine);
        engine->update();
        json const* written = engine->session().find(c.path);
        ASSERT_NE(written, nullptr);
        EXPECT_EQ(*written, c.expected);
        // The write-back is no step the user can undo.
        EXPECT_FALSE(engine->session().canUndo());
    }
}

// With no track there is nowhere to store an input gain. The revision must stay the same, so not
// even an empty commit is made, and no track is created to hold the value.
TEST(HostParameters, ASessionWithoutTracksTakesNoInputGainEdit) {
    auto engine = engineFor(sessionOf({}));
    auto const revision = engine->session().revision();
    engine->hostParameters().write(0, 0.75f);
    engine->update();
    EXPECT_EQ(engine->session().revision(), revision);
    EXPECT_EQ(engine->session().root()["tracks"], json::array());
}

TEST(HostParameters, MacrosAndSlotsMoveTheirParametersInTheSameBlock) {
    auto engine = engineFor(namedSession());
    HostParameters& host = engine->hostParameters();
    host.write(4, 0.5f);  // macro 1 on Lead's gain, 0..8
    (void)runBlock(*engine);
    EXPECT_FLOAT_EQ(paramValue(*engine, "a", "g", "gain"), 4.0f);

    // Two changes between blocks apply once, with the newer value; NaN is ignored.
    host.write(13, 0.2f);
    host.write(13, 0.9f);
    host.write(13, std::numeric_limits<float>::quiet_NaN());
    (void)runBlock(*engine);
    EXPECT_FLOAT_EQ(paramValue(*engine, "b", "p", "level"), 0.9f);
    EXPECT_FLOAT_EQ(host.value(13), 0.9f);
    // Values are clamped to 0..1.
    host.write(13, 7.0f);
    // Read before a block has run, so the clamped value shows at once.
    EXPECT_FLOAT_EQ(host.value(13), 1.0f);
    // A block of no frames still takes the changes in.
    host.write(12, 0.5f);
    (void)runBlock(*engine, {}, 0);
    // The macro has already set the gain to 4.0, so this check alone can't show that the empty
    // block did anything. The next write does: 0.125 * 8 = 1.0.
    EXPECT_FLOAT_EQ(paramValue(*engine, "a", "g", "gain"), 4.0f);
    host.write(12, 0.125f);
    (void)runBlock(*engine, {}, 0);
    EXPECT_FLOAT_EQ(paramValue(*engine, "a", "g", "gain"), 1.0f);
}

// The host writes from its own thread while the audio thread takes the changes: every
// index written is taken at least once, and the value taken last is the last written.
TEST(HostParameters, NoChangeIsLostBetweenThreads) {
    HostParameters host;
    constexpr int rounds = 2000;
    std::array<bool, HostParameters::count> seen{};
    std::array<float, HostParameters::count> lastSeen{};
    std::atomic<bool> done{false};
    // The rounds rise to 2000/2000, so the last value at each index is exactly 1.0. The flag is
    // set after the final write.
    std::thread writer([&] {
        for (int round = 1; round <= rounds; ++round)
            for (std::size_t i = 0; i < HostParameters::count; ++i)
                host.write(i, static_cast<float>(round) / rounds);
        done.store(true);
    });
    auto take = [&] {
        // The set of changed indices is taken first and the values are read after it. A write that
        // lands between the two is either read here already or marks its index again for the next
        // take.
        kv::forEachBit(host.takeApplied(), [&](std::size_t i) {
            seen[i] = true;
            lastSeen[i] = host.value(i);
        });
    };
    while (!done.load()) take();
    // The loop can end with changes still waiting, because the writer may finish after the last
    // take. Joining first and taking once more collects them.
    writer.join();
    take();
    for (std::size_t i = 0; i < HostParameters::count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i]);
        EXPECT_FLOAT_EQ(lastSeen[i], 1.0f);
    }
}

// The output gain is asked for +12 dB while the master is muted, and the gain in force must stay
// exactly 0.
TEST(HostParameters, OutputGainWhileMutedChangesNothingAndBypassSwitchesAtOneHalf) {
    auto engine = engineFor(sessionOf({pedalTrack("a")}));
    commit(*engine, {Operation::set("/master/mute", true)});
    engine->hostParameters().write(1, 1.0f);
    engine->hostParameters().write(2, 0.5f);
    (void)runBlock(*engine);
    EXPECT_EQ(engine->masterGainNow(), 0.0f);
    EXPECT_TRUE(engine->isMasterBypassed());
}

TEST(HostParameters, AHostChangeIsNotOverwrittenBeforeItsWriteBack) {
    auto engine = engineFor(sessionOf({pedalTrack("a")}));
    engine->hostParameters().write(1, 1.0f);
    // Another edit shows the session's values while the host's waits for the tick.
    commit(*engine, {Operation::set("/tracks/0/gain", -3.0)});
    // The commit refreshes the shown values from a session that doesn't hold the new gain yet. An
    // index with a change still waiting must be left out, or the host's value would be lost before
    // update() stores it.
    EXPECT_FLOAT_EQ(engine->hostParameters().value(1), 1.0f);
    engine->update();
    EXPECT_EQ(*engine->session().find("/master/gain"), json(12.0));
    EXPECT_FLOAT_EQ(engine->hostParameters().value(1), 1.0f);
}

TEST(HostParameters, AMacroValueEditedElsewhereReachesItsTargetsOnTheNextTick) {
    auto engine = engineFor(namedSession());
    commit(*engine, {Operation::set("/automation/macros/0/value", 0.75)});
    // The edit changes the macro's value in the session, and its targets wait until update(). Then
    // 0.75 on the 0..8 gain gives 6.0, both in the live parameter and in the session.
    EXPECT_EQ(engine->macrosPending(), 1u);
    engine->update();
    EXPECT_EQ(engine->macrosPending(), 0u);
    EXPECT_FLOAT_EQ(paramValue(*engine, "a", "g", "gain"), 6.0f);
    EXPECT_EQ(*engine->session().find("/tracks/0/rig/nodes/0/params/gain"), json(6.0));
}

}  // namespace

/*
 * Checks what a committed edit costs an engine and when it becomes audible: the number of rebuilds
 * the next update makes, and the values the live parameters hold. The fixture loads two tracks of
 * one node each; its tests commit document operations through dispatch, then read the rebuild
 * counter, the running instance or the pending macro bits. Tables that edit the shared engine call
 * SetUp again for each case, so one edit cannot colour the next. The strip and JSON reading tests
 * bypass dispatch and hand JSON straight to syncStrip and setFromJson.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "GraphTestModules.h"
#include "kv/document/Operation.h"
#include "kv/document/Transaction.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

using namespace kv::test::graph;
using kv::Engine;
using kv::json;
using kv::Operation;

namespace {

// The node is reached in two ways: document paths use its position, nodes/0, while scenes and
// instance lookups use its id "g". Changing either here breaks the paths spelled out in the tests.
json gainTrack(std::string const& id, double gain) {
    json track = kv::session::makeTrack(id, id);
    track["rig"] = {
        {"nodes", json::array({{{"id", "g"}, {"module", "test.gain"}, {"params", {{"gain", gain}}}}})},
        {"connections", json::array({{{"from", "input"}, {"to", "g"}}, {{"from", "g"}, {"to", "output"}}})}};
    return track;
}

/// An engine of two gain tracks "a" and "b", prepared and ticked so nothing is stale.
struct EngineChanges : testing::Test {
    std::unique_ptr<Engine> engine;

    // Also called by hand inside the table tests, where assigning the new engine destroys the one
    // the previous case edited.
    void SetUp() override {
        kv::EngineOptions options;
        options.validate = false;  // the cases below edit freely
        engine = std::make_unique<Engine>(registry(), options);
        json session = kv::session::makeDefault();
        // Track index 0 is "a" with gain 2 and index 1 is "b" with gain 1; the paths in the cases
        // depend on this order.
        session["tracks"] = json::array({gainTrack("a", 2.0), gainTrack("b", 1.0)});
        ASSERT_FALSE(engine->load(session));
        engine->prepare(48000.0, 64, 2, 2);
    }
    void commit(std::vector<Operation> operations) {
        // A fatal assertion leaves only this helper, so after a refused edit the calling test
        // still runs its next line.
        ASSERT_FALSE(
            engine->dispatch(kv::Intent{.kind = kv::Intent::Kind::commit,
                                        .transaction = kv::Transaction{"edit", std::move(operations)}}));
    }
    float gainOf(std::string const& track) {
        // Reads the running instance rather than the document, so clamping and the active scene
        // show in the result. The track must exist and hold a node "g" with a gain, since neither
        // lookup is checked.
        return engine->instance(track, "g")->params().find("gain")->get();
    }
    /// Rebuilds the next tick makes.
    std::uint64_t rebuildsOnTick() {
        // The counter is cumulative, so the difference leaves out the rebuilds made while loading
        // and preparing.
        std::uint64_t const before = engine->rebuilds();
        engine->update();
        return engine->rebuilds() - before;
    }
};

TEST_F(EngineChanges, EachEditCostsItsLeastWork) {
    struct Case {
        char const* what;
        std::vector<Operation> operations;
        std::uint64_t rebuilds;
    };
    // The expected cost follows the path written, not whether the value differs. Writing the one
    // gain costs nothing, yet setting the whole params object to the gain of 2 it already has
    // costs a rebuild. The connection case and the replaced track likewise write what is already
    // there and still cost 1 and 2.
    std::vector<Case> const cases = {
        {"a parameter", {Operation::set("/tracks/0/rig/nodes/0/params/gain", 3.0)}, 0},
        {"a bypass", {Operation::set("/tracks/0/rig/nodes/0/bypass", true)}, 0},
        {"the strip", {Operation::set("/tracks/0/gain", -6.0), Operation::set("/master/gain", -3.0)}, 0},
        {"an asset path", {Operation::set("/tracks/0/rig/nodes/0/assets", json::object())}, 0},
        {"a macro value",
         {Operation::set("/automation", {{"macros", json::array({0, 1, 2, {{"value", 0.5}}})}})},
         0},
        {"a whole params object", {Operation::set("/tracks/0/rig/nodes/0/params", {{"gain", 2.0}})}, 1},
        {"the connections", {Operation::set("/tracks/1/rig/connections/0/to", "g")}, 1},
        {"the input source", {Operation::set("/tracks/1/input/source", "audio")}, 1},
        {"a track id", {Operation::set("/tracks/1/id", "c")}, 2},
        {"a track entry replaced", {Operation::set("/tracks/1", gainTrack("b", 1.0))}, 2},
        {"a track inserted", {Operation::insert("/tracks/-", gainTrack("d", 1.0))}, 1},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        SetUp();
        commit(test.operations);
        EXPECT_EQ(rebuildsOnTick(), test.rebuilds);
    }
}

TEST_F(EngineChanges, LiveWritesReachTheInstanceWithTheSceneLaidOver) {
    // No update runs between the commit and the read, so the value has to reach the instance
    // within dispatch.
    commit({Operation::set("/tracks/0/rig/nodes/0/params/gain", 3.0)});
    EXPECT_EQ(gainOf("a"), 3.0f);
    // The document keeps 99 although the instance stops at 8; the end of this test depends on that
    // stored value.
    commit({Operation::set("/tracks/0/rig/nodes/0/params/gain", 99.0)});
    EXPECT_EQ(gainOf("a"), 8.0f);  // clamped to the parameter's range

    // A scene that bypasses the node wins over the node's own bypass.
    commit({Operation::set("/tracks/0/rig/scenes",
                           json::array({{{"bypass", {{"g", true}}}, {"params", {{"g", {{"gain", 5.0}}}}}}})),
            Operation::set("/tracks/0/scene", 0)});
    EXPECT_EQ(rebuildsOnTick(), 0u);
    EXPECT_EQ(gainOf("a"), 5.0f);  // the value pass laid the scene over every node
    // The node's own bypass becomes false while the active scene still says true, so the live
    // parameter has to stay at 1.
    commit({Operation::set("/tracks/0/rig/nodes/0/bypass", false)});
    EXPECT_EQ(engine->instance("a", "g")->bypassParam().get(), 1.0f);

    // An emptied scene gives the node its own values back.
    commit({Operation::set("/tracks/0/rig/scenes", json::array({json::object()}))});
    EXPECT_EQ(gainOf("a"), 8.0f);  // the node's own 99, clamped
    EXPECT_EQ(engine->instance("a", "g")->bypassParam().get(), 0.0f);
}

TEST_F(EngineChanges, ASceneValueReachesItsOneParameter) {
    struct Case {
        char const* what;
        Operation edit;
        bool bypassEdit;  // else the edit is of the gain
        float edited;     // what the edited parameter plays afterwards
        bool wholeTrack;  // the edit resyncs every parameter of the track
    };
    // Scene 0 is active with a gain of 5, scene 1 holds no gain and the node's own gain is 2. So
    // an edit of scene 0 plays 7, the same edit of scene 1 leaves 5, and removing the value from
    // scene 0 falls back to 2.
    std::vector<Case> const cases = {
        {"a value of the active scene", Operation::set("/tracks/0/rig/scenes/0/params/g/gain", 7.0), false, 7.0f,
         false},
        {"a value of another scene", Operation::set("/tracks/0/rig/scenes/1/params/g/gain", 7.0), false, 5.0f,
         false},
        {"the active scene lets go of a value", Operation::remove("/tracks/0/rig/scenes/0/params/g/gain"), false,
         2.0f, false},
        {"a bypass of the active scene", Operation::set("/tracks/0/rig/scenes/0/bypass/g", true), true, 1.0f, false},
        {"a bypass of another scene", Operation::set("/tracks/0/rig/scenes/1/bypass/g", true), true, 0.0f, false},
        {"a whole scene replaced", Operation::set("/tracks/0/rig/scenes/0", {{"params", {{"g", {{"gain", 4.0}}}}}}),
         false, 4.0f, true},
        {"a value moved out of the active scene",
         Operation::move("/tracks/0/rig/scenes/0/params/g/gain", "/tracks/0/rig/scenes/1/params/g/gain"), false, 2.0f,
         true},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        SetUp();
        json const active = {{"params", {{"g", {{"gain", 5.0}}}}}, {"bypass", json::object()}};
        // The empty "g" and "bypass" objects give the paths in the cases an existing parent to
        // write into.
        json const other = {{"params", {{"g", json::object()}}}, {"bypass", json::object()}};
        commit({Operation::set("/tracks/0/rig/scenes", json::array({active, other})),
                Operation::set("/tracks/0/scene", 0)});
        ASSERT_EQ(gainOf("a"), 5.0f);
        // The other parameter gets a value the document does not hold: only a pass over the
        // whole track puts it back.
        auto const live = engine->instance("a", "g");
        // The marker is whichever of gain and bypass the case does not edit. Its poked value
        // differs from the documented one, 3 against 5 or 1 against 0, so the final check can tell
        // whether it was rewritten.
        kv::Param& marker = test.bypassEdit ? *live->params().find("gain") : live->bypassParam();
        float const poked = test.bypassEdit ? 3.0f : 1.0f;
        float const documented = test.bypassEdit ? 5.0f : 0.0f;
        marker.setValue(poked);
        commit({test.edit});
        // The update runs before the marker is read, so for a single-value edit the poke has to
        // survive both the commit and the tick.
        EXPECT_EQ(rebuildsOnTick(), 0u);
        EXPECT_EQ(test.bypassEdit ? live->bypassParam().get() : gainOf("a"), test.edited);
        EXPECT_EQ(marker.get(), test.wholeTrack ? documented : poked);
    }
}

TEST_F(EngineChanges, StripSyncFollowsTheSession) {
    struct Case {
        char const* what;
        json track;
        float left, right;
        std::int32_t first, second;
    };
    float const g = std::pow(10.0f, -6.0f / 20.0f);
    // Gain and auto-level add up in decibels: 3 and -3 make 0 dB, a factor of 1. Hard left keeps
    // the left side at the plain -6 dB factor, about 0.501, with no boost. By formula -100 dB
    // would be 0.00001, ten times the tolerance below, so that case demands a real zero.
    std::vector<Case> const cases = {
        {"gain and auto-level cancel", {{"gain", 3.0}, {"autoLevel", -3.0}}, 1.0f, 1.0f, 0, 0},
        {"hard left", {{"gain", -6.0}, {"pan", -1.0}}, g, 0.0f, 0, 0},
        {"one input channel feeds both sides", {{"input", {{"channels", {2}}}}}, 1.0f, 1.0f, 2, 2},
        {"-100 dB is silence", {{"gain", -100.0}}, 0.0f, 0.0f, 0, 0},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        Engine::Track track;
        kv::ChangeRouter::syncStrip(track, test.track);
        EXPECT_NEAR(track.outputGains[0].load(), test.left, 1e-6f);
        EXPECT_NEAR(track.outputGains[1].load(), test.right, 1e-6f);
        EXPECT_EQ(track.inputChannels[0].load(), test.first);
        EXPECT_EQ(track.inputChannels[1].load(), test.second);
    }
}

TEST_F(EngineChanges, MacroValuesWaitForTheHostAndTargetsRebuildTheMaps) {
    json macros = json::array();
    for (int i = 0; i < 8; ++i) macros.push_back({{"value", 0.0}});
    // Writes the list as a whole first, so that macro 3 exists and its bit, 0x08 or 1 shifted by
    // 3, is seen clear. The bit found set afterwards can then only come from the single value
    // edit.
    commit({Operation::set("/automation", {{"macros", macros}})});
    std::uint8_t const before = engine->macrosPending();
    EXPECT_EQ(before & 0x08, 0);
    commit({Operation::set("/automation/macros/3/value", 0.75)});
    EXPECT_EQ(engine->macrosPending() & 0x08, 0x08);
}

TEST(SetFromJson, ReadsNumbersBooleansAndDefaults) {
    struct Case {
        char const* what;
        json params;
        bool fixed;
        float expected;
    };
    // The step is 0.5, so 3.3 is 6.6 steps, which rounds to 7 steps or 3.5. 1e300 does not fit a
    // float, yet has to end at the maximum of 10.
    std::vector<Case> const cases = {
        {"a number snaps to the step", {{"level", 3.3}}, false, 3.5f},
        {"true is 1", {{"level", true}}, false, 1.0f},
        {"above the range", {{"level", 1e300}}, false, 10.0f},
        {"no member: the default", json::object(), false, 2.0f},
        {"text: the default", {{"level", "x"}}, false, 2.0f},
        {"a fixed parameter never changes", {{"level", 7.0}}, true, 4.0f},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        kv::Param param(
            kv::ParamSpec{.id = "level", .min = 0.0f, .max = 10.0f, .step = 0.5f, .defaultValue = 2.0f});
        // Starting at 4, away from the default of 2, separates a parameter that was reset to its
        // default from one that was left alone.
        param.setValue(4.0f);
        param.fixed = test.fixed;
        kv::setFromJson(param, test.params);
        EXPECT_EQ(param.get(), test.expected);
    }
}

}  // namespace

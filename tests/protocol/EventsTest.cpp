/*
 * Checks which events the endpoint sends when it is pumped with update(), in what order and with
 * what payloads. A test changes engine state, clears the recorded events, pumps once and compares
 * the names. The clearing matters because requests and steps send patches of their own, which
 * would otherwise mix with the pump's events. Further pumps without a change show that nothing is
 * sent twice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BridgeStage.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;
using Names = std::vector<std::string>;

json nodeRig(std::string const& module) {
    return kv::test::bridge::wireRig(module);
}

/// Commits a set of one path through the page's road.
void setThrough(BridgeStage& stage, std::string const& path, json value) {
    json const op = json{{"op", "set"}, {"path", path}, {"value", std::move(value)}};
    json const reply =
        stage.call("session.dispatch", json{{"kind", "commit"}, {"operations", json::array({op})}});
    // ASSERT macros return without a value, so this helper has to be void. A failure leaves the
    // helper, not the test that called it.
    ASSERT_EQ(reply["ok"], true) << reply.dump();
}

TEST(Events, QuietEngineSendsNothingAndNothingBeforeConnect) {
    // The preparation gives this engine one input, which a connected endpoint would announce with
    // engine.hello. Here it must stay silent, since no page has connected.
    BridgeStage unconnected(false);
    unconnected.engine->prepare(48000.0, 64, 1, 2);
    unconnected.endpoint->update();
    EXPECT_TRUE(unconnected.events.empty());

    BridgeStage stage;
    for (int tick = 0; tick < 3; ++tick) {
        stage.engine->update();
        stage.endpoint->update();
    }
    EXPECT_TRUE(stage.events.empty());
}

TEST(Events, OrderWithinOnePump) {
    BridgeStage stage;
    // Problems, then hello, then the libraries, then the playing setlist.
    setThrough(stage, "/tracks/0/rig", nodeRig("no.such.module"));
    stage.events.clear();
    stage.engine->update();
    stage.engine->prepare(48000.0, 64, 1, 2);
    kv::test::writeFile(stage.user / "presets/D.kvpreset", kv::test::bridge::rigPreset("D").dump());
    stage.writeSetlist("Four", {kv::test::bridge::stepFor("presets/A.kvpreset")});
    stage.engine->presets().refresh(stage.engine->assets().locations());
    stage.engine->setlists().refresh(stage.engine->assets().locations());
    // The refreshed lists have to be in place before the pump below, or their events could fall
    // into a later one.
    stage.engine->workerPool().waitIdle();
    ASSERT_FALSE(stage.engine->openSetlist(BridgeStage::three, 0));
    stage.events.clear();  // the step's own patches
    stage.endpoint->update();
    EXPECT_EQ(stage.eventNames(), (Names{"engine.problems", "engine.hello", "presets.changed",
                                         "setlists.changed", "setlist.changed"}));
    // The name comparison above lets the test go on after a failure, so the count is asserted
    // before the events are indexed.
    ASSERT_EQ(stage.events.size(), 5u);
    json const& problems = stage.events[0].payload;
    ASSERT_TRUE(problems.contains("track-1")) << problems.dump();
    EXPECT_EQ(problems["track-1"].size(), 1u);
    EXPECT_EQ(stage.events[1].payload, stage.endpoint->hello());
    EXPECT_EQ(stage.events[1].payload["inputChannels"], 1);
    EXPECT_EQ(stage.events[4].payload, stage.endpoint->setlistState());

    // Nothing twice; cleared problems send {}.
    stage.events.clear();
    stage.endpoint->update();
    EXPECT_TRUE(stage.events.empty());
    // Replacing the unknown module with an empty name clears the track's problem, which is itself
    // a change to report.
    setThrough(stage, "/tracks/0/rig", nodeRig(""));
    stage.events.clear();
    stage.engine->update();
    stage.endpoint->update();
    EXPECT_EQ(stage.eventNames(), (Names{"engine.problems"}));
    EXPECT_EQ(stage.events[0].payload, json::object());
}

TEST(Events, InputChannelsAreComparedForInequality) {
    BridgeStage stage;
    // Rows build on each other, because hello depends on the input count of the row before. The
    // counts run 0, then 2, 2, 1, 0, 0, so rows one, three and four send it. A fall counts as much
    // as a rise, and a new sample rate alone sends nothing.
    struct Case {
        std::uint64_t inputs;
        double rate;
        bool hello;
    };
    // The stage's engine was never prepared: 0 inputs.
    Case const cases[] = {
        {2, 48000.0, true}, {2, 44100.0, false}, {1, 44100.0, true}, {0, 96000.0, true}, {0, 48000.0, false}};
    for (Case const& c : cases) {
        stage.engine->prepare(c.rate, 64, c.inputs, 2);
        stage.events.clear();
        stage.endpoint->update();
        EXPECT_EQ(stage.eventNames(), c.hello ? Names{"engine.hello"} : Names{}) << c.inputs << " " << c.rate;
    }
}

TEST(Events, PackReloadsAreReportedOncePerGeneration) {
    kv::test::TempFolder folder;
    kv::EngineOptions options;
    options.locations.userLibrary = folder / "user";
    options.packsFolder = folder / "Packs";
    kv::Engine engine(kv::ModuleRegistry::withBuiltIns(), std::move(options));
    // Declared before the endpoint, whose callback holds a reference to it, so that it is
    // destroyed after the endpoint.
    std::vector<std::string> names;
    kv::BridgeEndpoint endpoint(
        engine, [] { return kv::HostInfo{}; },
        [&](std::string_view name, json const&) { names.emplace_back(name); });
    (void)endpoint.handle("engine.connect", json{{"protocolVersion", 36}});
    // Lets the work begun at start and by the connect finish and be reported, so that the counts
    // below come from the reloads alone.
    engine.workerPool().waitIdle();
    engine.update();
    endpoint.update();
    names.clear();
    engine.reloadPacks();
    endpoint.update();
    endpoint.update();
    // Counts this one name and ignores other events of the same pump. The list is not cleared
    // again, so the total runs on from 1 to 2.
    EXPECT_EQ(std::count(names.begin(), names.end(), "packs.changed"), 1);
    // Two reloads between pumps are one change.
    engine.reloadPacks();
    engine.reloadPacks();
    endpoint.update();
    EXPECT_EQ(std::count(names.begin(), names.end(), "packs.changed"), 2);
}

TEST(Events, TwoSetlistStepsInOneTickSendOneChange) {
    BridgeStage stage;
    (void)stage.value("setlist.open", json{{"path", BridgeStage::three}});
    stage.endpoint->update();
    stage.events.clear();
    (void)stage.value("setlist.step", json{{"to", "next"}});
    (void)stage.value("setlist.step", json{{"to", "next"}});
    stage.events.clear();  // the steps' patches
    stage.endpoint->update();
    ASSERT_EQ(stage.eventNames(), (Names{"setlist.changed"}));
    // The payload carries the state at the time of the pump: two steps on from the first, at index
    // 0, is 2, and the step in between is not reported.
    EXPECT_EQ(stage.events[0].payload["active"]["step"], 2);

    // Closing with nothing playing moves nothing.
    (void)stage.value("setlist.close");
    stage.endpoint->update();
    stage.events.clear();
    // Closing again is not an error; it answers with the same empty state.
    EXPECT_EQ(stage.value("setlist.close"), (json{{"active", nullptr}}));
    stage.endpoint->update();
    EXPECT_TRUE(stage.events.empty());
}

TEST(Events, ConnectsRescansAreReportedOnce) {
    BridgeStage stage(false);
    stage.endpoint->update();
    EXPECT_TRUE(stage.events.empty());
    (void)stage.value("engine.connect", json{{"protocolVersion", 36}});
    stage.engine->workerPool().waitIdle();
    stage.endpoint->update();
    // The second pump must add nothing to the list.
    stage.endpoint->update();
    // Presets and setlists found by the first scans; the module presets folder is empty.
    EXPECT_EQ(stage.eventNames(), (Names{"presets.changed", "setlists.changed"}));
}

}  // namespace

/*
 * Tests how the engine turns the measured loudness of a track's rig into the track's stored
 * autoLevel. Replacing a rig or node leaves a request for that track, engine->update() posts it as
 * a job, a worker calls the measuring function, and a later update() writes the result as an "Auto
 * level" edit. The fixture supplies a Meter as that function, shared between the test thread and
 * the workers under a mutex. Tests about the order of results hold the first job inside the Meter,
 * and must open it before waiting for the pool to go idle.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "GraphTestModules.h"
#include "kv/base/Json.h"
#include "kv/document/Operation.h"
#include "kv/document/Transaction.h"
#include "kv/engine/AutoLevel.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

using kv::Engine;
using kv::json;
using kv::Operation;

namespace {

TEST(AutoLevelFor, AimsAtMinusEighteenWithinTwentyFourDecibelsInTenths) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::optional<float> loudnessDb;
        double autoLevel;
    };
    // The correction is -18 minus the loudness, rounded to tenths and limited to ±24. For example,
    // -5.04 gives -12.96 and so -13.0, -21.26 gives 3.26 and so 3.3, and -42.01 gives 24.01, which
    // is cut to 24. No loudness or NaN gives 0.
    Case const cases[] = {
        {-30.0f, 12.0},  {-5.04f, -13.0}, {-50.0f, 24.0}, {10.0f, -24.0},      {-18.0f, 0.0}, {-21.26f, 3.3},
        {-41.96f, 24.0}, {-42.01f, 24.0}, {6.05f, -24.0}, {std::nullopt, 0.0}, {nan, 0.0},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.loudnessDb ? std::to_string(*test.loudnessDb) : "none");
        EXPECT_DOUBLE_EQ(kv::autoLevelFor(test.loudnessDb), test.autoLevel);
    }
}

// Builds a rig of one gain node between input and output. The gain also serves as a label: rigs
// with different gains compare unequal, so a test can tell which one was measured. Tests address
// the parts by index, connection 1 being the one from the node to the output.
json gainRig(double gain) {
    return {
        {"nodes", json::array({{{"id", "g"}, {"module", "test.gain"}, {"params", {{"gain", gain}}}}})},
        {"connections", json::array({{{"from", "input"}, {"to", "g"}}, {{"from", "g"}, {"to", "output"}}})}};
}

/// The measuring function the tests give the engine: it records every rig it is asked
/// about and answers with `loudness`. While `holdFirst` is set, its first call tells
/// `started` and then waits for `release`.
struct Meter {
    // Guards rigs, which workers append to. The tests set the answers below while no job is
    // running.
    std::mutex mutex;
    std::vector<json> rigs;
    std::optional<float> loudness = -30.0f;
    std::optional<float> firstLoudness;  ///< the held first call's answer, when set
    bool holdFirst = false;
    std::promise<void> started;
    std::promise<void> release;
    // A promise hands out its future once, so it is taken here at construction. This member must
    // stay declared after release, because members are initialised in declaration order.
    std::shared_future<void> released = release.get_future().share();

    // Records the rig and picks the answer under the lock, but waits after letting it go. A second
    // worker can then measure, and calls() can return, while the first job is held.
    std::optional<float> measure(json const& rig) {
        bool hold = false;
        std::optional<float> answer;
        {
            std::lock_guard const lock(mutex);
            // Must be read before the push below: an empty list is what marks the first call. The
            // list never shrinks, so started is set at most once, and a second set_value would
            // throw.
            hold = holdFirst && rigs.empty();
            rigs.push_back(rig);
            answer = hold && firstLoudness ? firstLoudness : loudness;
        }
        if (hold) {
            started.set_value();
            released.wait();
        }
        return answer;
    }
    std::size_t calls() {
        std::lock_guard const lock(mutex);
        return rigs.size();
    }
    // Releases the held job. TearDown calls this even when the test has already done so; the
    // second set_value throws, and the catch makes that harmless.
    void open() {
        try {
            release.set_value();
        } catch (std::future_error const&) {  // already open
        }
    }
};

/// An engine of two gain tracks "a" and "b" that measures through a Meter.
struct AutoLevel : testing::Test {
    // Shared because the measuring function keeps its own reference, so a job still has its Meter
    // after make() has put a new one here.
    std::shared_ptr<Meter> meter = std::make_shared<Meter>();
    std::unique_ptr<Engine> engine;

    void SetUp() override { make(1); }
    // The Meter is opened first so that a held job can finish before its engine is destroyed. The
    // subscription goes next, while the session it watches still exists.
    void TearDown() override {
        meter->open();
        watching = {};
        engine.reset();
    }
    /// The operations of every "Auto level" edit, one list per edit.
    std::vector<std::vector<Operation>> levelEdits;
    kv::Document::Subscription watching;

    // Builds the engine afresh, so a test can call it again for another worker count or for no
    // measuring function. It subscribes after the load, so levelEdits gets nothing from loading.
    void make(std::uint64_t workers, bool measuring = true) {
        if (engine) {
            meter->open();
            // The promises work once, so a Meter that has been opened could not hold a job again.
            meter = std::make_shared<Meter>();
        }
        watching = {};
        engine.reset();
        kv::EngineOptions options;
        options.workers = workers;
        if (measuring)
            options.measureLevel = [meter = meter](json const& rig, kv::ModuleRegistry const&,
                                                   kv::AssetLocations const&) { return meter->measure(rig); };
        engine = std::make_unique<Engine>(kv::test::graph::registry(), options);
        json session = kv::session::makeDefault();
        json a = kv::session::makeTrack("a", "A");
        a["rig"] = gainRig(1.0);
        // No measurement in these tests comes to 5, so finding it later shows that nothing was
        // written. Track b starts without the key instead.
        a["autoLevel"] = 5.0;
        json b = kv::session::makeTrack("b", "B");
        b["rig"] = gainRig(1.0);
        session["tracks"] = json::array({a, b});
        ASSERT_FALSE(engine->load(session));
        engine->prepare(48000.0, 64, 2, 2);
        watching = engine->session().subscribe([this](kv::Change const& change) {
            if (change.label == "Auto level")
                levelEdits.emplace_back(change.operations.begin(), change.operations.end());
        });
    }
    // A dispatch that returns an error fails the test, but the assertion leaves this helper only
    // and the test body carries on.
    void commit(std::vector<Operation> operations, std::string label = "edit") {
        ASSERT_FALSE(engine->dispatch(kv::Intent{.kind = kv::Intent::Kind::commit,
                                                 .transaction = {std::move(label), std::move(operations)}}));
    }
    /// Posts the jobs, waits for them, and writes their results.
    void settle() {
        engine->update();
        // This would wait for ever on a job the Meter still holds, so tests call open() before
        // settle().
        engine->workerPool().waitIdle();
        engine->update();
    }
    // Gives a null json when the track has no autoLevel, which is how the tests recognise a track
    // b that was never measured.
    json autoLevelOf(std::size_t track) const {
        json const* value = engine->session().find("/tracks/" + std::to_string(track) + "/autoLevel");
        return value != nullptr ? *value : json();
    }
};

TEST_F(AutoLevel, ARigReplacedWritesTheCorrectionOfItsLoudness) {
    struct Case {
        std::optional<float> loudnessDb;
        double autoLevel;
    };
    // Each row replaces the rig, so the stored value always changes.
    Case const cases[] = {
        {-30.0f, 12.0}, {-5.04f, -13.0}, {-50.0f, 24.0}, {10.0f, -24.0}, {std::nullopt, 0.0}};
    double gain = 1.0;
    for (Case const& test : cases) {
        SCOPED_TRACE(test.autoLevel);
        meter->loudness = test.loudnessDb;
        commit({Operation::set("/tracks/0/rig", gainRig(gain += 0.5))});
        settle();
        json const stored = autoLevelOf(0);
        // The type is checked apart from the value because json compares 0 and 0.0 as equal, so
        // the last row would not notice an integer.
        ASSERT_TRUE(stored.is_number_float()) << stored.dump();
        EXPECT_EQ(stored.get<double>(), test.autoLevel);
        // The strip plays gain (0 dB) plus the correction.
        EXPECT_NEAR(engine->trackAt(0)->outputGains[0].load(), std::pow(10.0, test.autoLevel / 20.0), 1e-4);
        EXPECT_EQ(autoLevelOf(1), json()) << "the other track was not measured";
    }
    EXPECT_EQ(meter->calls(), std::size(cases));
}

TEST_F(AutoLevel, OnlyEditsThatReplaceARigOrANodeRequestAMeasurement) {
    json const node = {{"id", "h"}, {"module", "test.gain"}, {"params", {{"gain", 2.0}}}};
    struct Case {
        char const* what;
        std::vector<Operation> operations;
        bool measured;
    };
    // The rows run in order on one engine and build on each other: the module row edits the node
    // that the row before put in. The unmeasured rows all touch track a and the measured ones
    // track b, which is what the final check on track a relies on.
    Case const cases[] = {
        {"a parameter", {Operation::set("/tracks/0/rig/nodes/0/params/gain", 2.0)}, false},
        {"a bypass", {Operation::set("/tracks/0/rig/nodes/0/bypass", true)}, false},
        {"a node added", {Operation::insert("/tracks/0/rig/nodes/1", node)}, false},
        {"a connection", {Operation::remove("/tracks/0/rig/connections/1")}, false},
        {"the gain", {Operation::set("/tracks/0/gain", -3.0)}, false},
        {"a node replaced", {Operation::set("/tracks/1/rig/nodes/0", node)}, true},
        {"a node's module", {Operation::set("/tracks/1/rig/nodes/0/module", "test.mono")}, true},
        {"the whole rig", {Operation::set("/tracks/1/rig", gainRig(3.0))}, true},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        std::size_t const before = meter->calls();
        commit(test.operations);
        // Checked before settle(), whose first update() turns the waiting requests into jobs.
        EXPECT_EQ(engine->levelRequestsWaiting().size(), test.measured ? 1u : 0u);
        settle();
        EXPECT_EQ(meter->calls() - before, test.measured ? 1u : 0u);
    }
    EXPECT_EQ(autoLevelOf(0), json(5.0)) << "track a was never measured";
}

TEST_F(AutoLevel, RequestsOfOneTickCollapseIntoOneJob) {
    commit({Operation::set("/tracks/0/rig", gainRig(2.0))});
    // With no update() in between, this falls on a request already waiting for the same track. The
    // rig is read when the job is posted, so the gain of 2 is never measured.
    commit({Operation::set("/tracks/0/rig", gainRig(3.0))});
    settle();
    ASSERT_EQ(meter->calls(), 1u);
    EXPECT_EQ(meter->rigs[0], gainRig(3.0)) << "the rig as it stands at the tick";
}

TEST_F(AutoLevel, TheMeasuredRigIsTheOneThatPlays) {
    json rig = gainRig(1.0);
    // Scene 0 overrides the node's gain of 1 with 4. The Meter must receive the rig with that
    // override already applied and the scene list gone.
    rig["scenes"] = json::array({{{"params", {{"g", {{"gain", 4.0}}}}}}});
    commit({Operation::set("/tracks/0/rig", rig), Operation::set("/tracks/0/scene", 0)});
    settle();
    ASSERT_EQ(meter->calls(), 1u);
    EXPECT_FALSE(meter->rigs[0].contains("scenes"));
    EXPECT_EQ(meter->rigs[0]["nodes"][0]["params"]["gain"], json(4.0)) << meter->rigs[0].dump();
}

TEST_F(AutoLevel, TheCorrectionIsNotUndoableAndRequestsNothingMore) {
    commit({Operation::set("/tracks/0/rig", gainRig(2.0))}, "new rig");
    // Read after the rig edit and before settle(), so a rise of exactly one is the correction's
    // own commit.
    std::uint64_t const revision = engine->session().revision();
    settle();
    EXPECT_EQ(autoLevelOf(0), json(12.0));
    EXPECT_EQ(engine->session().revision(), revision + 1) << "one commit";
    EXPECT_EQ(engine->session().undoLabel(), "new rig");
    EXPECT_TRUE(engine->levelRequestsWaiting().empty());
    settle();
    EXPECT_EQ(meter->calls(), 1u);
    EXPECT_EQ(engine->session().revision(), revision + 1) << "the same result again changes nothing";

    // An undo that puts the old rig back measures it again; a load measures nothing.
    ASSERT_FALSE(engine->dispatch(kv::Intent{.kind = kv::Intent::Kind::undo, .transaction = {}}));
    // A different loudness tells the two measurements apart: -20 gives 2, where the first gave 12.
    meter->loudness = -20.0f;
    settle();
    ASSERT_EQ(meter->calls(), 2u);
    EXPECT_EQ(meter->rigs[1], gainRig(1.0));
    EXPECT_EQ(autoLevelOf(0), json(2.0));

    json session = engine->session().root();
    // The loaded rig differs from the current one, so the unchanged call count shows that a load
    // requests nothing even for a new rig.
    session["tracks"][0]["rig"] = gainRig(6.0);
    ASSERT_FALSE(engine->load(session));
    settle();
    EXPECT_EQ(meter->calls(), 2u);
}

TEST_F(AutoLevel, OnlyTheNewestMeasurementOfATrackIsWritten) {
    // One worker: the older result arrives first and is dropped.
    meter->holdFirst = true;
    meter->firstLoudness = -30.0f;  // would write 12
    meter->loudness = -40.0f;       // writes 22
    commit({Operation::set("/tracks/1/rig", gainRig(2.0))});
    engine->update();
    meter->started.get_future().wait();  // the first job runs
    commit({Operation::set("/tracks/1/rig", gainRig(3.0))});
    engine->update();
    meter->open();
    // Both rig edits are already counted here and no result has been written, so the one further
    // revision expected below is the newer result alone.
    std::uint64_t const revision = engine->session().revision();
    settle();
    EXPECT_EQ(meter->calls(), 2u);
    EXPECT_EQ(autoLevelOf(1), json(22.0));
    EXPECT_EQ(engine->session().revision(), revision + 1);
    ASSERT_EQ(levelEdits.size(), 1u);
    EXPECT_EQ(levelEdits[0].size(), 1u) << "the older result made no operation";
}

TEST_F(AutoLevel, AnOlderResultArrivingLastIsDropped) {
    // The newer job needs a worker of its own. With a single one it would queue behind the held
    // job and the loop below would run into its deadline.
    make(2);
    meter->holdFirst = true;
    meter->firstLoudness = -30.0f;
    meter->loudness = -40.0f;
    commit({Operation::set("/tracks/1/rig", gainRig(2.0))});
    engine->update();
    meter->started.get_future().wait();
    commit({Operation::set("/tracks/1/rig", gainRig(3.0))});
    // The second worker measures the newer rig while the first job is held.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // settle() cannot be used here, since the pool is not idle while the first job is held. The
    // deadline turns a result that never comes into a failed assertion instead of a hang.
    do {
        engine->update();
        std::this_thread::yield();
    } while (autoLevelOf(1) != json(22.0) && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(autoLevelOf(1), json(22.0));

    std::uint64_t const revision = engine->session().revision();
    // The older job now finishes with -30, which would write 12 over the 22.
    meter->open();
    settle();
    EXPECT_EQ(autoLevelOf(1), json(22.0));
    EXPECT_EQ(engine->session().revision(), revision);
}

TEST_F(AutoLevel, ATrackRemovedWhileMeasuredGetsNoEdit) {
    meter->holdFirst = true;
    commit({Operation::set("/tracks/1/rig", gainRig(2.0))});
    engine->update();
    meter->started.get_future().wait();
    commit({Operation::remove("/tracks/1")});
    meter->open();
    // Read after the removal, so an unchanged revision means that the late result led to no commit
    // at all.
    std::uint64_t const revision = engine->session().revision();
    settle();
    EXPECT_EQ(meter->calls(), 1u);
    EXPECT_EQ(engine->session().revision(), revision);
}

TEST_F(AutoLevel, ASessionPresetAsksForEveryTrack) {
    // Asks without any edit to a rig. Both tracks answer -30 and get 12, including b, which had no
    // stored value.
    engine->requestAllLevels();
    EXPECT_EQ(engine->levelRequestsWaiting(), (std::set<std::string>{"a", "b"}));
    settle();
    EXPECT_EQ(meter->calls(), 2u);
    EXPECT_EQ(autoLevelOf(0), json(12.0));
    EXPECT_EQ(autoLevelOf(1), json(12.0));
}

TEST_F(AutoLevel, WithoutAMeasuringFunctionNothingIsMeasured) {
    // Without the function neither a new rig nor an explicit request may leave anything waiting,
    // and track a keeps its initial 5.
    make(1, false);
    commit({Operation::set("/tracks/0/rig", gainRig(2.0))});
    engine->requestAllLevels();
    EXPECT_TRUE(engine->levelRequestsWaiting().empty());
    settle();
    EXPECT_EQ(autoLevelOf(0), json(5.0));
}

}  // namespace

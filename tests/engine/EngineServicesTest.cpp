/*
 * Checks that the engine passes its own life cycle on to the practice sources given in its
 * options. A counting double records each call, and the test steps through prepare, a tick, an
 * edit of the session and a fresh start, comparing the record after each.
 */
#include <gtest/gtest.h>

#include "GraphTestModules.h"
#include "TempFolder.h"
#include "kv/document/Operation.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

using namespace kv::test::graph;
using kv::json;

namespace {

// Shared between test and engine, so the test can read what the engine called.
struct CountingPractice : kv::PracticeSources {
    double rate = 0;
    std::uint64_t inputs = 0;
    int collects = 0;
    int restarts = 0;
    kv::SpeedTrainerSettings trainer;
    void prepare(double sampleRate, std::uint64_t hostInputs) override {
        rate = sampleRate;
        inputs = hostInputs;
    }
    void collect() override { ++collects; }
    void restart() override { ++restarts; }
    void setTrainer(kv::SpeedTrainerSettings const& settings) override { trainer = settings; }
};

TEST(EngineServices, PracticeSourcesFollowPrepareTicksAndTheTransport) {
    auto practice = std::make_shared<CountingPractice>();
    kv::EngineOptions options;
    options.practice = practice;
    kv::Engine engine(registry(), options);
    engine.prepare(44100.0, 128, 1, 2);
    EXPECT_EQ(practice->rate, 44100.0);
    EXPECT_EQ(practice->inputs, 1u);
    // Counted from here, so a collect made during prepare wouldn't matter.
    int const collects = practice->collects;
    engine.update();
    EXPECT_EQ(practice->collects, collects + 1);
    kv::Intent intent;
    // The trainer is switched on by editing the document; the engine has to pass the new settings
    // on.
    intent.transaction =
        kv::Transaction{"trainer", {kv::Operation::set("/transport/trainer", json{{"on", true}})}};
    ASSERT_FALSE(engine.dispatch(intent));
    EXPECT_TRUE(practice->trainer.on);
    engine.startFresh();
    // Exactly one: preparing, ticking and editing must not restart the sources.
    EXPECT_EQ(practice->restarts, 1);
}

}  // namespace

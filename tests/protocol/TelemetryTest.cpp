/*
 * Checks which telemetry topics are accepted and what the frames for them contain, from meters and
 * timing to node readings and the tuner. A test watches topics, runs blocks through the engine
 * itself and then asks for a frame, because sendTelemetry() sends one per call. The order matters:
 * a new watch replaces the topics and restarts the measuring, and frames() empties the stage's
 * event list each time it collects. The last test does the same while a second thread processes
 * audio.
 */
#include <gtest/gtest.h>

#include <memory>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioThreadGuard.h"
#include "BridgeStage.h"
#include "kv/base/AudioBuffer.h"
#include "kv/practice/Sources.h"
#include "kv/session/Session.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;

/// The payloads of the frames sent since the events were last cleared.
std::vector<json> frames(BridgeStage& stage) {
    std::vector<json> found;
    for (auto const& event : stage.events)
        if (event.name == "telemetry.frame") found.push_back(event.payload);
    // Clears every event, not just the frames, so anything else a test wants to look at must be
    // read before this call.
    stage.events.clear();
    return found;
}

// Sends one frame and returns its payload. A frame still waiting in the events would make the
// count 2 and fail the check. If none was sent, the null value avoids calling front() on an empty
// vector, which is undefined.
json frame(BridgeStage& stage) {
    stage.endpoint->sendTelemetry();
    std::vector<json> const sent = frames(stage);
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? json() : sent.front();
}

/// Runs blocks of a constant-magnitude square wave (0: silence) through the engine.
void play(BridgeStage& stage, float level, int blocks = 4) {
    // Two channels of 64 samples match the prepare() calls of these tests.
    kv::AudioBuffer in(2, 64);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < 64; ++i) in.channel(c)[i] = i % 2 == 0 ? level : -level;
    kv::AudioBuffer out(2, 64);
    // Opened after the buffers are built, so that only the processing runs under the guard.
    kv::test::AudioThreadScope scope("engine blocks while telemetry is measured");
    for (int b = 0; b < blocks; ++b) stage.engine->process(std::as_const(in).block(), out.block(), {}, nullptr);
}

/// A prepared engine whose one track "track-1" holds a compressor "c".
void prepareWithCompressor(BridgeStage& stage) {
    // update() runs before and after the wait: the second call comes when the worker pool has
    // finished, so the compressor's graph can be taken up before the test goes on.
    stage.engine->prepare(48000.0, 64, 2, 2);
    json session = kv::session::makeDefault();
    session["tracks"][0]["rig"] = json{
        {"nodes", json::array({json{{"id", "c"}, {"module", "core.dynamics.compressor"}}})},
        {"connections", json::array({json{{"from", "input"}, {"to", "c"}}, json{{"from", "c"}, {"to", "output"}}})}};
    // load() returns a value only on failure. ASSERT leaves just this helper, not the calling
    // test, and needs the helper to return void.
    ASSERT_FALSE(stage.engine->load(session).has_value());
    stage.engine->update();
    stage.engine->workerPool().waitIdle();
    stage.engine->update();
    stage.settle();
}

struct WatchCase {
    json params;
    json reply;  ///< the accepted topics, or the failure text
    bool ok;
};

TEST(Telemetry, WatchTable) {
    BridgeStage stage;
    // Unknown names and entries that are not texts are dropped without an error, while repeated
    // ones are kept. Missing topics, or parameters that are not an object, count as an empty list;
    // only a 'topics' that is not a list is refused.
    std::vector<WatchCase> const cases = {
        {json{{"topics", json::array({"master", "nope", 3, "meter:input"})}}, json::array({"master", "meter:input"}),
         true},
        {json{{"topics", "master"}}, "'topics' must be a list", false},
        {json::object(), json::array(), true},
        {json::array({"master"}), json::array(), true},
        {json{{"topics", json::array({"cpu", "cpu"})}}, json::array({"cpu", "cpu"}), true},
    };
    for (WatchCase const& c : cases) {
        json const reply = stage.call("telemetry.watch", c.params);
        if (c.ok)
            EXPECT_EQ(reply, json({{"ok", true}, {"value", {{"topics", c.reply}}}})) << c.params.dump();
        else
            EXPECT_EQ(reply, json({{"ok", false}, {"error", c.reply}})) << c.params.dump();
    }
}

TEST(Telemetry, HostTopicsAndEmptyWatchSendNothing) {
    BridgeStage stage;
    // Answers for "recorder" alone. The empty result for other names is why "catcher" is missing
    // from the accepted topics below.
    stage.endpoint->hostTelemetry = [](std::string_view topic) -> std::optional<json> {
        if (topic == "recorder") return json{{"seconds", 2}};
        return std::nullopt;
    };
    // Nothing is watched yet, so not even an empty frame may go out.
    stage.endpoint->sendTelemetry();
    EXPECT_TRUE(frames(stage).empty());
    EXPECT_EQ(stage.value("telemetry.watch", json{{"topics", {"recorder", "catcher"}}}),
              json({{"topics", {"recorder"}}}));
    EXPECT_EQ(frame(stage), json({{"values", {{"recorder", {{"seconds", 2}}}}}}));
    // A topic whose source is missing is left out; the frame still goes.
    EXPECT_EQ(stage.value("telemetry.watch", json{{"topics", {"meter:gone:in"}}})["topics"].size(), 1u);
    EXPECT_EQ(frame(stage), json({{"values", json::object()}}));
}

TEST(Telemetry, MetersReadSilenceAndFullScale) {
    BridgeStage stage;
    stage.engine->prepare(48000.0, 64, 2, 2);
    stage.settle();
    (void)stage.value("telemetry.watch", json{{"topics", {"meter:input", "meter:track-1:in", "master"}}});
    json const first = frame(stage);  // restarts the accumulation
    // Silence has no finite level in decibels, so the readings stop at -100.
    EXPECT_EQ(first["values"]["meter:input"], json({-100.0, -100.0, -100.0, -100.0}));
    EXPECT_EQ(first["values"]["master"], json({0.0, -100.0, -100.0}));
    play(stage, 0.0f);
    EXPECT_EQ(frame(stage)["values"]["meter:input"], json({-100.0, -100.0, -100.0, -100.0}));
    play(stage, 1.0f);
    json const full = frame(stage)["values"];
    // Each sample of the square wave has magnitude 1, so peak and RMS are both 1, and 20 *
    // log10(1) is 0 dB.
    EXPECT_EQ(full["meter:input"], json({0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(full["meter:track-1:in"].size(), 4u);
    // A second watch restarts every accumulation.
    (void)stage.value("telemetry.watch", json{{"topics", {"meter:input"}}});
    play(stage, 1.0f);
    // Measuring starts with the first frame after a watch, not with the watch itself. The
    // full-scale blocks played in between are therefore not counted, and tests must take one frame
    // before they measure.
    EXPECT_EQ(frame(stage)["values"]["meter:input"], json({-100.0, -100.0, -100.0, -100.0}));
}

TEST(Telemetry, DiagValues) {
    BridgeStage stage;
    (void)stage.value("telemetry.watch", json{{"topics", {"diag"}}});
    json const unprepared = frame(stage)["values"]["diag"];
    ASSERT_EQ(unprepared.size(), 14u);
    EXPECT_EQ(unprepared, json({0.0, 0.0, 0.0, 0.0, 0, 0, 0.0, 0, 0, 0, 0, 0, 0, 0}));
    stage.engine->prepare(48000.0, 64, 2, 2);
    // Start and end are in nanoseconds: 1500000 - 1000000 is 0.5 ms, and the second call takes 0.1
    // ms. The second starts 1333333 ns after the first, the length of 64 samples at 48 kHz.
    stage.engine->timeCallback(1000000, 1500000, 64);
    stage.engine->timeCallback(2333333, 2433333, 32);
    json const values = frame(stage)["values"]["diag"];
    EXPECT_EQ(values[0], 0.3);   // mean of 0.5 ms and 0.1 ms
    // The longer of the two calls.
    EXPECT_EQ(values[1], 0.5);
    // 32 and 64 are the smaller and the larger block size passed to timeCallback().
    EXPECT_EQ(values[4], 32);
    EXPECT_EQ(values[5], 64);
    EXPECT_EQ(values[6], 48000.0);
    EXPECT_EQ(values[7], 64);
    // Counts both calls; it is the total that the next frame must still show.
    EXPECT_EQ(values[9], 2);
    // The window restarts; the totals do not.
    json const next = frame(stage)["values"]["diag"];
    EXPECT_EQ(next[0], 0.0);
    EXPECT_EQ(next[4], 0);
    EXPECT_EQ(next[9], 2);
}

TEST(Telemetry, NodeReadingsInFullThenAsRuns) {
    BridgeStage stage;
    prepareWithCompressor(stage);
    (void)stage.value("telemetry.watch", json{{"topics", {"node:track-1:c", "cpu:track-1:c", "node:track-1:gone"}}});
    json const first = frame(stage);
    ASSERT_TRUE(first["values"].contains("node:track-1:c")) << first.dump();
    EXPECT_FALSE(first["values"].contains("node:track-1:gone"));
    EXPECT_EQ(first["values"]["cpu:track-1:c"], json({0.0}));
    // Kept to compare with the size that the change entry reports later.
    std::size_t const count = first["values"]["node:track-1:c"].size();
    play(stage, 0.5f);
    json const second = frame(stage);
    // Once a node has been sent in full, its readings leave "values" and arrive under "changes".
    EXPECT_FALSE(second["values"].contains("node:track-1:c"));
    ASSERT_TRUE(second.contains("changes")) << second.dump();
    // A change entry begins with the number of readings in the full list, which must be the same
    // as in the first frame.
    EXPECT_EQ(second["changes"]["node:track-1:c"][0], count);
    EXPECT_GE(second["values"]["cpu:track-1:c"][0].get<double>(), 0.0);
    // A watch or a reconnect sends the readings in full again.
    (void)stage.value("telemetry.watch", json{{"topics", {"node:track-1:c"}}});
    EXPECT_TRUE(frame(stage)["values"].contains("node:track-1:c"));
    // The full readings are sent once per watch; the very next frame leaves them out of "values"
    // again.
    EXPECT_FALSE(frame(stage)["values"].contains("node:track-1:c"));
    (void)stage.value("engine.connect", json{{"protocolVersion", 36}});
    // Drops whatever the connect sent, so that frame() counts only its own frame.
    stage.events.clear();
    EXPECT_TRUE(frame(stage)["values"].contains("node:track-1:c"));
}

TEST(Telemetry, MutedTunerMutesTheOutputUntilUnwatched) {
    // Returns the magnitude of one sample, the last of channel 0, not a maximum over the output.
    // By then 40 * 64 = 2560 samples have passed, about 53 ms at 48 kHz, which leaves time for a
    // gradual change to finish.
    auto outputPeak = [](BridgeStage& stage) {
        kv::AudioBuffer in(2, 64);
        for (std::uint64_t c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < 64; ++i) in.channel(c)[i] = 0.5f;
        kv::AudioBuffer out(2, 64);
        kv::test::AudioThreadScope scope("engine blocks while the tuner mutes");
        for (int b = 0; b < 40; ++b) stage.engine->process(std::as_const(in).block(), out.block(), {}, nullptr);
        return std::fabs(out.channel(0)[63]);
    };
    auto stage = std::make_unique<BridgeStage>();
    stage->engine->prepare(48000.0, 64, 2, 2);
    stage->settle();
    float const open = outputPeak(*stage);
    // Shows that the stage passes sound at all; without this the zero below would prove nothing.
    EXPECT_GT(open, 0.01f);
    json const reply = stage->value("telemetry.watch", json{{"topics", {"tuner:track-1:muted", "tuner:track-1"}}});
    EXPECT_EQ(reply["topics"].size(), 2u);
    // The plain tuner topic is watched as well, but the muted one decides.
    EXPECT_EQ(outputPeak(*stage), 0.0f);
    json const tuned = frame(*stage);
    EXPECT_EQ(tuned["values"]["tuner:track-1"], tuned["values"]["tuner:track-1:muted"]);
    (void)stage->value("telemetry.watch", json{{"topics", {"tuner:track-1"}}});
    // The new watch replaces the old topics, and leaving out the muted one is what lifts the mute.
    EXPECT_GT(outputPeak(*stage), 0.01f);
    (void)stage->value("telemetry.watch", json{{"topics", {"tuner:track-1:muted"}}});
    EXPECT_EQ(outputPeak(*stage), 0.0f);
    stage->endpoint.reset();  // the endpoint's end lifts the mute
    // The endpoint is gone from here on, so only the engine may be used.
    EXPECT_GT(outputPeak(*stage), 0.01f);
}

}  // namespace

namespace {

// The audio side of meters, taps, module timing, the drone and phrases allocates nothing
// and never waits while the main thread watches and builds frames.
TEST(Telemetry, AudioThreadKeepsMeasuringWhileFramesAreBuilt) {
    auto sources = std::make_shared<kv::practice::Sources>();
    // The callback puts the practice sources into the engine's options, ahead of the drone and
    // phrase requests made below.
    BridgeStage stage(true, [&](kv::EngineOptions& options) { options.practice = sources; });
    prepareWithCompressor(stage);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> blocks{0};
    std::thread audio([&] {
        kv::AudioBuffer in(2, 64);
        for (std::uint64_t c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < 64; ++i) in.channel(c)[i] = std::sin(0.05f * static_cast<float>(i));
        kv::AudioBuffer out(2, 64);
        kv::test::AudioThreadScope scope("the engine's blocks while telemetry frames are built");
        while (!done.load(std::memory_order_acquire)) {
            stage.engine->process(std::as_const(in).block(), out.block(), {}, nullptr);
            // Called with each block, so the timing values are written while the main thread reads
            // them for "diag".
            stage.engine->timeCallback(0, 1000, 64);
            blocks.fetch_add(1, std::memory_order_release);
        }
    });
    json const all = json::array({"meter:input", "meter:output", "meter:track-1:in", "meter:track-1:out", "master",
                                  "cpu", "cpu:track-1", "cpu:track-1:c", "node:track-1:c", "tuner:track-1:muted",
                                  "diag", "midi", "trainer", "transport"});
    // Rounds 0, 5, 10 and 15 watch again and start a new drone note (40, 45, 50, 55) and a phrase,
    // so topics are also swapped while blocks are running.
    for (int round = 0; round < 20; ++round) {
        if (round % 5 == 0) {
            EXPECT_EQ(stage.value("telemetry.watch", json{{"topics", all}})["topics"].size(), all.size());
            EXPECT_EQ(stage.error("tuner.drone", json{{"notes", {40 + round}}}), "");
            EXPECT_EQ(stage.error("ear.play", json{{"notes", {60, 64}}, {"gap", 0.1}, {"length", 0.25}}), "");
        }
        // Read before the frame is built. The wait after it lets the round end only when two more
        // blocks have finished, so the audio thread is known to move on.
        std::uint64_t const seen = blocks.load(std::memory_order_acquire);
        stage.endpoint->sendTelemetry();
        while (blocks.load(std::memory_order_acquire) < seen + 2) std::this_thread::yield();
    }
    std::vector<json> const sent = frames(stage);
    // The thread is stopped and joined before the ASSERT below. Returning from the test with a
    // thread still joinable would end the whole program through std::terminate.
    done.store(true, std::memory_order_release);
    audio.join();
    // One frame for each of the 20 rounds, including those that began with a new watch.
    ASSERT_EQ(sent.size(), 20u);
    // Only the sizes are checked, as the levels depend on how many blocks fell between two frames.
    EXPECT_EQ(sent.back()["values"]["meter:input"].size(), 4u);
    EXPECT_EQ(sent.back()["values"]["tuner:track-1:muted"].size(), 2u);
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "AudioThreadGuard.h"
#include "BridgeStage.h"
#include "kv/base/AudioBuffer.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;

/// A rig of one gain module, so that every load compiles and swaps a real graph.
json gainRig(double gain) {
    return json{
        {"nodes",
         json::array({json{{"id", "g"}, {"module", "core.utility.gain"}, {"params", {{"gain", gain}}}}})},
        {"connections",
         json::array({json{{"from", "input"}, {"to", "g"}}, json{{"from", "g"}, {"to", "output"}}})}};
}

// The requests and the pump share no lock with the audio thread and never make it wait
// or allocate: blocks keep coming, under the allocation guard, while the main thread
// edits, loads presets, saves, steps a setlist and ticks.
TEST(RequestsWhileAudioRuns, AudioThreadKeepsProcessing) {
    BridgeStage stage;
    kv::test::writeFile(stage.user / "presets/G1.kvpreset",
                        kv::test::bridge::rigPreset("G1", gainRig(-6.0)).dump());
    kv::test::writeFile(stage.user / "presets/G2.kvpreset",
                        kv::test::bridge::rigPreset("G2", gainRig(3.0)).dump());
    stage.engine->prepare(48000.0, 64, 2, 2);
    stage.engine->update();

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> blocks{0};
    std::thread audio([&] {
        kv::AudioBuffer in(2, 64);
        for (std::uint64_t c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < 64; ++i) in.channel(c)[i] = 0.1f;
        kv::AudioBuffer out(2, 64);
        kv::test::AudioThreadScope scope("the engine's block while the page's requests run");
        while (!done.load(std::memory_order_acquire)) {
            stage.engine->process(std::as_const(in).block(), out.block(), {}, nullptr);
            blocks.fetch_add(1, std::memory_order_release);
        }
    });

    for (int round = 0; round < 20; ++round) {
        std::string const preset = round % 2 == 0 ? "presets/G1.kvpreset" : "presets/G2.kvpreset";
        EXPECT_EQ(stage.error("preset.open", json{{"path", preset}}), "");
        json const op =
            json{{"op", "set"}, {"path", "/tracks/0/name"}, {"value", "Take " + std::to_string(round)}};
        EXPECT_EQ(
            stage.error("session.dispatch", json{{"kind", "commit"}, {"operations", json::array({op})}}), "");
        EXPECT_EQ(stage.error("session.dispatch", json{{"kind", "undo"}}), "");
        EXPECT_EQ(stage.error("setlist.open", json{{"path", BridgeStage::three}, {"step", round % 3}}), "");
        EXPECT_EQ(stage.error("setlist.step", json{{"to", "next"}}), "");
        if (round % 5 == 0) {
            EXPECT_EQ(stage.error("preset.save", json{{"kind", "session"}, {"meta", {{"name", "Live"}}}}),
                      "");
        }
        (void)stage.value("session.snapshot");
        std::uint64_t const seen = blocks.load(std::memory_order_acquire);
        stage.engine->update();
        stage.endpoint->update();
        // The audio thread moves on while the main thread works.
        while (blocks.load(std::memory_order_acquire) < seen + 2) std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    audio.join();
    stage.engine->workerPool().waitIdle();
    EXPECT_GT(blocks.load(), 40u);
}

}  // namespace

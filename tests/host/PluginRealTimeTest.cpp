/*
 * Runs the calls a host's audio thread makes on a PluginCore inside an AudioThreadScope, and
 * checks that the output stays finite. One test does so on a single thread over several channel
 * layouts. The other gives the audio calls their own thread while the test's thread loads presets,
 * saves and restores state and ticks. There the block counter paces the test's thread, and the
 * results come back through atomics read after the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "AudioThreadGuard.h"
#include "Measures.h"
#include "Signals.h"
#include "kv/base/Json.h"
#include "kv/host/PluginCore.h"

namespace {

using kv::json;
using kv::host::PluginCore;
using kv::host::PluginKind;

/// Input and output channels for blocks of up to `frames`, the inputs holding a tone.
struct HostBuffers {
    // The pointer lists refer to the samples owned by `in` and `out`, so a copy of this struct
    // would still point into the original. With zero inputs `inPointers` is empty, while the
    // output has two channels in every case.
    HostBuffers(std::size_t inputs, std::size_t frames)
        : in(kv::test::onChannels(kv::test::sine(440.0, kv::test::rate, frames, 0.25), inputs)),
          out(2, std::vector<float>(frames)) {
        for (auto const& channel : in) inPointers.push_back(channel.data());
        for (auto& channel : out) outPointers.push_back(channel.data());
    }
    kv::test::Channels in, out;
    std::vector<float const*> inPointers;
    std::vector<float*> outPointers;
};

// Wires input to one gain node to output. The node's id is also the preset's name, so a session
// shows by that id which preset it holds.
json gainRigPreset(std::string const& node, double gainDb) {
    json const rig = {
        {"nodes",
         json::array({{{"id", node}, {"module", "core.utility.gain"}, {"params", {{"gain", gainDb}}}}})},
        {"connections",
         json::array({{{"from", "input"}, {"to", node}}, {{"from", node}, {"to", "output"}}})}};
    return {{"format", 1}, {"kind", "rig"}, {"meta", {{"name", node}}}, {"rig", rig}};
}

TEST(PluginRealTime, TheAudioCallsNeitherAllocateNorFree) {
    // `delivered` is the number of input channels handed to process, which need not be main plus
    // aux: the third case prepares 2 + 2 = 4 channels and delivers 3.
    struct Case {
        char const* what;
        std::size_t main, aux, delivered;
    } const cases[] = {
        {"mono main and aux, remapped", 1, 1, 2},          {"stereo main and aux, remapped", 2, 2, 4},
        {"fewer channels than the layout wants", 2, 2, 3}, {"the app's stereo input", 2, 0, 2},
        {"the plug-in without inputs", 0, 0, 0},
    };
    PluginCore core(PluginKind::effect, "Standalone", "");
    ASSERT_FALSE(core.engine.loadPreset(gainRigPreset("g", -6.0), 0, nullptr, ""));
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        // Preparing, ticking and building the buffers stay outside the scope below, since
        // HostBuffers itself allocates.
        core.prepare(48000.0, 128, test.main, test.aux, 2);
        core.tick();
        HostBuffers buffers(test.delivered, 128);
        for (int block = 0; block < 20; ++block) {
            kv::test::AudioThreadScope audio("PluginCore audio calls");
            core.writeParameter(1, 0.5f);
            // 76 is one past the last slot, so the ignored write is run under the guard too.
            core.writeParameter(76, 0.5f);
            float value = 0.0f;
            (void)core.takeOutgoing(1, value);
            (void)core.parameterValue(1);
            // Even blocks have the full 128 frames and odd ones 37, so the block size changes from
            // call to call.
            core.process(buffers.inPointers, buffers.outPointers, block % 2 == 0 ? 128 : 37, {}, nullptr);
        }
        // This sees what the last blocks left in the buffers, not each block in turn.
        EXPECT_TRUE(kv::test::allFinite(buffers.out)) << kv::test::firstNonFinite(buffers.out);
    }
}

TEST(PluginRealTime, AudioKeepsRunningWhileTheMainThreadLoadsAndSaves) {
    PluginCore core(PluginKind::effect, "Standalone", "");
    core.prepare(48000.0, 64, 2, 0, 2);
    core.tick();

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> violations{0};
    std::atomic<std::uint64_t> nonFinite{0};
    // The buffers are built before the scope opens, so their allocation is not counted as a
    // violation.
    std::thread audio([&] {
        HostBuffers buffers(2, 64);
        kv::test::AudioThreadScope scope("PluginCore::process beside main-thread work");
        while (!stop.load(std::memory_order_acquire)) {
            core.writeParameter(0, 0.5f);
            float value = 0.0f;
            for (std::size_t i = 0; i < PluginCore::slotCount; ++i) (void)core.takeOutgoing(i, value);
            core.process(buffers.inPointers, buffers.outPointers, 64, {}, nullptr);
            // Checked within the loop, because the next block overwrites these samples.
            for (float sample : buffers.out[0])
                if (!std::isfinite(sample)) nonFinite.fetch_add(1, std::memory_order_relaxed);
            // Counted only once process has returned; the release pairs with the acquire in
            // waitForBlocks.
            blocks.fetch_add(1, std::memory_order_release);
            std::this_thread::yield();
        }
        // The count is read while the scope is still alive. Relaxed order is enough, as the main
        // thread reads it after the join.
        violations.store(scope.violations(), std::memory_order_relaxed);
    });

    // Counts from the moment of the call: at 10 blocks, a wait for 3 ends at 13. The first of them
    // may have begun earlier, but the later ones run wholly after the call.
    auto waitForBlocks = [&](std::uint64_t count) {
        std::uint64_t const target = blocks.load(std::memory_order_acquire) + count;
        while (blocks.load(std::memory_order_acquire) < target) std::this_thread::yield();
    };
    std::vector<std::uint8_t> saved;
    for (int round = 0; round < 6; ++round) {
        std::string const node = "g" + std::to_string(round);
        ASSERT_FALSE(core.engine.loadPreset(gainRigPreset(node, -3.0 * round), 0, nullptr, ""));
        core.tick();
        waitForBlocks(3);
        saved = core.saveState();
        core.writeParameter(1, 0.1f * static_cast<float>(round));
        core.tick();
        // Rounds 1, 3 and 5 load back the state saved in the same round. It holds the same node,
        // so the last round still ends with "g5".
        if (round % 2 == 1) {
            EXPECT_TRUE(core.loadState(saved));
        }
        core.tick();
        waitForBlocks(3);
    }
    stop.store(true, std::memory_order_release);
    audio.join();
    core.tick();

    EXPECT_EQ(violations.load(), 0u);
    EXPECT_EQ(nonFinite.load(), 0u);
    json const& nodes = core.engine.session().root()["tracks"][0]["rig"]["nodes"];
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]["id"], "g5");
}

}  // namespace

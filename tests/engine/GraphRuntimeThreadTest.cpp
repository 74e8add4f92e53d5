#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "AudioThreadGuard.h"
#include "GraphTestModules.h"
#include "kv/engine/GraphCompiler.h"
#include "kv/engine/GraphRuntime.h"

using namespace kv::test::graph;
using kv::AudioBuffer;
using kv::json;

namespace {

/// The rig of edit i: mostly the same node edited (swap through a fade), now and then
/// fresh ids (crossfade), or a ringing node whose tail runs on while later edits wait.
kv::Rig edit(int i) {
    json gain = {{"gain", 1 + i % 4}};
    std::string const number = std::to_string(i);
    if (i % 5 == 0)
        return chain({{std::string("r").append(number), "test.ring", {{"decay", 0.99}, {"tail", 0.05}}}});
    if (i % 3 == 0) return chain({{std::string("fresh").append(number), "test.gain", gain}});
    return chain({{"g", "test.gain", gain}, {"l", i % 2 == 0 ? "test.latency" : "test.latency.short"}});
}

// The control thread submits and collects graphs while the audio thread plays them.
// Run under the sanitizers, this shows that the hand-over is race-free; the allocation
// guard on the audio thread shows that it never allocates or frees; the instance count
// shows that every graph and instance is freed in the end.
TEST(GraphRuntimeThreads, ControlSubmitsWhileAudioPlays) {
    std::int64_t const liveBefore = Lifetimes::live.load();
    std::int64_t const freedBefore = Lifetimes::freedOnAudioThread.load();
    kv::ModuleRegistry const modules = registry();
    constexpr int edits = 300;
    {
        kv::GraphRuntime runtime;
        runtime.prepare({48000.0, 64, 2, 2});
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> blocks{0};
        std::atomic<std::uint64_t> badSamples{0};

        std::thread audio([&] {
            AudioBuffer in(2, 64);
            AudioBuffer out(2, 64);
            for (std::uint64_t c = 0; c < 2; ++c) std::fill_n(in.channel(c), 64, 0.5f);
            kv::test::AudioThreadScope scope("GraphRuntime::process on its own thread");
            while (!done.load(std::memory_order_acquire)) {
                runtime.process(in.block(), out.block(), {}, kv::Transport{});
                for (std::uint64_t c = 0; c < 2; ++c)
                    for (std::uint64_t i = 0; i < 64; ++i) {
                        float const sample = out.channel(c)[i];
                        // Gain at most 4 on 0.5, plus a ringing tail of 0.5 / (1 - 0.99).
                        if (!std::isfinite(sample) || std::abs(sample) > 60.0f) badSamples.fetch_add(1);
                    }
                blocks.fetch_add(1, std::memory_order_release);
            }
        });

        std::size_t mostOwned = 0;
        for (int i = 0; i < edits; ++i) {
            kv::CompileResult result =
                kv::compileGraph(edit(i), modules, runtime.processSpec(), runtime.newestGraph());
            ASSERT_TRUE(result.graph);
            EXPECT_TRUE(runtime.submit(std::move(result.graph)));
            // Let the audio thread play a few blocks (0 to 6), so that edits land in every
            // phase of a change: steady, fading, swapping and ringing out.
            std::uint64_t const until =
                blocks.load(std::memory_order_acquire) + static_cast<std::uint64_t>(i % 7);
            while (blocks.load(std::memory_order_acquire) < until) {
                runtime.collect();
                std::this_thread::yield();
            }
            runtime.collect();
            mostOwned = std::max(mostOwned, runtime.graphCount());
        }
        // Let the last change finish before the audio thread stops.
        std::uint64_t const until = blocks.load() + 200;
        while (blocks.load(std::memory_order_acquire) < until) {
            runtime.collect();
            std::this_thread::yield();
        }
        done.store(true, std::memory_order_release);
        audio.join();
        runtime.collect();

        EXPECT_EQ(badSamples.load(), 0u);
        // Retired graphs come back and are freed: at most the heard, the outgoing or
        // swapped-to, the waiting and the pending graph, plus one on its way back.
        EXPECT_LE(mostOwned, 5u);
        EXPECT_EQ(runtime.graphCount(), 1u);
        EXPECT_FALSE(runtime.isChanging());
    }
    EXPECT_EQ(Lifetimes::live.load(), liveBefore);
    EXPECT_EQ(Lifetimes::freedOnAudioThread.load(), freedBefore);
}

}  // namespace

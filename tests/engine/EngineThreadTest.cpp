#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "AudioThreadGuard.h"
#include "GraphTestModules.h"
#include "kv/document/Operation.h"
#include "kv/document/Transaction.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

using namespace kv::test::graph;
using kv::json;
using kv::Operation;

namespace {

json loudTrack() {
    json track = kv::session::makeTrack("x", "x");
    track["rig"] = json::parse(R"({"nodes":[{"id":"g","module":"test.gain","params":{"gain":5}}],
        "connections":[{"from":"input","to":"g"},{"from":"g","to":"output"}]})");
    return track;
}

// While the audio thread plays a track's slot, the main thread removes the track and
// ticks as fast as it can. Whenever a tick frees the slot, every block that starts
// afterwards must be silent: a slot freed before its fade-out was taken and had ended
// would go on playing the old rig into whatever track takes the slot next.
TEST(EngineThreads, RemovedTrackIsFreedOnlyAfterItsFadeOut) {
    kv::EngineOptions options;
    options.maxTracks = 2;
    kv::Engine engine(registry(), options);
    engine.prepare(48000.0, 64, 2, 2);
    auto commit = [&engine](Operation operation) {
        kv::Intent intent;
        intent.transaction = kv::Transaction{"edit", {std::move(operation)}};
        return engine.dispatch(intent);
    };
    kv::Engine::Track& slot = *engine.trackSlots()[1];

    std::atomic<bool> done{false};
    std::atomic<bool> freed{false};
    std::atomic<std::uint64_t> loudAfterFree{0};
    std::atomic<std::uint64_t> blocks{0};
    std::thread audio([&] {
        kv::AudioBuffer in = signal(64, [](std::uint64_t, std::uint64_t) { return 1.0f; });
        kv::AudioBuffer out(2, 64);
        kv::test::AudioThreadScope scope("an engine track's runtime on its own thread");
        while (!done.load(std::memory_order_acquire)) {
            bool const mustBeSilent = freed.load(std::memory_order_acquire);
            slot.runtime.process(in.block(), out.block(), {}, kv::Transport{});
            if (mustBeSilent)
                for (std::uint64_t i = 0; i < 64; ++i)
                    if (out.channel(0)[i] != 0.0f) loudAfterFree.fetch_add(1);
            blocks.fetch_add(1, std::memory_order_release);
        }
    });

    for (int round = 0; round < 25; ++round) {
        // Stop checking, and let any block that still checks end, before a new track may
        // take the slot.
        freed.store(false, std::memory_order_release);
        std::uint64_t const checked = blocks.load(std::memory_order_acquire) + 2;
        while (blocks.load(std::memory_order_acquire) < checked) std::this_thread::yield();
        ASSERT_FALSE(commit(Operation::insert("/tracks/-", loudTrack())));
        ASSERT_EQ(slot.id, "x");
        // Let the track play steadily.
        auto playsSteadily = [&slot] {
            kv::CompiledGraph const* newest = slot.runtime.newestGraph();
            return newest != nullptr && !newest->steps.empty() && !slot.runtime.hasWaitingGraph() &&
                   slot.runtime.isSettledOn(newest);
        };
        while (!playsSteadily()) {
            engine.update();
            std::this_thread::yield();
        }
        ASSERT_FALSE(commit(Operation::remove("/tracks/1")));
        while (slot.leaving) {
            engine.update();
            std::this_thread::yield();
        }
        freed.store(true, std::memory_order_release);
        std::uint64_t const until = blocks.load() + 3;
        while (blocks.load(std::memory_order_acquire) < until) std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    audio.join();
    EXPECT_EQ(loudAfterFree.load(), 0u);
}

}  // namespace

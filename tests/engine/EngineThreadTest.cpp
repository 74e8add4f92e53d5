#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "AudioThreadGuard.h"
#include "GraphTestModules.h"
#include "TempFolder.h"
#include "kv/assets/Wav.h"
#include "kv/document/Operation.h"
#include "kv/document/Transaction.h"
#include "kv/engine/Engine.h"
#include "kv/registry/ModuleRegistry.h"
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

// A cabinet added while the audio thread plays: its instance is built and prepared on
// the main thread, its impulse response arrives through the asset hand-off, and the
// audio thread must then play it (a debug build checks each ring's one reader).
TEST(EngineThreads, ACabinetAddedWhileAudioPlaysIsHeardWithItsImpulseResponse) {
    kv::test::TempFolder library;
    {
        kv::AudioBuffer impulse(1, 64);
        impulse.channel(0)[0] = 0.5f;
        impulse.channel(0)[1] = 0.5f;
        std::string error;
        ASSERT_TRUE(kv::writeWav(library.path() / "half.wav", impulse.block(), 48000.0,
                                 kv::WavEncoding::Float32, error))
            << error;
    }
    kv::EngineOptions options;
    options.maxTracks = 1;
    options.locations.userLibrary = library.path();
    kv::Engine engine(kv::ModuleRegistry::withBuiltIns(), options);
    json session = kv::session::makeDefault();
    session["master"]["limiter"] = false;  // the cabinet's level is what is measured
    json track = kv::session::makeTrack("t", "t");
    track["rig"] = json::parse(R"({"nodes":[],"connections":[{"from":"input","to":"output"}]})");
    session["tracks"] = json::array({track});
    ASSERT_FALSE(engine.load(session));
    engine.prepare(48000.0, 64, 2, 2);
    engine.startFresh();

    std::atomic<bool> done{false};
    std::atomic<float> last{0.0f};
    auto play = [&] {
        kv::AudioBuffer in = signal(64, [](std::uint64_t, std::uint64_t) { return 1.0f; });
        kv::AudioBuffer out(2, 64);
        kv::test::AudioThreadScope scope("an engine playing on its own thread");
        while (!done.load(std::memory_order_acquire)) {
            engine.process(in.block(), out.block(), {}, nullptr);
            last.store(out.channel(0)[63], std::memory_order_release);
        }
    };
    auto heardTheCabinet = [&] {
        // Two equal taps scaled to unit energy turn a steady 1.0 into sqrt(2); a cabinet
        // without its response passes the 1.0 through.
        for (int tick = 0; tick < 4000; ++tick) {
            engine.update();
            if (std::abs(last.load(std::memory_order_acquire) - std::sqrt(2.0f)) < 0.05f) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    std::thread audio(play);

    kv::Intent intent;
    intent.transaction = kv::Transaction{
        "add cabinet",
        {Operation::set("/tracks/0/rig", json::parse(R"({
            "nodes":[{"id":"cab","module":"core.cab.cabinet","assets":{"a":"half.wav"}}],
            "connections":[{"from":"input","to":"cab"},{"from":"cab","to":"output"}]})"))}};
    ASSERT_FALSE(engine.dispatch(intent));
    bool const heard = heardTheCabinet();
    done.store(true, std::memory_order_release);
    audio.join();
    EXPECT_TRUE(heard) << "the cabinet played " << last.load() << " for 1.0";

    // The sound card restarts: the engine starts afresh on the main thread, and another
    // audio thread takes over every hand-off.
    engine.startFresh();
    last.store(0.0f);
    done.store(false);
    std::thread restarted(play);
    bool const heardAgain = heardTheCabinet();
    done.store(true, std::memory_order_release);
    restarted.join();
    EXPECT_TRUE(heardAgain) << "after the restart the cabinet played " << last.load();
}

// A sound card reopened after its server came back plays on a new thread: after the
// engine is prepared again, that thread takes the host-parameter and MIDI maps (debug
// builds check that each ring has one consumer thread at a time).
TEST(EngineThreads, AReopenedSoundCardsNewThreadTakesTheControlMaps) {
    kv::Engine engine(registry(), kv::EngineOptions{});
    ASSERT_FALSE(engine.load(kv::session::makeDefault()));
    auto playOnItsOwnThread = [&engine] {
        std::thread audio([&engine] {
            kv::AudioBuffer in(2, 64), out(2, 64);
            for (int block = 0; block < 4; ++block) engine.process(in.block(), out.block(), {}, nullptr);
        });
        audio.join();
    };
    engine.prepare(48000.0, 64, 2, 2);
    engine.update();
    playOnItsOwnThread();
    engine.hostParameters().write(0, 0.25f);
    engine.update();
    engine.prepare(48000.0, 64, 2, 2);
    engine.update();
    playOnItsOwnThread();
    engine.update();
    EXPECT_NEAR(engine.hostParameters().value(0), 0.25f, 1e-6f);
}

}  // namespace

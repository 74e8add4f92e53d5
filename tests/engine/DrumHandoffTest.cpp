#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "AudioThreadGuard.h"
#include "GraphTestModules.h"
#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/document/Operation.h"
#include "kv/document/Transaction.h"
#include "kv/drums/DrumPattern.h"
#include "kv/engine/Engine.h"

using kv::AudioBuffer;
using kv::Engine;
using kv::json;
using kv::Operation;
using kv::drums::DrumPattern;

namespace {

/// An engine whose user library holds groove files, prepared, with a block to play.
struct DrumHandoffTest : testing::Test {
    kv::test::TempFolder library;
    std::unique_ptr<Engine> engine;
    AudioBuffer in{2, 64};
    AudioBuffer out{2, 64};
    std::promise<void> gate;  ///< holds the engine's one worker while it is not set

    void SetUp() override {
        kv::EngineOptions options;
        options.locations.userLibrary = library.path();
        engine = std::make_unique<Engine>(kv::test::graph::registry(), options);
        engine->prepare(48000.0, 64, 2, 2);
        for (char const* name : {"A", "B"}) writeGroove(name);
    }
    void TearDown() override {
        openGate();
        engine.reset();
    }

    void writeGroove(std::string const& name) {
        json const groove = {{"format", "korvel-drums"},
                             {"version", 1},
                             {"name", name},
                             {"steps", 16},
                             {"bars", json::array({{{"kick", "X...|....|X...|...."}}})}};
        std::ofstream(library / (name + ".kvdrums")) << groove.dump();
    }
    void choose(std::string const& path, double volume = -12.0) {
        json const drums = {{"on", true}, {"pattern", path}, {"volume", volume}};
        ASSERT_FALSE(engine->dispatch(kv::Intent{
            .kind = kv::Intent::Kind::commit,
            .transaction = kv::Transaction{"drums", {Operation::set("/transport/drums", drums)}}}));
    }
    /// Ticks until the wanted pattern's load has settled and been offered.
    void settle() {
        engine->update();
        engine->workerPool().waitIdle();
        engine->update();
    }
    /// Keeps the worker busy, so loads wait until openGate.
    void closeGate() {
        engine->workerPool().post([opened = gate.get_future().share()] { opened.wait(); });
    }
    void openGate() {
        try {
            gate.set_value();
        } catch (std::future_error const&) {  // already open
        }
    }
    /// One block on the audio side, under the allocation guard.
    void block() {
        kv::test::AudioThreadScope audio("Engine::process with a drum pattern hand-off");
        engine->process(std::as_const(in).block(), out.block(), {}, nullptr);
    }
    std::string playing() const {
        DrumPattern const* pattern = engine->drumPatternPlaying();
        return pattern != nullptr ? pattern->name : "(none)";
    }
    Engine::DrumHandoff const& handoff() const { return engine->drumPatterns(); }
};

TEST_F(DrumHandoffTest, ALoadedPatternReachesTheAudioSideWithoutAllocation) {
    block();
    EXPECT_EQ(playing(), "(none)") << "nothing is wanted at the start";
    EXPECT_EQ(handoff().ownedCount(), 0u);

    choose("A.kvdrums");
    settle();
    EXPECT_EQ(playing(), "(none)") << "offered, but the audio side has not picked it up";
    block();
    ASSERT_EQ(playing(), "A");
    EXPECT_EQ(engine->drumPatternPlaying()->bars.size(), 1u);
    EXPECT_FLOAT_EQ(engine->drumPatternPlaying()->bars[0][0][0], 1.0f) << "the kick on the first step";
    EXPECT_EQ(handoff().ownedCount(), 1u);
}

/// Writes down the groove the drum player is handed.
struct DrumsWatcher : kv::PracticeSources {
    DrumPattern const* handed = nullptr;
    bool on = false;
    void prepare(double, std::uint64_t) override {}
    void collect() override {}
    void restart() override {}
    void setTrainer(kv::SpeedTrainerSettings const&) override {}
    void addDrums(kv::AudioBlock, kv::Transport const&, DrumPattern const* pattern, kv::DrumSettings const&,
                  bool drumsOn) noexcept override {
        handed = pattern;
        on = drumsOn;
    }
};

TEST_F(DrumHandoffTest, TheDrumPlayerGetsThePatternPickedUpInTheSameBlock) {
    auto const watcher = std::make_shared<DrumsWatcher>();
    kv::EngineOptions options;
    options.locations.userLibrary = library.path();
    options.practice = watcher;
    engine = std::make_unique<Engine>(kv::test::graph::registry(), options);
    engine->prepare(48000.0, 64, 2, 2);
    choose("A.kvdrums");
    settle();
    block();
    ASSERT_NE(watcher->handed, nullptr);
    EXPECT_EQ(watcher->handed->name, "A");
    EXPECT_TRUE(watcher->on);
}

TEST_F(DrumHandoffTest, OnlyThePathChosenLastIsOfferedWhenTheFirstLoadHadNotSettled) {
    closeGate();
    choose("A.kvdrums");
    engine->update();  // A's load waits behind the gate
    choose("B.kvdrums");
    engine->update();
    EXPECT_EQ(handoff().ownedCount(), 0u) << "nothing is offered while loading";
    openGate();
    settle();
    EXPECT_EQ(handoff().ownedCount(), 1u) << "A was never offered";
    block();
    EXPECT_EQ(playing(), "B");
    EXPECT_EQ(handoff().previous(0), nullptr);
}

TEST_F(DrumHandoffTest, ChoosingThePlayingPathAgainOffersNothing) {
    choose("A.kvdrums");
    settle();
    block();
    DrumPattern const* const first = engine->drumPatternPlaying();
    ASSERT_NE(first, nullptr);

    choose("A.kvdrums", -6.0);  // the transport section changes, the path does not
    settle();
    EXPECT_EQ(handoff().ownedCount(), 1u);
    block();
    EXPECT_EQ(engine->drumPatternPlaying(), first);
    EXPECT_EQ(handoff().previous(0), nullptr) << "no new entry reached the audio side";
}

// The pattern that stops being current is still held as the previous one (the player
// may be reading it) until a further pattern arrives, and only then goes back.
TEST_F(DrumHandoffTest, EmptyingThePathSilencesThePatternAndFreesTheOldOneLater) {
    choose("A.kvdrums");
    settle();
    block();
    DrumPattern const* const a = engine->drumPatternPlaying();

    choose("");
    engine->update();
    engine->update();  // none is offered once, not on every tick
    block();
    EXPECT_EQ(playing(), "(none)");
    EXPECT_EQ(handoff().previous(0), a);
    engine->update();
    EXPECT_EQ(handoff().ownedCount(), 1u) << "A stays alive while the audio side holds it";

    choose("B.kvdrums");
    settle();
    EXPECT_EQ(handoff().ownedCount(), 2u);
    block();
    EXPECT_EQ(playing(), "B");
    EXPECT_EQ(handoff().ownedCount(), 2u) << "given back, but freed only by the main thread";
    engine->update();
    EXPECT_EQ(handoff().ownedCount(), 1u) << "the next tick's collect freed A";
}

TEST_F(DrumHandoffTest, AGrooveThatCannotBeLoadedSilencesThePattern) {
    choose("A.kvdrums");
    settle();
    block();
    std::ofstream(library / "broken.kvdrums") << "{ not json";
    for (char const* path : {"missing.kvdrums", "broken.kvdrums"}) {
        SCOPED_TRACE(path);
        choose("A.kvdrums");
        settle();
        block();
        ASSERT_EQ(playing(), "A");
        choose(path);
        settle();
        block();
        EXPECT_EQ(playing(), "(none)");
    }
}

// The audio thread picks patterns up while the main thread keeps choosing others and
// freeing what came back: the audio side must only ever see a whole, live pattern (the
// sanitiser build turns a freed one into a failure).
TEST_F(DrumHandoffTest, TheAudioThreadNeverSeesAFreedPattern) {
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> wrong{0};
    std::thread audio([&] {
        kv::test::AudioThreadScope scope("Engine::process on its own thread");
        while (!done.load(std::memory_order_acquire)) {
            engine->process(std::as_const(in).block(), out.block(), {}, nullptr);
            if (DrumPattern const* pattern = engine->drumPatternPlaying())
                if ((pattern->name != "A" && pattern->name != "B") || pattern->bars.size() != 1)
                    wrong.fetch_add(1);
            blocks.fetch_add(1, std::memory_order_release);
        }
    });
    char const* const paths[] = {"A.kvdrums", "B.kvdrums", "", "missing.kvdrums"};
    for (int round = 0; round < 200; ++round) {
        choose(paths[round % 4]);
        settle();
        std::uint64_t const seen = blocks.load(std::memory_order_acquire) + 2;
        while (blocks.load(std::memory_order_acquire) < seen) std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    audio.join();
    EXPECT_EQ(wrong.load(), 0u);
    engine->update();
    EXPECT_LE(engine->drumPatterns().ownedCount(), 2u) << "only what the audio side holds stays alive";
}

// The audio side may stop picking up (audio stopped); offers past the ring's 64 entries
// wait on the main thread. The hand-off keeps only the newest waiting offer of its slot
// (an older waiting one never reached the audio side and would be replaced at once), so
// a stopped audio thread does not keep every pattern chosen meanwhile alive.
TEST(DrumPatternHandoff, OffersBeyondTheRingWaitAndArriveInOrder) {
    Engine::DrumHandoff handoff;
    for (int i = 0; i < 70; ++i) {
        auto pattern = std::make_unique<DrumPattern>();
        pattern->name = std::to_string(i);
        handoff.offer(0, std::move(pattern));
    }
    EXPECT_EQ(handoff.pendingCount(), 1u);
    EXPECT_EQ(handoff.ownedCount(), 65u) << "64 in the ring and the newest waiting";

    std::vector<std::string> seen;
    auto pickUp = [&] {
        kv::test::AudioThreadScope audio("drum pattern pick-up");
        handoff.pickUp([&seen](std::uint64_t, DrumPattern* pattern) noexcept {
            if (seen.size() < seen.capacity()) seen.push_back(pattern->name);  // reserved: no growth
        });
    };
    seen.reserve(70);
    pickUp();
    ASSERT_EQ(seen.size(), 64u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::to_string(i));

    handoff.collect();  // frees 0..61, which came back, and moves the waiting one in
    EXPECT_EQ(handoff.pendingCount(), 0u);
    pickUp();
    ASSERT_EQ(seen.size(), 65u);
    EXPECT_EQ(seen.back(), "69");
    EXPECT_EQ(handoff.current(0)->name, "69");
    EXPECT_EQ(handoff.previous(0)->name, "63");
}

}  // namespace

// The app's audio side end to end: the real sound card on a private JACK server, an engine
// rig of one gain behind a thin core, and the test client as the guitar. Every callback
// runs under the allocation guard on the driver's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "AppAudioHarness.h"
#include "AudioThreadGuard.h"
#include "GuardedCard.h"
#include "JackServer.h"
#include "JackTestClient.h"
#include "kv/app/AppAudio.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

using kv::json;
using kv::app::AppAudio;

namespace {

constexpr float gainDb = -6.0f;

/// The plug-in core's audio face over an engine whose one track plays a gain.
class EngineCore final : public kv::app::AudioCore {
public:
    EngineCore() : engine(kv::ModuleRegistry::withBuiltIns(), kv::EngineOptions{}) {
        json session = kv::session::makeDefault();
        session["tracks"][0]["rig"] = {
            {"nodes", json::array({{{"id", "g"}, {"module", "core.utility.gain"}, {"params", {{"gain", gainDb}}}}})},
            {"connections", json::array({{{"from", "input"}, {"to", "g"}}, {{"from", "g"}, {"to", "output"}}})}};
        loadProblem = engine.load(session);
    }

    void prepare(double sampleRate, std::size_t maxFrames, std::size_t inputs, std::size_t,
                 std::size_t outputs) override {
        engine.prepare(sampleRate, maxFrames, inputs, outputs);
    }
    void process(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames,
                 std::span<kv::MidiEvent const> midi, kv::Transport const* transport) noexcept override {
        engine.process(kv::ConstAudioBlock{inputs.data(), inputs.size(), 0, frames},
                       kv::AudioBlock{outputs.data(), outputs.size(), 0, frames}, midi, transport);
        if (frames > 0) {
            left.store(outputs[0][frames - 1]);
            right.store(outputs[1][frames - 1]);
        }
    }
    float inputGuardDb() const override { return engine.inputGuard().correctionDb(); }

    mutable kv::Engine engine;  // its guard reader is not const
    std::optional<kv::Error> loadProblem;
    std::atomic<float> left{0.0f};
    std::atomic<float> right{0.0f};
};

/// Channel 1 plays 0.25, the rest nothing.
float steadySignal(std::size_t channel, std::uint64_t) noexcept { return channel == 1 ? 0.25f : 0.0f; }

/// Channel 2 plays 0.5 for a quarter second every half second, the rest nothing. (A steady
/// channel may be found too: its first callbacks after a reopen are silent while JACK
/// connects the ports, and it then rises from that silence.)
float pickedSignal(std::size_t channel, std::uint64_t frame) noexcept {
    return channel == 2 && (frame / 12000) % 2 == 1 ? 0.5f : 0.0f;
}

class AppAudioOnJack : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server.problem()) << *server.problem();
        ASSERT_FALSE(core.loadProblem) << core.loadProblem->message;
        store.values["audio"] = R"({"driver": "JACK", "input": "kvtest source", "output": "system",
                                    "inputChannels": [1]})";
        queue.beforePost = [this] { posts.fetch_add(1); };
        audio.emplace(core, card, store, queue.poster(), files, log);
    }
    void TearDown() override {
        audio.reset();
        source.reset();
    }

    /// Runs the main thread (the engine's update, and the tick when asked) until the
    /// condition holds; false after 10 s.
    template <typename Condition>
    bool eventually(Condition condition, bool ticking) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            core.engine.update();
            if (ticking) audio->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    bool playsTheGainedSignal() {
        float const expected = 0.25f * std::pow(10.0f, gainDb / 20.0f);
        return std::fabs(core.left.load() - expected) < 1e-4f && std::fabs(core.right.load() - expected) < 1e-4f;
    }

    bool startSource(kv::test::JackTestClient::Signal signal) {
        source.reset();
        source.emplace("kvtest source", 4, signal);
        return source->active();
    }

    kv::test::JackServer server;
    std::optional<kv::test::JackTestClient> source;
    EngineCore core;
    kv::test::GuardedCard card;
    kv::test::MemoryStore store;
    kv::test::MemoryCalibrationFiles files;
    kv::test::KeptLog log;
    kv::test::MainQueue queue;
    std::atomic<int> posts{0};
    std::optional<AppAudio> audio;
};

}  // namespace

TEST_F(AppAudioOnJack, TheClientsSignalComesBackThroughTheRigAndAfterAServerRestart) {
    ASSERT_TRUE(startSource(&steadySignal));
    audio->start(true);
    ASSERT_EQ(audio->error(), "");
    ASSERT_TRUE(card.current());
    EXPECT_EQ(card.current()->input, "kvtest source");
    ASSERT_TRUE(eventually([&] { return playsTheGainedSignal(); }, false));

    server.kill();
    ASSERT_TRUE(eventually([&] { return posts.load() > 0; }, false));
    EXPECT_TRUE(audio->inputMuted());
    source.reset();  // closed while its server is gone, which libjack survives
    ASSERT_TRUE(server.restart()) << *server.problem();
    ASSERT_TRUE(startSource(&steadySignal));
    core.left.store(0.0f);
    core.right.store(0.0f);
    // The devices are listed again, so only the reported loss tells the check to reopen.
    EXPECT_EQ(queue.runAll(), 1);
    EXPECT_EQ(audio->error(), "");
    EXPECT_FALSE(audio->inputMuted());
    ASSERT_TRUE(eventually([&] { return playsTheGainedSignal(); }, false));
    EXPECT_EQ(card.violations.load(), 0u);
}

TEST_F(AppAudioOnJack, TheInputStepFindsTheChannelTheClientPlaysOn) {
    ASSERT_TRUE(startSource(&pickedSignal));
    audio->start(true);
    ASSERT_EQ(audio->error(), "");
    json const reply = audio->calibration("calibration.start", {{"step", "input"}, {"input", "kvtest source"}});
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["value"]["input"]["channels"].size(), 4u);
    ASSERT_TRUE(eventually([&] { return audio->calibrator().step() == kv::audio::Step::none; }, true));
    json const state = audio->calibrationState();
    EXPECT_EQ(state["input"]["found"], 2) << state;
    ASSERT_TRUE(audio->settings());
    EXPECT_EQ(audio->settings()->input, "kvtest source");
    EXPECT_EQ(audio->settings()->inputChannels, std::vector<int>{2});
    EXPECT_EQ(card.current()->inputCount, 1);
    EXPECT_GT(card.calls.load(), 0);
    EXPECT_EQ(card.violations.load(), 0u);
}

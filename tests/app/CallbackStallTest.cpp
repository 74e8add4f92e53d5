// The audio callback never waits for the sound server's graph: while the app's audio side
// plays the plug-in core through the real sound card on a private JACK server, a client
// comes and goes 100 times with an audio and a MIDI port (which the app's MIDI side opens
// while it is there), its port is connected to the app's input and taken off again, every
// tenth time the app's own output is disconnected and connected again, and the metronome
// starts halfway.
// Each callback's start is taken on JACK's process thread; none may come later than two
// periods after the one before it should have. The period is long (85 ms), so that a
// loaded machine's scheduling stays well inside that bound while a wait for the graph
// (a client's registration, a connection, a reorder) would not.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "AppAudioHarness.h"
#include "GuardedCard.h"
#include "JackServer.h"
#include "TempHome.h"
#include "kv/app/AppAudio.h"
#include "kv/app/AppLinks.h"
#include "kv/app/JackThread.h"
#include "kv/document/Intent.h"
#include "kv/host/PluginCore.h"

using kv::json;

namespace {

constexpr int periodFrames = 4096;
constexpr std::int64_t periodNs = std::int64_t{periodFrames} * 1'000'000'000 / 48000;
constexpr int rounds = 100;
constexpr char const* appInput = "Korvel:inport 0";
constexpr char const* appOutput = "Korvel:outport 0";

/// One visiting client: an audio and a MIDI output, both silent, its audio going into the
/// app while it is there.
class Visitor {
public:
    Visitor() {
        client = jack_client_open("kvtest visitor", JackNoStartServer, nullptr);
        if (client == nullptr) return;
        audio = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        midi = jack_port_register(client, "midi", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client, &Visitor::process, this);
        if (audio == nullptr || midi == nullptr || jack_activate(client) != 0) {
            jack_client_close(client);
            client = nullptr;
        }
    }
    ~Visitor() {
        if (client == nullptr) return;
        jack_deactivate(client);
        jack_client_close(client);
    }
    Visitor(Visitor const&) = delete;
    Visitor& operator=(Visitor const&) = delete;

    bool active() const { return client != nullptr; }
    bool connectToApp() { return jack_connect(client, jack_port_name(audio), appInput) == 0; }
    bool disconnectFromApp() { return jack_disconnect(client, jack_port_name(audio), appInput) == 0; }
    /// Takes the app's output off the server's playback and puts it back.
    bool reconnectAppOutput() {
        return jack_disconnect(client, appOutput, "system:playback_1") == 0 &&
               jack_connect(client, appOutput, "system:playback_1") == 0;
    }

private:
    // libjack's process thread; not noexcept (see kv::app::runUncancelled).
    static int process(jack_nframes_t frames, void* self) {
        kv::app::runUncancelled([&]() noexcept {
            auto& visitor = *static_cast<Visitor*>(self);
            auto* out = static_cast<float*>(jack_port_get_buffer(visitor.audio, frames));
            std::fill_n(out, frames, 0.0f);
            jack_midi_clear_buffer(jack_port_get_buffer(visitor.midi, frames));
        });
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* audio = nullptr;
    jack_port_t* midi = nullptr;
};

class CallbackStall : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server.problem()) << *server.problem();
        store.values["audio"] =
            R"({"driver": "JACK", "input": "system", "output": "system", "inputChannels": [0]})";
        audio.emplace(link, card, store, queue.poster(), files, log);
    }
    void TearDown() override { audio.reset(); }

    /// The app's main thread for a while: the core's tick, the audio side's tick (which
    /// looks at the devices and the MIDI sources once a second) and the posted jobs.
    void runMainThread(std::chrono::milliseconds span) {
        auto const until = std::chrono::steady_clock::now() + span;
        do {
            (void)core.tick();
            audio->tick();
            queue.runAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        } while (std::chrono::steady_clock::now() < until);
    }

    void startMetronome() {
        // As the page's Metronome switch does: the default session has no metronome section yet.
        kv::Transaction change{"metronome", {kv::Operation::set("/transport/metronome", json{{"on", true}})}};
        ASSERT_FALSE(core.engine.dispatch(kv::Intent{.kind = kv::Intent::Kind::commit, .transaction = change}));
    }

    kv::test::TempHome home;
    kv::test::JackServer server{periodFrames};
    kv::host::PluginCore core{kv::host::PluginKind::effect, "Standalone", (home.dataRoot() / "Takes").string()};
    kv::app::CoreAudioLink link{core};
    kv::test::GuardedCard card;
    kv::test::MemoryStore store;
    kv::test::MemoryCalibrationFiles files;
    kv::test::KeptLog log;
    kv::test::MainQueue queue;
    std::optional<kv::app::AppAudio> audio;
};

}  // namespace

TEST_F(CallbackStall, NoCallbackWaitsForClientsPortsOrTheMetronome) {
    audio->start(true);
    ASSERT_EQ(audio->error(), "");
    ASSERT_TRUE(card.current());
    ASSERT_EQ(card.current()->bufferSize, periodFrames);
    runMainThread(std::chrono::milliseconds(500));
    int const before = card.calls.load();
    ASSERT_GT(before, 0) << "the stream does not run";
    int metronomeAt = 0;

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        Visitor visitor;
        ASSERT_TRUE(visitor.active());
        EXPECT_TRUE(visitor.connectToApp());
        if (round % 10 == 0) {
            EXPECT_TRUE(visitor.reconnectAppOutput());
        }
        if (round == rounds / 2) {
            metronomeAt = card.calls.load();
            startMetronome();
        }
        runMainThread(std::chrono::milliseconds(round % 20 == 0 ? 1500 : 40));
        EXPECT_TRUE(visitor.disconnectFromApp());
    }
    runMainThread(std::chrono::milliseconds(300));
    EXPECT_TRUE(core.engine.metronome().on.load());
    audio.reset();  // the stream stops: its callback times are all written

    std::vector<std::int64_t> const starts = card.starts();
    ASSERT_GT(starts.size(), static_cast<std::size_t>(before) + 20) << "the stream stopped playing";
    std::int64_t worst = 0;
    std::size_t worstAt = 0;
    for (std::size_t n = 1; n < starts.size(); ++n) {
        std::int64_t const late = starts[n] - starts[n - 1] - periodNs;
        if (late > worst) {
            worst = late;
            worstAt = n;
        }
    }
    RecordProperty("worstLatenessMs", std::to_string(static_cast<double>(worst) / 1e6));
    EXPECT_LE(worst, 2 * periodNs) << "callback " << worstAt << " of " << starts.size() << " came "
                                   << static_cast<double>(worst) / 1e6 << " ms late (a period is "
                                   << static_cast<double>(periodNs) / 1e6 << " ms; the metronome started at callback "
                                   << metronomeAt << ")";
    EXPECT_EQ(card.violations.load(), 0u);
}

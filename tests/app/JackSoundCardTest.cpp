// The sound card on RtAudio and RtMidi against a private JACK server on the dummy driver
// (4 capture and 1 playback channel, 48000 Hz, 256-frame periods), started and stopped by
// each test.

#include <RtMidi.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioThreadGuard.h"
#include "JackServer.h"
#include "JackTestClient.h"
#include "kv/app/SoundCard.h"

using kv::app::DeviceRequest;
using kv::app::OpenDevice;

namespace {

/// Waits for a condition that the driver's threads make true; false after `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // The steady clock keeps the limit right even if the system time is set meanwhile.
    auto const until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once and a late success
    // still counts. A slow condition can stretch the wait beyond the limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Runs on JACK's process thread inside an audio-thread scope: records what arrives and
/// plays silence.
class JackListener final : public kv::app::AudioCallback {
public:
    void prepare(OpenDevice const& device) override { prepared = device; }
    // The results go out through atomics because the test thread reads them while the stream runs.
    // The call count is raised last: a test that has seen it rise also sees what that callback
    // stored.
    void process(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames) override {
        kv::test::AudioThreadScope audio("card callback");
        if (frames != 256) wrongFrames.fetch_add(1);
        // Keeps the last frame of the period for each of the two channels. With any other number
        // of inputs both values stay at 0.
        if (inputs.size() == 2 && frames > 0) {
            first.store(inputs[0][frames - 1]);
            second.store(inputs[1][frames - 1]);
        }
        inputCount.store(inputs.size());
        for (float* output : outputs)
            for (std::size_t i = 0; i < frames; ++i) output[i] = 0.0f;
        // Read while the scope is still alive, after the work it has to cover.
        violations.fetch_add(audio.violations());
        calls.fetch_add(1);
    }

    std::optional<OpenDevice> prepared;
    std::atomic<int> calls{0};
    std::atomic<int> wrongFrames{0};
    std::atomic<std::size_t> inputCount{0};
    std::atomic<float> first{0.0f};
    std::atomic<float> second{0.0f};
    std::atomic<std::uint64_t> violations{0};
};

// Gives each test its own server, card and listener. Members are destroyed in reverse order, so
// the listener and the loss counter go before the card, and the server goes last. The stream
// therefore has to be closed in TearDown, while everything its callbacks use still exists.
class JackCard : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body and leaves the card null, but TearDown still
        // runs.
        ASSERT_FALSE(server.problem()) << *server.problem();
        card = kv::app::systemSoundCard({kv::app::MidiApi::jack});
        card->onLost = [this] { losses.fetch_add(1); };
    }
    void TearDown() override {
        // Null when SetUp failed early or when a test has already let go of its card.
        if (card) card->close();
    }

    // Does a fresh scan at each call, so that a test can compare the lists before, during and
    // after a stream.
    std::optional<kv::audio::DriverDevices> jackDevices() {
        for (auto& driver : card->scan())
            if (driver.driver == "JACK") return driver;
        return std::nullopt;
    }

    kv::test::JackServer server;
    std::unique_ptr<kv::app::SoundCard> card;
    JackListener listener;
    std::atomic<int> losses{0};
};

bool lists(std::vector<std::string> const& names, std::string const& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

TEST_F(JackCard, ScanShowsTheServersSystemDeviceButNotOurOwnClient) {
    auto const jack = jackDevices();
    ASSERT_TRUE(jack);
    EXPECT_TRUE(lists(jack->inputs, "system"));
    EXPECT_TRUE(lists(jack->outputs, "system"));
    EXPECT_EQ(jack->defaultOutput, "system");

    // Asks for 64 frames and rate 0, yet 256 frames and 48000 Hz are expected below: under JACK
    // the server sets both, and each list of choices holds that one value.
    ASSERT_EQ(card->open({"JACK", "system", "system", 0, 64, {0}}, listener), std::nullopt);
    OpenDevice const opened = *card->current();
    // All four capture channels are named although only channel 0 was requested.
    EXPECT_EQ(opened.inputChannels.size(), 4u);
    EXPECT_EQ(opened.outputChannels, std::vector<std::string>{"Output 1"});
    EXPECT_EQ(opened.sampleRate, 48000.0);
    EXPECT_EQ(opened.bufferSize, 256);
    EXPECT_EQ(opened.bufferSizes, std::vector<int>{256});
    EXPECT_EQ(opened.sampleRates, std::vector<double>{48000.0});
    auto const whileOpen = jackDevices();
    ASSERT_TRUE(whileOpen);
    for (auto const& name : whileOpen->inputs) EXPECT_FALSE(name.starts_with("Korvel")) << name;
    EXPECT_EQ(whileOpen->outputs, std::vector<std::string>{"system"});
}

TEST_F(JackCard, ScanningWhileAStreamRunsOpensNoClientOfItsOwn) {
    // Every client that registers on the server, in order; a marker client last, so that
    // once it is seen every registration before it has been seen too.
    struct Registrations {
        // JACK calls the registration callback on a thread of its own, while the test thread reads
        // and clears the names.
        std::mutex mutex;
        std::vector<std::string> names;
    } seen;
    jack_client_t* observer = jack_client_open("kvtest observer", JackNoStartServer, nullptr);
    ASSERT_NE(observer, nullptr);
    // Has to be set before jack_activate, as JACK does not take new callbacks on an active client.
    jack_set_client_registration_callback(
        observer,
        [](char const* name, int registered, void* data) {
            auto& into = *static_cast<Registrations*>(data);
            std::lock_guard const lock(into.mutex);
            // The callback also reports clients that leave, with 0; those are not recorded.
            if (registered != 0) into.names.emplace_back(name);
        },
        &seen);
    ASSERT_EQ(jack_activate(observer), 0);
    ASSERT_EQ(card->open({"JACK", "system", "system", 0, 64, {0}}, listener), std::nullopt);
    ASSERT_TRUE(eventually([&] { return listener.calls.load() > 0; }));
    {
        std::lock_guard const lock(seen.mutex);
        // Drops the registration of the card's own stream, so that the list holds only what comes
        // after this point.
        seen.names.clear();
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(jackDevices());
    jack_client_t* marker = jack_client_open("kvtest marker", JackNoStartServer, nullptr);
    ASSERT_NE(marker, nullptr);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard const lock(seen.mutex);
        return lists(seen.names, "kvtest marker");
    }));
    {
        std::lock_guard const lock(seen.mutex);
        // An exact match: a client opened by one of the three scans would stand before the marker.
        EXPECT_EQ(seen.names, std::vector<std::string>{"kvtest marker"});
    }
    jack_client_close(marker);
    jack_client_close(observer);
    // Once the stream is closed a scan still lists the server's devices.
    card->close();
    auto const closed = jackDevices();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(lists(closed->outputs, "system"));
}

TEST_F(JackCard, ChannelsOneAndThreeOfTheTestClientArriveAtTheTwoPointers) {
    kv::test::JackTestClient source("kvtest source", 4);
    ASSERT_TRUE(source.active());
    // Channels count from 0, so {1, 3} picks the second and fourth of the source's four ports.
    // They must arrive packed, as inputs[0] and inputs[1], with no gaps for the channels left out.
    ASSERT_EQ(card->open({"JACK", "kvtest source", "system", 48000, 256, {1, 3}}, listener), std::nullopt);
    // Checked without waiting: prepare must have run by the time open returns.
    ASSERT_TRUE(listener.prepared);
    EXPECT_EQ(listener.prepared->inputCount, 2);
    EXPECT_EQ(card->current()->inputCount, 2);
    // The first periods may still be silent, so the wait is for a signal as well as for a number
    // of callbacks.
    ASSERT_TRUE(eventually([&] { return listener.calls > 20 && listener.first.load() != 0.0f; }));
    EXPECT_EQ(listener.inputCount, 2u);
    EXPECT_EQ(listener.first.load(), kv::test::JackTestClient::levels(1, 0));
    EXPECT_EQ(listener.second.load(), kv::test::JackTestClient::levels(3, 0));
    EXPECT_EQ(listener.wrongFrames, 0);
    EXPECT_EQ(listener.violations, 0u);
    EXPECT_GE(card->dropouts(), 0);
    card->close();
    // The value -1 stands for no open stream, which keeps it apart from an open stream with 0
    // dropouts.
    EXPECT_EQ(card->dropouts(), -1);
    // Closing on purpose is not a loss and must not call onLost.
    EXPECT_EQ(losses, 0);
}

TEST_F(JackCard, KillingTheServerReportsTheLossOnceAndDropoutsAnswerUntilClose) {
    ASSERT_EQ(card->open({"JACK", "", "system", 0, 256, {}}, listener), std::nullopt);
    // Makes sure that the stream is really running before its server dies.
    ASSERT_TRUE(eventually([&] { return listener.calls > 4; }));
    server.kill();
    ASSERT_TRUE(eventually([&] { return losses > 0; }));
    EXPECT_EQ(losses, 1);
    // A lost stream still counts as open: the device and its dropout count stay readable until the
    // owner calls close.
    EXPECT_GE(card->dropouts(), 0);
    EXPECT_TRUE(card->current());
    card->close();
    EXPECT_EQ(card->dropouts(), -1);
    // Closing the lost stream must not report the loss a second time.
    EXPECT_EQ(losses, 1);
}

TEST_F(JackCard, MidiFromAVirtualOutputArrivesThroughTakeMidi) {
    RtMidiOut keys(RtMidi::UNIX_JACK, "kvtest keys");
    keys.openVirtualPort("keys");
    // JACK names a port by its client and its own name, joined by a colon.
    std::string const name = "kvtest keys:keys";
    ASSERT_TRUE(eventually([&] { return lists(card->midiInputs(), name); }));
    card->listenToMidi({name});
    std::array<kv::MidiEvent, 8> events{};
    std::size_t count = 0;
    // Sent until the connection carries it: JACK connects the ports a period later.
    ASSERT_TRUE(eventually([&] {
        std::vector<unsigned char> noteOn{0x91, 64, 90};
        keys.sendMessage(&noteOn);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The scope begins after the send and the sleep, so it covers the taking of events and not
        // the test's own blocking calls.
        kv::test::AudioThreadScope audio("takeMidi");
        count = card->takeMidi(events);
        return count > 0;
    }));
    // Several sends may have queued up by now; they are all the same message, so the first event
    // is enough. Status 0x91 is a note-on on the second MIDI channel, which shows that the channel
    // bits survive.
    EXPECT_EQ(events[0].status, 0x91);
    EXPECT_EQ(events[0].data1, 64);
    EXPECT_EQ(events[0].data2, 90);
    EXPECT_EQ(events[0].size, 3);
    EXPECT_EQ(events[0].frameOffset, 0u);
    card->listenToMidi({});
}

// A MIDI input under JACK is a client the server wakes every period: listing the sources
// must not make one, and closing the last source must end it.
TEST_F(JackCard, OnlyAnOpenMidiSourceKeepsAClientOnTheServer) {
    jack_client_t* observer = jack_client_open("kvtest observer", JackNoStartServer, nullptr);
    ASSERT_NE(observer, nullptr);
    auto const inputClient = [&] {
        // Asks the server by name and gets null when no such client exists. The name must be the
        // one the card's MIDI input registers under, or the two checks for absence would pass
        // without testing anything. A string that is returned belongs to the caller.
        char* uuid = jack_get_uuid_for_client_name(observer, "RtMidi Input Client");
        if (uuid != nullptr) jack_free(uuid);
        return uuid != nullptr;
    };
    RtMidiOut keys(RtMidi::UNIX_JACK, "kvtest keys");
    keys.openVirtualPort("keys");
    std::string const name = "kvtest keys:keys";
    ASSERT_TRUE(eventually([&] { return lists(card->midiInputs(), name); }));
    EXPECT_FALSE(inputClient()) << "listing the sources left a client running";
    card->listenToMidi({name});
    // Not polled: the client must exist when listenToMidi returns, and below it must be gone just
    // as promptly.
    EXPECT_TRUE(inputClient());
    card->listenToMidi({});
    EXPECT_FALSE(inputClient()) << "the closed source's client is still there";
    jack_client_close(observer);
}

namespace {

/// A JACK client that sends one impulse on "ping" when asked and notes the frame at which
/// it comes back on "pong": the round trip through whatever joins the two. Its input is
/// read before its output is written, so a direct link takes one period, as any loop
/// does in JACK's graph. JACK's latency figure for "pong" is what the way there adds.
class Pinger {
public:
    Pinger() {
        // The client name is part of the port names in link and of the device name that the loop
        // test opens, so they have to change together. JackNoStartServer makes the open fail
        // instead of launching another server.
        client = jack_client_open("kvtest loop", JackNoStartServer, nullptr);
        if (client == nullptr) return;
        ping = jack_port_register(client, "ping", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        pong = jack_port_register(client, "pong", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        // Both callbacks are set before activation, since JACK may call them as soon as the client
        // is active.
        jack_set_process_callback(client, &Pinger::process, this);
        jack_set_latency_callback(client, &Pinger::latency, this);
        if (ping == nullptr || pong == nullptr || jack_activate(client) != 0) {
            jack_client_close(client);
            // Null marks the failure for active() and keeps the destructor from closing the client
            // twice.
            client = nullptr;
        }
    }
    ~Pinger() {
        if (client == nullptr) return;
        jack_deactivate(client);
        jack_client_close(client);
    }

    bool active() const { return client != nullptr; }
    void link(bool on) {
        if (on) jack_connect(client, "kvtest loop:ping", "kvtest loop:pong");
        else jack_disconnect(client, "kvtest loop:ping", "kvtest loop:pong");
    }
    /// The round trip of one impulse in frames; nothing when it never came back.
    std::optional<std::int64_t> roundTrip() {
        // Clears the last result before the new send time is set; process looks for an impulse
        // only while this is negative.
        heardAt.store(-1);
        // Lies 16384 frames ahead, which is 64 periods of 256. It must be in the future because
        // process sends only in the period that contains this exact frame.
        sendAt.store(frame.load() + 4 * 4096);
        bool const heard = eventually([&] { return heardAt.load() >= 0; });
        if (!heard) return std::nullopt;
        // Both marks are on the pinger's own frame count. Sent at 16384 over a direct link with
        // 256-frame periods, the impulse is heard at 16640, so the result is 256.
        return heardAt.load() - sendAt.load();
    }
    /// The capture latency JACK reports for what reaches "pong".
    jack_nframes_t reportedToPong() const {
        jack_latency_range_t range{};
        jack_port_get_latency_range(pong, JackCaptureLatency, &range);
        return range.max;
    }

private:
    // A static function because JACK takes a plain function pointer; the object comes back through
    // the data argument.
    static int process(jack_nframes_t frames, void* self) noexcept {
        auto& pinger = *static_cast<Pinger*>(self);
        std::int64_t const start = pinger.frame.load();
        auto const* in = static_cast<float const*>(jack_port_get_buffer(pinger.pong, frames));
        for (jack_nframes_t i = 0; i < frames && pinger.heardAt.load() < 0; ++i)
            if (in[i] > 0.5f && start + i > pinger.sendAt.load()) pinger.heardAt.store(start + i);
        auto* out = static_cast<float*>(jack_port_get_buffer(pinger.ping, frames));
        // The place of the impulse within this period. With start 16384 and a send time of 16484
        // it is 100; a negative value or one beyond the period matches no frame and leaves
        // silence.
        std::int64_t const at = pinger.sendAt.load() - start;
        for (jack_nframes_t i = 0; i < frames; ++i) out[i] = static_cast<std::int64_t>(i) == at ? 1.0f : 0.0f;
        pinger.frame.store(start + frames);
        return 0;
    }

    // The loop is open for latency: what leaves "ping" starts afresh, whatever came back
    // on "pong" (JACK's own rule would carry it round the loop, adding up forever).
    static void latency(jack_latency_callback_mode_t mode, void* self) noexcept {
        auto& pinger = *static_cast<Pinger*>(self);
        jack_latency_range_t none{0, 0};
        // Capture latency is handed on to output ports and playback latency to input ports, so
        // each mode sets a different port.
        jack_port_set_latency_range(mode == JackCaptureLatency ? pinger.ping : pinger.pong, mode, &none);
    }

    jack_client_t* client = nullptr;
    jack_port_t* ping = nullptr;
    jack_port_t* pong = nullptr;
    // These three are shared between the test thread and JACK's process thread. Process alone
    // advances the frame count.
    std::atomic<std::int64_t> frame{0};
    std::atomic<std::int64_t> sendAt{-1};
    std::atomic<std::int64_t> heardAt{-1};
};

/// A rig of a known latency: a pure delay of `delay` frames.
class DelayLine final : public kv::app::AudioCallback {
public:
    // Not a multiple of either period tested, so the delay has to carry over from one callback to
    // the next.
    static constexpr std::size_t delay = 100;
    void prepare(OpenDevice const&) override {}
    void process(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames) override {
        kv::test::AudioThreadScope audio("card callback");
        for (std::size_t i = 0; i < frames; ++i) {
            // Reads the slot before overwriting it. As the ring is exactly as long as the delay, a
            // sample written at frame 5 goes to slot 5 and comes out when the index returns there
            // at frame 105.
            float const out = line[at];
            line[at] = inputs.empty() ? 0.0f : inputs[0][i];
            at = (at + 1) % delay;
            for (float* output : outputs) output[i] = out;
        }
        violations.fetch_add(audio.violations());
    }
    std::atomic<std::uint64_t> violations{0};

private:
    std::array<float, delay> line{};
    std::size_t at = 0;
};

class JackLoop : public testing::TestWithParam<int> {
protected:
    // The test parameter is the server's period in frames, and each value gets a server of its
    // own.
    kv::test::JackServer server{GetParam()};
};

}  // namespace

TEST_P(JackLoop, TheStreamAddsOnlyTheLatencyItReportsToJacksOwnRoundTrip) {
    ASSERT_FALSE(server.problem()) << *server.problem();
    Pinger pinger;
    ASSERT_TRUE(pinger.active());
    pinger.link(true);
    std::optional<std::int64_t> const own = pinger.roundTrip();
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, GetParam()) << "a loop in JACK's graph takes one period";
    // With the direct link left in place, the impulse would come back that way first and hide the
    // path through the card.
    pinger.link(false);

    auto card = kv::app::systemSoundCard({kv::app::MidiApi::jack});
    DelayLine rig;
    // Set before the stream exists; the open below has to pick it up.
    card->reportLatency(static_cast<int>(DelayLine::delay));
    // The same client is input and output: the card takes its signal from "ping" and plays to
    // "pong", closing the loop through the rig.
    ASSERT_EQ(card->open({"JACK", "kvtest loop", "kvtest loop", 0, 0, {0}}, rig), std::nullopt);
    EXPECT_EQ(card->current()->bufferSize, GetParam());
    std::optional<std::int64_t> const through = pinger.roundTrip();
    ASSERT_TRUE(through);
    // Expects 164 frames with a period of 64 and 356 with 256, give or take one. Any extra period
    // of buffering in the card would exceed that.
    EXPECT_NEAR(static_cast<double>(*through), static_cast<double>(*own + DelayLine::delay), 1.0);
    // Polled, because JACK passes latency changes on through callbacks some time after the call.
    EXPECT_TRUE(eventually([&] { return pinger.reportedToPong() == DelayLine::delay; }))
        << "JACK tells the rig's latency: " << pinger.reportedToPong();
    // The figure must also follow a change while the stream is running.
    card->reportLatency(0);
    EXPECT_TRUE(eventually([&] { return pinger.reportedToPong() == 0; })) << pinger.reportedToPong();
    card->close();
    // Read after the close, when the count is final.
    EXPECT_EQ(rig.violations.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Periods, JackLoop, testing::Values(64, 256));

TEST_F(JackCard, AMidiSourceOpenWhileTheServerRestartsIsLetGoAndFoundAgain) {
    std::string const name = "kvtest keys:keys";
    {
        RtMidiOut keys(RtMidi::UNIX_JACK, "kvtest keys");
        keys.openVirtualPort("keys");
        ASSERT_TRUE(eventually([&] { return lists(card->midiInputs(), name); }));
        card->listenToMidi({name});
        // Killed inside the block, so that the sender is destroyed at the closing brace with its
        // server already gone.
        server.kill();
    }  // closed while its server is gone, which libjack survives
    // With no server the card must list nothing, not the source it was listening to.
    EXPECT_TRUE(eventually([&] { return card->midiInputs().empty(); }));
    ASSERT_TRUE(server.restart()) << *server.problem();
    RtMidiOut keys(RtMidi::UNIX_JACK, "kvtest keys");
    keys.openVirtualPort("keys");
    ASSERT_TRUE(eventually([&] { return lists(card->midiInputs(), name); }));
    // The same name as before the restart: the card must open it anew and not take it for a source
    // it still holds.
    card->listenToMidi({name});
    std::array<kv::MidiEvent, 8> events{};
    // Sends again on each try, since a message sent before the ports are connected is lost.
    ASSERT_TRUE(eventually([&] {
        std::vector<unsigned char> noteOn{0x90, 60, 100};
        keys.sendMessage(&noteOn);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kv::test::AudioThreadScope audio("takeMidi");
        return card->takeMidi(events) > 0;
    }));
    EXPECT_EQ(events[0].data1, 60);
    card.reset();  // closing the ports of the server's first life would crash libjack
}

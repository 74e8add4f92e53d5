// The sound card on RtAudio and RtMidi against a private JACK server on the dummy driver
// (4 capture and 1 playback channel, 48000 Hz, 256-frame periods), started and stopped by
// each test.

#include <RtMidi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
    auto const until = std::chrono::steady_clock::now() + limit;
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
    void process(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames) override {
        kv::test::AudioThreadScope audio("card callback");
        if (frames != 256) wrongFrames.fetch_add(1);
        if (inputs.size() == 2 && frames > 0) {
            first.store(inputs[0][frames - 1]);
            second.store(inputs[1][frames - 1]);
        }
        inputCount.store(inputs.size());
        for (float* output : outputs)
            for (std::size_t i = 0; i < frames; ++i) output[i] = 0.0f;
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

class JackCard : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server.problem()) << *server.problem();
        card = kv::app::systemSoundCard({kv::app::MidiApi::jack});
        card->onLost = [this] { losses.fetch_add(1); };
    }
    void TearDown() override {
        if (card) card->close();
    }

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

    ASSERT_EQ(card->open({"JACK", "system", "system", 0, 64, {0}}, listener), std::nullopt);
    OpenDevice const opened = *card->current();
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

TEST_F(JackCard, ChannelsOneAndThreeOfTheTestClientArriveAtTheTwoPointers) {
    kv::test::JackTestClient source("kvtest source", 4);
    ASSERT_TRUE(source.active());
    ASSERT_EQ(card->open({"JACK", "kvtest source", "system", 48000, 256, {1, 3}}, listener), std::nullopt);
    ASSERT_TRUE(listener.prepared);
    EXPECT_EQ(listener.prepared->inputCount, 2);
    EXPECT_EQ(card->current()->inputCount, 2);
    ASSERT_TRUE(eventually([&] { return listener.calls > 20 && listener.first.load() != 0.0f; }));
    EXPECT_EQ(listener.inputCount, 2u);
    EXPECT_EQ(listener.first.load(), kv::test::JackTestClient::levels(1, 0));
    EXPECT_EQ(listener.second.load(), kv::test::JackTestClient::levels(3, 0));
    EXPECT_EQ(listener.wrongFrames, 0);
    EXPECT_EQ(listener.violations, 0u);
    EXPECT_GE(card->dropouts(), 0);
    card->close();
    EXPECT_EQ(card->dropouts(), -1);
    EXPECT_EQ(losses, 0);
}

TEST_F(JackCard, KillingTheServerReportsTheLossOnceAndDropoutsAnswerUntilClose) {
    ASSERT_EQ(card->open({"JACK", "", "system", 0, 256, {}}, listener), std::nullopt);
    ASSERT_TRUE(eventually([&] { return listener.calls > 4; }));
    server.kill();
    ASSERT_TRUE(eventually([&] { return losses > 0; }));
    EXPECT_EQ(losses, 1);
    EXPECT_GE(card->dropouts(), 0);
    EXPECT_TRUE(card->current());
    card->close();
    EXPECT_EQ(card->dropouts(), -1);
    EXPECT_EQ(losses, 1);
}

TEST_F(JackCard, MidiFromAVirtualOutputArrivesThroughTakeMidi) {
    RtMidiOut keys(RtMidi::UNIX_JACK, "kvtest keys");
    keys.openVirtualPort("keys");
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
        kv::test::AudioThreadScope audio("takeMidi");
        count = card->takeMidi(events);
        return count > 0;
    }));
    EXPECT_EQ(events[0].status, 0x91);
    EXPECT_EQ(events[0].data1, 64);
    EXPECT_EQ(events[0].data2, 90);
    EXPECT_EQ(events[0].size, 3);
    EXPECT_EQ(events[0].frameOffset, 0u);
    card->listenToMidi({});
}

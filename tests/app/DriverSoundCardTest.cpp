/*
 * Runs the sound card on scripted audio and MIDI systems, so that a test decides which devices
 * exist, what fails and what the driver grants. The test and the card's audio system share one
 * script object: the test fills it in, opens the card, then reads back the setup the card asked
 * for. It also plays the driver's part, calling the stored callback and error sink, which a stream
 * has to be opened for first. A recorder at the far end keeps what the card passes on, and a
 * counter takes the reported losses.
 */
#include "kv/app/DriverSoundCard.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "AudioThreadGuard.h"
#include "ScriptedDrivers.h"

using kv::app::DeviceRequest;
using kv::app::DriverDevice;
using kv::app::OpenDevice;
using kv::test::ScriptedAudio;

namespace {

// Zero inputs or outputs make a one-way device, and a preferred rate of 0 means that the device
// names none. The probed and default flags keep their initial values; a test that needs others
// sets them on the result.
DriverDevice device(unsigned id, std::string name, unsigned inputs, unsigned outputs,
                    std::vector<unsigned> rates = {44100, 48000}, unsigned preferred = 0) {
    DriverDevice d;
    d.id = id;
    d.name = std::move(name);
    d.inputChannels = inputs;
    d.outputChannels = outputs;
    d.sampleRates = std::move(rates);
    d.preferredRate = preferred;
    return d;
}

/// Records what the card hands it and writes fixed levels: left, then right.
class Recorder final : public kv::app::AudioCallback {
public:
    // Keeps a copy, so that a test can compare what the callback was told with what current()
    // reports.
    void prepare(OpenDevice const& device) override { prepared = device; }
    // Runs inside the allocation guard, so it must not allocate: the input pointers go into a
    // fixed array, which limits a test to 64 channels. It writes out[0] and out[1] without looking
    // at the size, so the card has to supply two output channels even for a mono device.
    void process(std::span<float const* const> in, std::span<float* const> out, std::size_t n) override {
        ++calls;
        inputCount = in.size();
        std::copy(in.begin(), in.end(), inputs.begin());
        frames = n;
        for (std::size_t i = 0; i < n; ++i) {
            out[0][i] = left;
            out[1][i] = right;
        }
    }

    std::optional<OpenDevice> prepared;
    // Pointers into the test's own input buffer, not samples. Entries from inputCount on are left
    // over from earlier calls or null.
    std::array<float const*, 64> inputs{};
    std::size_t inputCount = 0;
    std::size_t frames = 0;
    int calls = 0;
    // Two different levels show swapped channels, and both are exact in binary, so the tests can
    // compare them with ==.
    float left = 0.5f;
    float right = 0.75f;
};

/// A card over scripted drivers: ALSA with an interface, a 4-channel input, a mono output.
class ScriptedCard : public testing::Test {
protected:
    // Tests reach these by index: apis[0] is ALSA, apis[1] is JACK. Device ids are unique within
    // one driver, not across them, as both have an id 0.
    ScriptedCard() {
        audio->apis = {{"ALSA",
                        {device(0, "Interface", 2, 2, {44100, 48000, 96000}, 44100), device(1, "Four In", 4, 0),
                         device(2, "Mono Out", 0, 1), device(3, "Plain", 1, 2, {48000}, 0)}},
                       {"JACK", {device(0, "system", 4, 1, {48000}, 48000)}}};
    }

    // The loss handler is set before a stream can be opened, so the first stream's loss is counted
    // too.
    void makeCard() {
        card = kv::app::soundCardOn(std::make_unique<kv::test::ScriptedAudioSystem>(audio),
                                    std::make_unique<kv::test::ScriptedMidiSystem>(midi));
        card->onLost = [this] { ++losses; };
    }

    // Creates the card at the first call, which lets a test change the script before the card sees
    // it. Later calls use the same card, also while a stream is open. Returns nothing on success,
    // otherwise the message for the user.
    std::optional<std::string> open(DeviceRequest const& request) {
        if (!card) makeCard();
        return card->open(request, recorder);
    }

    /// One driver callback through the card's glue, under the allocation guard.
    int call(float* output, float* input, unsigned frames, unsigned status = 0) {
        // The guard lasts until the callback has returned, so callers allocate their buffers
        // before the call. Any status other than 0 tells the card of a dropout.
        kv::test::AudioThreadScope scope("card glue");
        return audio->callback(output, input, frames, 0.0, status, audio->user);
    }

    // Shared with the system that the card owns, so a test can still change the script and read it
    // after handing that system over.
    std::shared_ptr<ScriptedAudio> audio = std::make_shared<ScriptedAudio>();
    kv::test::ScriptedMidi midi;
    std::unique_ptr<kv::app::SoundCard> card;
    Recorder recorder;
    // Atomic because a loss can be reported from another thread than the test's.
    std::atomic<int> losses{0};
};

}  // namespace

TEST_F(ScriptedCard, ScanListsDevicesByNameOnceEachLeavingOutUnprobedOnesAndOurOwnJackClient) {
    DriverDevice busy = device(4, "Busy", 2, 2);
    busy.probed = false;
    DriverDevice defaultIn = device(5, "Alpha", 2, 0);
    defaultIn.isDefaultInput = true;
    DriverDevice defaultOut = device(6, "Zeta", 0, 2);
    defaultOut.isDefaultOutput = true;
    DriverDevice secondDefault = device(7, "Beta", 0, 2);
    secondDefault.isDefaultOutput = true;
    // The order is mixed on purpose, since the scan must sort. The second "Alpha" has outputs, yet
    // Alpha is missing from the expected outputs: the first device of a name takes that name for
    // both directions. Zeta is the default output because it is the first one flagged, although
    // Beta sorts before it.
    audio->apis = {{"ALSA", {device(0, "Korvel", 2, 2), defaultOut, busy, defaultIn, device(8, "Alpha", 0, 8),
                             secondDefault}},
                   {"JACK", {device(0, "system", 4, 1), device(1, "Korvel", 2, 2), device(2, "Korvel-01", 2, 2),
                             device(3, "Korvel-x", 1, 0)}},
                   {"PulseAudio", {}}};
    makeCard();
    // Under JACK "Korvel" and "Korvel-01" are left out as the app's own clients, while "Korvel-x"
    // stays. Under ALSA the same name "Korvel" is an ordinary device.
    std::vector<kv::audio::DriverDevices> const expected{
        {"ALSA", {"Alpha", "Korvel"}, {"Beta", "Korvel", "Zeta"}, "Alpha", "Zeta"},
        {"JACK", {"Korvel-x", "system"}, {"system"}, "", ""},
        {"PulseAudio", {}, {}, "", ""}};
    EXPECT_EQ(card->scan(), expected);
}

TEST_F(ScriptedCard, WhileAStreamPlaysOtherDriversAreAskedOnEveryFifthScanItsOwnOnEvery) {
    // Each call makes a full scan and so counts towards the round of five; an extra call anywhere
    // below would shift the scan at which JACK is asked again.
    auto outputs = [&](std::string const& driver) {
        for (auto const& record : card->scan())
            if (record.driver == driver) return record.outputs;
        return std::vector<std::string>{};
    };
    makeCard();
    // Closed, every scan asks every driver.
    audio->apis[1].devices.push_back(device(1, "Bus", 0, 2, {48000}, 48000));
    EXPECT_EQ(outputs("JACK"), (std::vector<std::string>{"Bus", "system"}));

    ASSERT_EQ(open({"ALSA", "", "Interface", 48000, 64, {}}), std::nullopt);
    EXPECT_EQ(outputs("JACK"), (std::vector<std::string>{"Bus", "system"}));  // the round's first: all asked
    // Both drivers change after the round's first scan. Scans 2 to 5 must show ALSA's new output
    // at once, but still JACK's removed "Bus", because JACK's list is the one kept from scan 1.
    audio->apis[1].devices.pop_back();
    audio->apis[0].devices.push_back(device(4, "New Out", 0, 2));
    for (int scan = 2; scan <= 5; ++scan) {
        auto const lists = card->scan();
        ASSERT_EQ(lists.size(), 2u);
        EXPECT_EQ(lists[0].outputs, (std::vector<std::string>{"Interface", "Mono Out", "New Out", "Plain"})) << scan;
        EXPECT_EQ(lists[1].outputs, (std::vector<std::string>{"Bus", "system"})) << scan;
    }
    EXPECT_EQ(outputs("JACK"), (std::vector<std::string>{"system"}));  // the sixth starts a round

    // A lost stream plays no more: the next scan asks every driver, as one after a close does.
    audio->apis[1].devices.push_back(device(1, "Bus", 0, 2, {48000}, 48000));
    ASSERT_NE(audio->errors, nullptr);
    audio->errors->streamError(kv::app::StreamError::loss, "the device went away");
    EXPECT_EQ(losses.load(), 1);
    EXPECT_EQ(outputs("JACK"), (std::vector<std::string>{"Bus", "system"}));
    card->close();
    audio->apis[1].devices.pop_back();
    EXPECT_EQ(outputs("JACK"), (std::vector<std::string>{"system"}));
}

TEST_F(ScriptedCard, RefusesWhatIsNotThereAndStaysClosed) {
    struct Case {
        DeviceRequest request;
        std::optional<std::string> openFailure;
        std::optional<std::string> startFailure;
        std::string message;
    };
    // Driver names must match exactly, so "alsa" is refused. A device that exists but has no
    // channels in the wanted direction counts as not there: "Four In" as an output, "Mono Out" as
    // an input.
    Case const cases[] = {
        {{"CoreAudio", "", "Interface", 0, 0, {}}, {}, {}, "there is no driver called 'CoreAudio'"},
        {{"alsa", "", "Interface", 0, 0, {}}, {}, {}, "there is no driver called 'alsa'"},
        {{"ALSA", "", "Gone", 0, 0, {}}, {}, {}, "the output 'Gone' is not there"},
        {{"ALSA", "", "Four In", 0, 0, {}}, {}, {}, "the output 'Four In' is not there"},
        {{"ALSA", "Mono Out", "Interface", 0, 0, {0}}, {}, {}, "the input 'Mono Out' is not there"},
        {{"ALSA", "", "Interface", 0, 0, {}}, "no device", {}, "could not open the sound card: no device"},
        {{"ALSA", "", "Interface", 0, 0, {}}, {}, "cannot activate", "could not start the sound card: cannot activate"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        // Both are set for every row, empty ones included, so that a failure does not carry over
        // into the next row.
        audio->openFailure = c.openFailure;
        audio->startFailure = c.startFailure;
        EXPECT_EQ(open(c.request), c.message);
        EXPECT_FALSE(card->current());
        // -1 means that there is no stream, as opposed to 0, a stream without dropouts.
        EXPECT_EQ(card->dropouts(), -1);
        // Matters most for the last row: there the stream was opened before its start failed, so
        // the card has to close it again.
        EXPECT_FALSE(audio->open);
    }
    EXPECT_EQ(losses, 0);  // a failed start is a failure, not a loss
}

TEST_F(ScriptedCard, AJackDriverWithoutAServerSaysSoAndNamesTheDriverToPick) {
    audio->apis[1].devices.clear();  // no server: not even its own "system" client
    EXPECT_EQ(open({"JACK", "", "system", 0, 0, {}}),
              "JACK is not running: start it, or choose another driver in Sound card");
    // The next open makes a new card, which finds PulseAudio in the list from the beginning. With
    // ALSA as the one other driver, the message above named none.
    card.reset();
    audio->apis.push_back({"PulseAudio", {device(0, "Default", 2, 2, {48000}, 48000)}});
    EXPECT_EQ(open({"JACK", "", "", 0, 0, {}}), "JACK is not running: start it, or choose PulseAudio in Sound card");
    EXPECT_FALSE(card->current());
}

TEST_F(ScriptedCard, ChannelsOneAndThreeOpenTheRangeBetweenAndDeliverPointersToThem) {
    // The repeated 3 and the impossible 9 and -2 drop out, leaving channels 1 and 3. A stream
    // opens one unbroken range, so it starts at 1 and is 3 channels wide; channel 2 is opened but
    // not delivered.
    ASSERT_EQ(open({"ALSA", "Four In", "Interface", 48000, 64, {3, 1, 3, 9, -2}}), std::nullopt);
    ASSERT_TRUE(audio->setup);
    EXPECT_EQ(audio->setup->inputDevice, 1u);
    EXPECT_EQ(audio->setup->firstInput, 1u);
    EXPECT_EQ(audio->setup->inputChannels, 3u);
    EXPECT_EQ(audio->setup->outputChannels, 2u);
    ASSERT_TRUE(card->current());
    EXPECT_EQ(card->current()->inputCount, 2);
    EXPECT_EQ(card->current()->inputChannels, (std::vector<std::string>{"Input 1", "Input 2", "Input 3", "Input 4"}));

    std::vector<float> input(3 * 64);  // the opened channels 1, 2 and 3, one block each
    std::vector<float> output(2 * 64, 9.0f);
    EXPECT_EQ(call(output.data(), input.data(), 64), 0);
    ASSERT_EQ(recorder.inputCount, 2u);
    EXPECT_EQ(recorder.inputs[0], input.data());
    // The channels lie one after another, 64 samples each. Channel 3 is the third opened, so it
    // begins at 2 × 64 = 128.
    EXPECT_EQ(recorder.inputs[1], input.data() + 2 * 64);
    EXPECT_EQ(output[0], 0.5f);
    EXPECT_EQ(output[64 + 63], 0.75f);
}

TEST_F(ScriptedCard, ChannelsOutsideTheInputOpenAStreamWithoutInput) {
    // The device has channels 0 and 1, so neither 5 nor -1 is left. The stream still opens, and
    // the input's name and channel labels are kept although nothing is delivered from it.
    ASSERT_EQ(open({"ALSA", "Interface", "Interface", 0, 256, {5, -1}}), std::nullopt);
    EXPECT_EQ(audio->setup->inputChannels, 0u);
    OpenDevice const opened = *card->current();
    EXPECT_EQ(opened.inputCount, 0);
    EXPECT_EQ(opened.input, "Interface");
    EXPECT_EQ(opened.inputChannels, (std::vector<std::string>{"Input 1", "Input 2"}));
    std::vector<float> output(2 * 256);
    call(output.data(), nullptr, 256);
    EXPECT_EQ(recorder.inputCount, 0u);
}

TEST_F(ScriptedCard, AMonoOutputPlaysTheLeftSignalWhileTheRightGoesToScratch) {
    // Channel 0 is asked for without naming an input, which opens none, and so the list of input
    // channels is empty.
    ASSERT_EQ(open({"ALSA", "", "Mono Out", 0, 128, {0}}), std::nullopt);
    EXPECT_EQ(audio->setup->outputChannels, 1u);
    EXPECT_EQ(card->current()->outputChannels, std::vector<std::string>{"Output 1"});
    EXPECT_TRUE(card->current()->inputChannels.empty());
    std::vector<float> output(128, 0.0f);  // exactly one channel: a write past it is caught by ASan
    call(output.data(), nullptr, 128);
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(output.front(), 0.5f);
    EXPECT_EQ(output.back(), 0.5f);
}

TEST_F(ScriptedCard, AsksForAWholeRateAndAtLeastSixteenFrames) {
    struct Case {
        char const* output;
        double rate;
        int bufferSize;
        unsigned askedRate;
        unsigned askedFrames;
    };
    // Rates of 0 or less count as not given, and fractions are cut off: 96000.9 asks for 96000.
    // Buffer sizes below 16, such as 8, 0 and -3, are raised to 16; larger ones pass unchanged.
    Case const cases[] = {
        {"Interface", 0.0, 8, 44100, 16},           // the device's preferred rate
        {"Plain", 0.0, 0, 48000, 16},               // no preferred rate: 48000
        {"Plain", 96000.9, 2048, 96000, 2048},
        {"Plain", -5.0, -3, 48000, 16},
        {"Plain", 1e300, 64, std::numeric_limits<unsigned>::max(), 64},  // saturates, never overflows
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rate);
        // Each row opens over the stream of the row before, without a close in between.
        ASSERT_EQ(open({"ALSA", "", c.output, c.rate, c.bufferSize, {}}), std::nullopt);
        EXPECT_EQ(audio->setup->sampleRate, c.askedRate);
        EXPECT_EQ(audio->askedFrames, c.askedFrames);
        EXPECT_EQ(audio->setup->name, "Korvel");
    }
}

TEST_F(ScriptedCard, DescribesTheStreamAsTheDriverGrantedIt) {
    // The rates offered are those both devices share: 48000, 96000 and 192000 here against the
    // interface's 44100, 48000 and 96000 leave 48000 and 96000.
    audio->apis[0].devices.push_back(device(4, "Hi Rates", 2, 0, {48000, 96000, 192000}));
    // The driver may grant another size than asked: 300 frames are requested and 512 reported. The
    // negative latency set below must come out as 0.
    audio->grantedFrames = 512;
    audio->latency = -5;
    ASSERT_EQ(open({"ALSA", "Hi Rates", "Interface", 96000, 300, {1}}), std::nullopt);
    OpenDevice const opened = *card->current();
    // Also proves that prepare() ran, since an empty optional equals no device.
    EXPECT_EQ(opened, recorder.prepared);
    EXPECT_EQ(opened.driver, "ALSA");
    EXPECT_EQ(opened.sampleRate, 96000.0);  // the library reports none: the rate asked for
    EXPECT_EQ(opened.bufferSize, 512);
    EXPECT_EQ(opened.inputLatency, 0);
    EXPECT_EQ(opened.outputLatency, 0);
    EXPECT_EQ(opened.sampleRates, (std::vector<double>{48000, 96000}));
    EXPECT_EQ(opened.bufferSizes, (std::vector<int>{16, 32, 64, 128, 256, 512, 1024, 2048}));

    // Under JACK the server's period is the one size there is.
    audio->grantedFrames = 256;
    audio->reportedRate = 48000;
    audio->latency = 512;
    ASSERT_EQ(open({"JACK", "system", "system", 0, 64, {0}}), std::nullopt);
    OpenDevice const jack = *card->current();
    EXPECT_EQ(jack.sampleRate, 48000.0);
    EXPECT_EQ(jack.bufferSize, 256);
    EXPECT_EQ(jack.outputLatency, 512);
    EXPECT_EQ(jack.bufferSizes, std::vector<int>{256});
    EXPECT_EQ(jack.outputChannels, std::vector<std::string>{"Output 1"});
    EXPECT_EQ(jack.inputChannels.size(), 4u);
}

TEST_F(ScriptedCard, OfTwoDevicesWithOneNameTheFirstListedIsOpened) {
    // The two differ in id and in channel count, so the checks show which one was opened. The scan
    // lists such a name once, and it has to mean the same device here.
    audio->apis[0].devices.push_back(device(7, "Twin", 0, 2));
    audio->apis[0].devices.push_back(device(8, "Twin", 0, 1));
    ASSERT_EQ(open({"ALSA", "", "Twin", 0, 64, {}}), std::nullopt);
    EXPECT_EQ(audio->setup->outputDevice, 7u);
    EXPECT_EQ(card->current()->outputChannels.size(), 2u);
}

TEST_F(ScriptedCard, AnOversizedCallbackAfterALoudOneGivesSilence) {
    // That is 5120 samples. Two channels of 2560 frames fill them exactly, while 2561 frames would
    // need 5122.
    audio->grantedFrames = 256;  // scratch: 4 × 256 + 4096 samples, so 2561 frames are too many
    ASSERT_EQ(open({"ALSA", "", "Interface", 0, 256, {}}), std::nullopt);
    recorder.left = recorder.right = 1.0f;
    std::vector<float> output(2 * 2561, 0.0f);
    call(output.data(), nullptr, 2560);
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(output[2 * 2560 - 1], 1.0f);
    // The driver hands the stale loud buffer back with more frames than the scratch holds.
    std::fill(output.begin(), output.end(), 1.0f);
    call(output.data(), nullptr, 2561);
    // The callback is not run for the block that is too large, yet all 5122 samples of the output
    // must be cleared, or the loud block would be heard again.
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(std::count(output.begin(), output.end(), 0.0f), static_cast<long>(output.size()));
}

TEST_F(ScriptedCard, CountsDropoutsAndReportsALossOnceWhileTheCountStillAnswers) {
    ASSERT_EQ(open({"ALSA", "", "Interface", 0, 64, {}}), std::nullopt);
    std::vector<float> output(2 * 64);
    // The statuses 1, 0 and 2 count as two dropouts: one for each status that is not 0, whatever
    // its value.
    call(output.data(), nullptr, 64, 1);
    call(output.data(), nullptr, 64, 0);
    call(output.data(), nullptr, 64, 2);
    EXPECT_EQ(card->dropouts(), 2);
    audio->errors->streamError(kv::app::StreamError::warning, "late");
    audio->errors->streamError(kv::app::StreamError::other, "odd");
    EXPECT_EQ(losses, 0);
    // Reports the loss from a second thread, as a driver may. The join before the checks ensures
    // that the report has been handled.
    std::thread driver([&] { audio->errors->streamError(kv::app::StreamError::loss, "device gone"); });
    driver.join();
    audio->errors->streamError(kv::app::StreamError::loss, "device gone again");
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(card->dropouts(), 2);
    // A loss does not close the stream: the description and the dropout count stay until close()
    // is called.
    EXPECT_TRUE(card->current());
    card->close();
    EXPECT_EQ(card->dropouts(), -1);
    EXPECT_FALSE(audio->open);
    // A new stream may be lost again.
    ASSERT_EQ(open({"ALSA", "", "Interface", 0, 64, {}}), std::nullopt);
    EXPECT_EQ(card->dropouts(), 0);
    audio->errors->streamError(kv::app::StreamError::loss, "gone");
    EXPECT_EQ(losses, 2);
}

TEST_F(ScriptedCard, AStreamTheLibraryClosedByItselfIsReportedLostOnce) {
    ASSERT_EQ(open({"ALSA", "", "Interface", 0, 64, {}}), std::nullopt);
    // No error is reported and the test makes no call on the card while it waits, so the card has
    // to notice the closed stream by itself. The ten seconds are a limit for a failing run; the
    // loop ends at the first loss.
    audio->closedByItself = true;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (losses == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(card->dropouts(), 0);
    card->close();
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(audio->stops, 0);  // the library closed it: nothing is stopped twice
}

TEST_F(ScriptedCard, ClosingStopsAndClosesTheStreamAndReportsNoLoss) {
    ASSERT_EQ(open({"ALSA", "", "Interface", 0, 64, {}}), std::nullopt);
    card->close();
    EXPECT_EQ(audio->stops, 1);
    EXPECT_EQ(audio->closes, 1);
    EXPECT_FALSE(card->current());
    // The error sink is still reachable after the close, so a driver's late report can arrive; it
    // must not count as a loss of a stream that was closed on purpose.
    audio->errors->streamError(kv::app::StreamError::loss, "late report");
    EXPECT_EQ(losses, 0);
    EXPECT_TRUE(card->quickBufferSearch());
}

TEST(SoundCard, MicrophonePermissionIsGrantedAtOnce) {
    // Starts empty, so an answer that never came differs from a refusal. The check directly after
    // the call requires the answer to be given before the function returns.
    std::optional<bool> answer;
    kv::app::requestMicrophone([&](bool granted) { answer = granted; });
    EXPECT_EQ(answer, true);
}

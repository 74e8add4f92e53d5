// The app's audio side on the fake sound card: settings, opening, the callback, the tick
// and the calibration device. Posted jobs run when the test says so.

#include "kv/app/AppAudio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AppAudioHarness.h"
#include "AudioThreadGuard.h"
#include "FakeSoundCard.h"
#include "kv/base/Json.h"

using kv::json;
using kv::app::AppAudio;
using kv::audio::DriverDevices;

namespace {

// The fixture's fakes come first and make() builds an AppAudio on top of them, so a test that
// needs other devices, saved settings or a calibration record puts them in place before start().
// start() opens a stream on the card, play() pushes one buffer through its callback, and the
// recording core keeps what it was handed. Periodic work moves on with tick(), while a lost stream
// posts a job that waits in the queue until runAll(). Results are read back from the card's
// requests, the core's calls, the store and two change counters.
DriverDevices fakeDriver(std::vector<std::string> inputs = {"Guitar In"}, std::vector<std::string> outputs = {"Out"}) {
    // No inputs gives an empty default input, but outputs must hold at least one name, because
    // front() on an empty vector is undefined.
    return {"Fake", inputs, outputs, inputs.empty() ? "" : inputs.front(), outputs.front()};
}

class AppAudioTest : public testing::Test {
protected:
    AppAudioTest() { card.drivers = {fakeDriver()}; }

    AppAudio& make() {
        // emplace destroys an AppAudio left from an earlier call before it builds the new one. The
        // counters are attached afterwards, so they count nothing from the constructor.
        audio.emplace(core, card, store, queue.poster(), files, log);
        audio->onChange = [this] { ++changes; };
        audio->onCalibrationChange = [this] { ++calibrationChanges; };
        return *audio;
    }

    /// One callback of the open stream, under the allocation guard.
    void play(std::vector<float const*> const& inputs, std::size_t frames) {
        // Sizing the buffers can allocate, so it happens before the guard's scope begins. Zeroing
        // them means that a nonzero sample read later was written by this callback.
        left.assign(frames, 0.0f);
        right.assign(frames, 0.0f);
        std::array<float*, 2> const outputs{left.data(), right.data()};
        kv::test::AudioThreadScope scope("AppAudio::process");
        // A failed assertion here leaves play() only; the calling test goes on.
        ASSERT_TRUE(card.play(inputs, outputs, frames));
    }

    kv::test::RecordingCore core;
    kv::test::FakeSoundCard card;
    kv::test::MemoryStore store;
    kv::test::MemoryCalibrationFiles files;
    kv::test::KeptLog log;
    kv::test::MainQueue queue;
    // Declared after the fakes it refers to, so it is destroyed before them. Being optional, it
    // can also be ended early with reset().
    std::optional<AppAudio> audio;
    int changes = 0;
    int calibrationChanges = 0;
    std::vector<float> left, right;
};

}  // namespace

TEST_F(AppAudioTest, ACallbackLongerThanThePreparedBlockRunsTheCoreInPiecesWithTheMidiFirst) {
    // Both events wait on the card before the stream opens, so the first callback has to deliver
    // them, and the loop below expects both with the first piece and none with the later ones.
    card.pendingMidi = {kv::MidiEvent{0, 0x90, 60, 100, 3}, kv::MidiEvent{0, 0xB0, 7, 1, 3}};
    make().start(true);
    std::size_t const block = audio->preparedBlock();
    ASSERT_EQ(block, 256u);  // twice the default 128 frames
    ASSERT_FALSE(audio->inputMuted());
    // That is 778 frames with a block of 256, so the core should see pieces of 256, 256, 256 and
    // 10.
    std::vector<float> const input(3 * block + 10, 0.25f);
    play({input.data()}, 3 * block + 10);
    ASSERT_EQ(core.callCount, 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(core.calls[k].frames, k < 3 ? block : 10u);
        EXPECT_EQ(core.calls[k].midiCount, k == 0 ? 2u : 0u);
        // Comparing addresses shows that the pieces are windows into the card's own buffer, at
        // frames 0, 256, 512 and 768, and not copies.
        EXPECT_EQ(core.calls[k].firstInput, input.data() + k * block);
    }
    // The last frame belongs to the piece of 10, so this catches an output pointer that does not
    // advance with the input.
    EXPECT_EQ(left.back(), 0.5f);
    EXPECT_EQ(right.back(), 0.5f);
    // One preparation in total: the long callback is split, and the core is not prepared again for
    // a larger block.
    ASSERT_EQ(core.prepared.size(), 1u);
    EXPECT_EQ(core.prepared[0].maxFrames, 256u);
    EXPECT_EQ(core.prepared[0].inputs, 1u);
    EXPECT_EQ(core.prepared[0].secondInputs, 0u);
    EXPECT_EQ(core.prepared[0].outputs, 2u);
}

TEST_F(AppAudioTest, AMutedInputStillRunsTheCoreOnSilence) {
    // A built-in microphone and speakers, not confirmed: feedback risk.
    card.drivers = {fakeDriver({"Built-in Microphone"}, {"Built-in Speakers"})};
    make().start(true);
    EXPECT_EQ(audio->silence(), kv::audio::Silence::feedbackRisk);
    EXPECT_TRUE(audio->inputMuted());
    std::vector<float> const input(64, 0.25f);
    play({input.data()}, 64);
    ASSERT_EQ(core.callCount, 1u);
    // The core must be given some other buffer than the card's, and that buffer must hold zeros.
    // Running it anyway keeps the output alive, as the 0.5 below shows.
    EXPECT_NE(core.calls[0].firstInput, input.data());
    EXPECT_EQ(core.calls[0].firstSample, 0.0f);
    EXPECT_EQ(left[63], 0.5f);
}

TEST_F(AppAudioTest, AStreamWithoutInputPreparesOneSilentChannel) {
    make().start(false);
    ASSERT_EQ(card.requests.size(), 1u);
    // Without input the request names no device and no channels, yet the core is still prepared
    // for and fed one channel, so it need not handle zero inputs.
    EXPECT_EQ(card.requests[0].input, "");
    EXPECT_TRUE(card.requests[0].inputChannels.empty());
    EXPECT_EQ(audio->preparedInputs(), 1u);
    play({}, 32);
    EXPECT_EQ(core.calls[0].inputCount, 1u);
    EXPECT_EQ(core.calls[0].firstSample, 0.0f);
}

TEST_F(AppAudioTest, ListeningToTwelveChannelsFeedsTheProbeAllOfThemAndTheCoreEightSilentOnes) {
    card.deviceInputChannels = 12;
    make().start(true);
    json const started = audio->calibration("calibration.start", {{"step", "input"}, {"input", "Guitar In"}});
    ASSERT_EQ(started["ok"], true) << started;
    // Starting the calibration opens the device again, hence back(). The request lists 32 channels
    // although the device has 12; the heard list further down has the 12 that arrived, while the
    // core stays at 8.
    EXPECT_EQ(card.requests.back().inputChannels.size(), 32u);
    EXPECT_EQ(audio->preparedInputs(), 8u);
    std::vector<std::vector<float>> channels;
    std::vector<float const*> pointers;
    // Channel c holds the constant 0.01 * (c + 1). Channel 0 is therefore 0.01, or 20 *
    // log10(0.01) = -40 dB, and channel 9 is 0.1, or -20 dB.
    for (int c = 0; c < 12; ++c) channels.emplace_back(64, 0.01f * static_cast<float>(c + 1));
    for (auto const& channel : channels) pointers.push_back(channel.data());
    play(pointers, 64);
    EXPECT_EQ(core.calls[0].inputCount, 8u);
    EXPECT_EQ(core.calls[0].firstSample, 0.0f);
    // The callback only gathers levels; they are read from the state after a tick has polled the
    // calibration.
    audio->tick();
    json const heard = audio->calibrationState()["input"]["channels"];
    ASSERT_EQ(heard.size(), 12u);
    EXPECT_EQ(heard[0]["levelDb"], -40.0);
    EXPECT_EQ(heard[9]["levelDb"], -20.0);
    EXPECT_EQ(heard[11]["name"], "Input 12");
}

TEST_F(AppAudioTest, LegacySettingsAreReadOnlyWhenAudioIsMissing) {
    struct Case {
        char const* what;
        std::string audioValue;
        std::string bufferSize;
        std::optional<int> expectedBuffer;
    };
    // An empty audioValue leaves the "audio" key out, and an empty expectedBuffer means no
    // settings at all. A buffer of 9000 costs only the buffer size, which becomes 0, while a
    // damaged "audio" value blocks the legacy one altogether.
    for (Case const& c : {Case{"legacy", "", "256", 256}, Case{"a buffer too large", "", "9000", 0},
                          Case{"audio that does not parse", "{oops", "256", std::nullopt},
                          Case{"audio that is not an object", "[1]", "256", std::nullopt}}) {
        SCOPED_TRACE(c.what);
        store.values.clear();
        if (!c.audioValue.empty()) store.values["audio"] = c.audioValue;
        store.values["audioSetup"] = "<DEVICESETUP deviceType=\"Fake\" audioOutputDeviceName=\"Out\" "
                                     "audioInputDeviceName=\"Guitar In\" audioDeviceRate=\"44100\" "
                                     "audioDeviceBufferSize=\"" +
                                     c.bufferSize + "\"/>";
        audio.reset();
        // There is no start() here: the settings are already read when the object is built.
        make();
        if (!c.expectedBuffer) {
            EXPECT_FALSE(audio->settings());
            continue;
        }
        ASSERT_TRUE(audio->settings());
        // This refers into the AppAudio, so it is good only until the next round resets it.
        kv::audio::Settings const& read = *audio->settings();
        EXPECT_EQ(read.driver, "Fake");
        EXPECT_EQ(read.input, "Guitar In");
        EXPECT_EQ(read.output, "Out");
        EXPECT_EQ(read.inputChannels, std::vector<int>{0});
        EXPECT_EQ(read.sampleRate, 44100.0);
        EXPECT_EQ(read.bufferSize, *c.expectedBuffer);
        EXPECT_EQ(store.values.count("audio"), 0u);  // never written back by reading
    }
}

TEST_F(AppAudioTest, ChannelsMissingOnTheInputReopenWithChannelZero) {
    store.values["audio"] = R"({"driver": "Fake", "input": "Guitar In", "inputChannels": [2, 70]})";
    make().start(true);
    // The saved list [2, 70] is first requested as channel 2 alone, then the second open falls
    // back to channel 0. The fallback counts as success, so no error is left behind.
    ASSERT_EQ(card.requests.size(), 2u);
    EXPECT_EQ(card.requests[0].inputChannels, std::vector<int>{2});
    EXPECT_EQ(card.requests[1].inputChannels, std::vector<int>{0});
    EXPECT_EQ(card.current()->inputCount, 1);
    EXPECT_EQ(audio->error(), "");
}

TEST_F(AppAudioTest, TheOpenBufferSizeIsKeptUntilTheTrialsEnd) {
    // The device opens with 256 frames whatever the first request says, so the requested and the
    // open size differ from the start.
    card.deviceBufferSize = 256;
    make().start(true);
    EXPECT_EQ(card.requests.back().bufferSize, 128);  // nothing open yet
    audio->tryBufferSize(256);
    audio->open();
    EXPECT_EQ(card.requests.back().bufferSize, 256);  // the same device keeps what is open
    // Ending the trials opens the device again by itself and returns to 128, so a trial leaves the
    // saved choice alone. keepBufferSize() also reopens, but stores its size.
    audio->endBufferTrials();
    EXPECT_EQ(card.requests.back().bufferSize, 128);
    audio->keepBufferSize(512);
    EXPECT_EQ(card.requests.back().bufferSize, 512);
    EXPECT_EQ(audio->settings()->bufferSize, 512);
    EXPECT_EQ(json::parse(store.values["audio"])["bufferSize"], 512);
}

TEST_F(AppAudioTest, ACalibrationStepIsAnnouncedOnEveryThirdChangeAndAtItsEnd) {
    make().start(true);
    ASSERT_EQ(audio->calibration("calibration.start", {{"step", "input"}})["ok"], true);
    // start() and the calibration request may have counted already, so only announcements made by
    // the ticks are left.
    calibrationChanges = 0;
    std::vector<float> const silent(64, 0.0f), loud(64, 0.5f);
    std::vector<int> announcedAt;
    int ticks = 0;
    while (audio->calibrator().step() != kv::audio::Step::none) {
        ASSERT_LT(ticks, 1000);
        // The first two ticks hear silence and the later ones a signal on channel 0 alone, which
        // is why channel 0 is the one found.
        play({ticks < 2 ? silent.data() : loud.data(), silent.data()}, 64);
        int const before = calibrationChanges;
        audio->tick();
        ++ticks;
        if (calibrationChanges != before) announcedAt.push_back(ticks);
        // With 10 ms between ticks, the limit of 1000 gives the step at least ten seconds to end
        // before the test fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(announcedAt.empty());
    EXPECT_EQ(announcedAt.back(), ticks);  // the end
    // The last entry is left out because the end may fall on any tick; the ones before it must be
    // 3, 6, 9 and so on.
    for (std::size_t k = 0; k + 1 < announcedAt.size(); ++k) EXPECT_EQ(announcedAt[k], 3 * static_cast<int>(k + 1));
    EXPECT_EQ(audio->calibrationState()["input"]["found"], 0);
    EXPECT_EQ(audio->settings()->input, "Guitar In");
    EXPECT_EQ(card.requests.back().inputChannels, std::vector<int>{0});
}

TEST_F(AppAudioTest, ALoweredInputGuardBecomesTheCalibratedGuard) {
    kv::audio::Calibration saved;
    saved.trimDb = 3.0f;
    saved.guardDb = -6.0f;
    files.record = saved;
    make().start(true);
    // This is 0.4 dB under the saved guard of -6.0 and is not recorded; the -6.5 set below is 0.5
    // dB under it and is.
    core.guardDb = -6.4f;
    audio->tick();  // the first tick after start runs the once-a-second steps
    EXPECT_TRUE(files.records.empty());
    EXPECT_EQ(calibrationChanges, 0);
    core.guardDb = -6.5f;
    // The tick above was count 0, so these are counts 1 to 29, which do not look at the guard. The
    // next one is count 30 and does.
    for (int i = 0; i < 29; ++i) audio->tick();
    EXPECT_TRUE(files.records.empty());
    audio->tick();
    ASSERT_EQ(files.records.size(), 1u);
    EXPECT_EQ(files.records[0].guardDb, -6.5f);
    EXPECT_EQ(audio->calibrator().saved()->guardDb, -6.5f);
    EXPECT_EQ(calibrationChanges, 1);
}

TEST_F(AppAudioTest, TheOnceASecondStepsRunOnTheFirstTickOnlyAfterStart) {
    make();
    card.midiSources = {"Keys"};
    audio->tick();  // before start: only the calibration poll
    EXPECT_TRUE(card.listened.empty());
    audio->start(true);
    EXPECT_EQ(card.listened, std::vector<std::string>{"Keys"});
    card.midiSources = {"Keys", "Pads"};
    // The tick before start() used up count 0, so 29 more ticks reach count 29 without a new look
    // at the MIDI sources.
    for (int i = 1; i < 30; ++i) audio->tick();
    EXPECT_EQ(card.listened, std::vector<std::string>{"Keys"});
    int const announced = changes;
    audio->tick();  // count 30
    EXPECT_EQ(card.listened, (std::vector<std::string>{"Keys", "Pads"}));
    EXPECT_EQ(changes, announced + 1);

    // This object counts its own ticks from 0. Here start() comes before the first tick, so that
    // tick already runs the steps, and a source that has gone is dropped from the list.
    AppAudio other(core, card, store, queue.poster(), files, log);
    other.start(true);
    card.midiSources = {"Pads"};
    other.tick();  // count 0, already started
    EXPECT_EQ(card.listened, std::vector<std::string>{"Pads"});
}

TEST_F(AppAudioTest, ALostStreamWhoseDevicesAreStillListedIsReopenedByThePostedCheck) {
    make().start(true);
    std::size_t const opens = card.requests.size();
    ASSERT_FALSE(audio->inputMuted());
    ASSERT_TRUE(card.loseStream());
    // The loss itself only mutes and posts. The device is not reopened inside the report, but when
    // the queue runs the check.
    EXPECT_TRUE(audio->inputMuted());
    EXPECT_EQ(card.requests.size(), opens);
    EXPECT_EQ(queue.runAll(), 1);
    EXPECT_EQ(card.requests.size(), opens + 1);
    EXPECT_FALSE(audio->inputMuted());
    audio->check();  // nothing more to mend
    EXPECT_EQ(card.requests.size(), opens + 1);
}

TEST_F(AppAudioTest, ACheckPostedBeforeDestructionDoesNothingAfterIt) {
    make().start(true);
    ASSERT_TRUE(card.loseStream());
    std::size_t const opens = card.requests.size();
    audio.reset();
    // The job still runs and is counted, so it must notice by itself that its AppAudio is gone.
    EXPECT_EQ(queue.runAll(), 1);
    EXPECT_EQ(card.requests.size(), opens);
    EXPECT_FALSE(card.onLost);
}

TEST_F(AppAudioTest, DestructionClosesTheCardBeforeRemovingALossHandlerThatIsRunning) {
    make().start(true);
    // The loss report's post waits until the card is closing, so the handler is still
    // running while the destructor proceeds; it must still be installed then.
    std::atomic<bool> installedWhileClosing{false};
    // This runs on the thread that reports the loss and holds the handler there until the card
    // closes. A destructor that waited for the handler before closing would hang here, and one
    // that removed the handler first would leave the flag false.
    queue.beforePost = [&] {
        while (!card.closing.load()) std::this_thread::yield();
        installedWhileClosing.store(static_cast<bool>(card.onLost));
    };
    ASSERT_TRUE(card.loseStreamInBackground());
    audio.reset();
    EXPECT_TRUE(installedWhileClosing.load());
    EXPECT_FALSE(card.onLost);
    // The held post still reaches the queue, and running it after the destruction must do no harm.
    EXPECT_EQ(queue.runAll(), 1);
}

// The page's requests to the app's audio side, its audio state and its log line.

#include <gtest/gtest.h>

#include "AppAudioHarness.h"
#include "FakeSoundCard.h"
#include "kv/app/AppAudio.h"
#include "kv/base/Json.h"

using kv::json;
using kv::app::AppAudio;
using kv::diag::Level;
using Line = kv::test::KeptLog::Line;

namespace {

// Each test shapes the fake card, the store or the core first, since starting reads the stored
// settings and opens a stream, then calls started() and sends requests as the page would. Results
// are checked where they land: the JSON reply, the stored "audio" text, the openings recorded in
// card.requests and the kept log lines. Work posted to the main queue waits until a test calls
// runAll(), so a test decides when a reported loss is handled.
class AudioRequests : public testing::Test {
protected:
    AudioRequests() {
        // The two drivers share no device name, so the names in a request or a log line show which
        // driver a stream was opened on.
        card.drivers = {{"Fake", {"Guitar In"}, {"Out"}, "Guitar In", "Out"},
                        {"Other", {"Other In"}, {"Other Out"}, "Other In", "Other Out"}};
        card.midiSources = {"Keys", "Pads"};
    }

    // Can be called again in one test: emplace destroys an earlier AppAudio and builds a new one
    // over the same fakes, which keep their contents. The callbacks are set before start(), so an
    // announcement made while starting is counted too.
    AppAudio& started(bool granted = true) {
        audio.emplace(core, card, store, queue.poster(), files, log);
        audio->onCalibrationChange = [this] { ++calibrationChanges; };
        audio->onCalibrated = [this](kv::audio::Calibration const& record, std::vector<float> phrase) {
            applied.emplace_back(record, std::move(phrase));
        };
        audio->start(granted);
        return *audio;
    }

    json storedAudio() { return json::parse(store.values.at("audio")); }

    kv::test::RecordingCore core;
    kv::test::FakeSoundCard card;
    kv::test::MemoryStore store;
    kv::test::MemoryCalibrationFiles files;
    kv::test::KeptLog log;
    kv::test::MainQueue queue;
    // Optional, so that a test can fill the fakes before construction. Declared after the fakes it
    // is built over, so it is destroyed before them.
    std::optional<AppAudio> audio;
    int calibrationChanges = 0;
    std::vector<std::pair<kv::audio::Calibration, std::vector<float>>> applied;
};

// The complete reply of a refused request; comparing against it also proves that the reply carries
// no further keys.
json failure(char const* text) { return {{"ok", false}, {"error", text}}; }

}  // namespace

TEST_F(AudioRequests, SetRefusesAnythingButAnObject) {
    started();
    for (json const& argument : {json::array(), json("x"), json(nullptr)})
        EXPECT_EQ(audio->change(argument), failure("'audio.set' needs an object of settings")) << argument;
    // The refusal comes before anything is stored. The missing key also shows that starting alone
    // writes no settings.
    EXPECT_EQ(store.values.count("audio"), 0u);
}

TEST_F(AudioRequests, SwitchingMidiSourcesSavesAndResyncsWithoutReopening) {
    started();
    // Counted after started(), because starting opens the card and logs that itself.
    std::size_t const opens = card.requests.size();
    std::size_t const lines = log.lines.size();
    json const reply = audio->change({{"midiInputsOff", {"Keys"}}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["value"]["midiInputs"],
              json({{{"name", "Keys"}, {"enabled", false}}, {{"name", "Pads"}, {"enabled", true}}}));
    EXPECT_EQ(storedAudio()["midiInputsOff"], json({"Keys"}));
    // The card is told the sources to listen to, not those switched off, so "Pads" is what
    // remains.
    EXPECT_EQ(card.listened, std::vector<std::string>{"Pads"});
    EXPECT_EQ(card.requests.size(), opens);
    EXPECT_EQ(log.lines.size(), lines);
    EXPECT_EQ(store.saves, 1);

    // A buffer size in the same request does need a new stream, and the two changes together cost
    // exactly one opening.
    audio->change({{"midiInputsOff", json::array()}, {"bufferSize", 256}});
    EXPECT_EQ(card.requests.size(), opens + 1);
    EXPECT_EQ(card.requests.back().bufferSize, 256);
}

TEST_F(AudioRequests, ANewDriverClearsTheDevicesUnlessNamed) {
    started();
    // Names are stored first, so that the empty texts below can only come from the driver change.
    audio->change({{"input", "Guitar In"}, {"output", "Out"}});
    json const reply = audio->change({{"driver", "Other"}});
    // The store keeps an empty name while the request below carries the new driver's device: the
    // name is resolved at opening and is not written back as the user's choice.
    EXPECT_EQ(storedAudio()["input"], "");
    EXPECT_EQ(storedAudio()["output"], "");
    EXPECT_EQ(card.requests.back().driver, "Other");
    EXPECT_EQ(card.requests.back().input, "Other In");
    EXPECT_EQ(card.requests.back().output, "Other Out");
    EXPECT_EQ(reply["value"]["settings"]["input"], "Other In");  // shown from the open stream

    // An output named together with the driver survives the clearing.
    audio->change({{"driver", "Fake"}, {"output", "Out"}});
    EXPECT_EQ(storedAudio()["output"], "Out");
}

TEST_F(AudioRequests, AWronglyTypedValueResetsItsFieldAndTheOpenSizeIsKept) {
    // Differs from the 1024 asked for below, so that keeping the open size can be told from
    // falling back to the device's own.
    card.deviceBufferSize = 512;
    started();
    audio->change({{"bufferSize", 1024}});
    EXPECT_EQ(card.requests.back().bufferSize, 1024);
    audio->change({{"bufferSize", "large"}, {"unknown", 1}});
    // Zero is stored in place of the text; the earlier 1024 does not stay in the settings.
    EXPECT_EQ(storedAudio()["bufferSize"], 0);
    EXPECT_FALSE(storedAudio().contains("unknown"));
    EXPECT_EQ(card.requests.back().bufferSize, 1024);  // the same device keeps its size
    // An empty object is still an object, so it is accepted, and its reply shows the size of the
    // open stream although the store holds 0.
    json const reply = audio->change(json::object());
    EXPECT_EQ(reply["value"]["device"]["bufferSize"], 1024);
}

TEST_F(AudioRequests, LatencyInMillisecondsIsRoundedToATenth) {
    struct Case {
        double rate;
        int buffer, inputLatency, outputLatency;
        json latency;
    };
    // Each direction is one buffer plus the driver's own latency, over the rate. At 96000 Hz the
    // input is 64 / 96000 = 0.67 ms, shown as 0.7, the output (64 + 32) / 96000 = 1.0 ms, and the
    // round trip 160 / 96000 = 1.67 ms, shown as 1.7. At 44100 Hz, 128 frames are 2.90 ms each way
    // and 5.80 ms together.
    for (Case const& c : {Case{96000, 64, 0, 32, {{"input", 0.7}, {"output", 1.0}, {"roundTrip", 1.7}}},
                          Case{44100, 128, 0, 0, {{"input", 2.9}, {"output", 2.9}, {"roundTrip", 5.8}}}}) {
        SCOPED_TRACE(c.rate);
        store.values["audio"] = json{{"sampleRate", c.rate}, {"bufferSize", c.buffer}}.dump();
        card.deviceInputLatency = c.inputLatency;
        card.deviceOutputLatency = c.outputLatency;
        audio.reset();
        started();
        json const device = audio->state()["device"];
        EXPECT_EQ(device["latencyMs"], c.latency);
        EXPECT_EQ(device["driverLatency"], json({{"input", c.inputLatency}, {"output", c.outputLatency}}));
        EXPECT_EQ(device["xruns"], 0);
    }
}

TEST_F(AudioRequests, TheStateTakesTheLargestCallbackOnce) {
    started();
    std::vector<float> left(300), right(300);
    std::array<float*, 2> const outputs{left.data(), right.data()};
    card.play({}, outputs, 300);
    card.play({}, outputs, 100);
    // Reading the state resets the maximum: the first read gives the larger of 300 and 100, the
    // second finds no callback since. Another state() call placed before these would take the
    // value away.
    EXPECT_EQ(audio->state()["device"]["callbackSize"], 300);
    EXPECT_EQ(audio->state()["device"]["callbackSize"], 0);
}

TEST_F(AudioRequests, WithoutAStreamTheStateShowsTheStoredSettings) {
    card.drivers.clear();
    store.values["audio"] = R"({"input": "Guitar In", "output": "Speakers"})";
    started();
    json const state = audio->state();
    EXPECT_EQ(state["device"], nullptr);
    EXPECT_EQ(state["separateClocks"], false);
    EXPECT_EQ(state["drivers"], json::array());
    // "Speakers" is on no device list; without a stream the stored name is shown unchecked.
    EXPECT_EQ(state["settings"]["output"], "Speakers");
    EXPECT_EQ(state["error"], "There is no sound card here.");
    // The missing stream is told by the error; "silence" stays "none" here, unlike after a refused
    // permission, where a stream is open with a silent input.
    EXPECT_EQ(state["silence"], "none");
}

TEST_F(AudioRequests, EveryOpeningAttemptWritesOneLogLine) {
    card.drivers.clear();
    started();
    EXPECT_EQ(log.lines, (std::vector<Line>{{Level::error, "audio", "could not open nothing: There is no sound card here."}}));

    card.drivers = {{"Fake", {"Guitar In"}, {"Out"}, "Guitar In", "Out"}};
    // Answers are used up one per opening: a text makes that opening fail with it. Once they are
    // gone openings succeed again, which the restart below relies on.
    card.openAnswers = {std::string("the device is busy")};
    log.lines.clear();
    audio->open();
    EXPECT_EQ(log.lines,
              (std::vector<Line>{{Level::error, "audio", "could not open 'Guitar In' in, 'Out' out: the device is busy"}}));
    EXPECT_EQ(audio->state()["error"], "the device is busy");
    EXPECT_TRUE(audio->inputMuted());

    log.lines.clear();
    audio.reset();
    // Without the permission the output is still opened, but the input name is left empty although
    // "Guitar In" is present. That counts as a success, so it is logged as info with the reason at
    // the end.
    started(false);
    EXPECT_EQ(log.lines, (std::vector<Line>{{Level::info, "audio",
                                             "opened Fake: '' in, 'Out' out, 48000 Hz, buffer 128, driver latency 0 in, "
                                             "0 out (samples), input silent: permissionDenied"}}));
    EXPECT_EQ(audio->state()["silence"], "permissionDenied");
}

TEST_F(AudioRequests, ALostCardIsNoticedAndLoggedOncePerChangeWhileItIsRetried) {
    started();
    log.lines.clear();
    // The sound server goes away with the stream: its devices are gone from every scan.
    ASSERT_TRUE(card.loseStream());
    card.drivers.clear();
    // The one job is the loss reported by the card. The drivers were cleared before it runs, so
    // its attempt to reopen already fails.
    EXPECT_EQ(queue.runAll(), 1);
    for (int second = 0; second < 5; ++second) audio->check();
    // Six attempts were made, one from the queue and five from check(), yet the same failure is
    // logged once.
    EXPECT_EQ(log.lines, (std::vector<Line>{{Level::warning, "audio", AppAudio::lostNotice},
                                            {Level::error, "audio", "could not open nothing: There is no sound card here."}}));
    EXPECT_EQ(audio->state()["notice"], AppAudio::lostNotice);
    EXPECT_TRUE(audio->inputMuted());

    log.lines.clear();
    card.drivers = {{"Fake", {"Guitar In"}, {"Out"}, "Guitar In", "Out"}};
    // The first check reopens the stream; the other two find it running and add no line.
    for (int second = 0; second < 3; ++second) audio->check();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].message.rfind("opened Fake: 'Guitar In' in, 'Out' out", 0), 0u) << log.lines[0].message;
    EXPECT_EQ(audio->state()["notice"], AppAudio::backNotice);
    EXPECT_FALSE(audio->inputMuted());
    for (int tick = 0; tick < 90; ++tick) audio->tick();
    EXPECT_EQ(audio->state()["notice"], nullptr) << "the notice of its return goes after a while";

    // A loss whose reopening succeeds at once: noticed, then back.
    log.lines.clear();
    // This time the devices stay listed, so the one queued job both notices the loss and reopens:
    // two log lines, the warning first.
    ASSERT_TRUE(card.loseStream());
    EXPECT_EQ(queue.runAll(), 1);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], (Line{Level::warning, "audio", AppAudio::lostNotice}));
    EXPECT_EQ(audio->state()["notice"], AppAudio::backNotice);
}

TEST_F(AudioRequests, TheRigsLatencyReachesTheCardBeforeItOpensAndWithinATickOfAChange) {
    core.latency = 11;
    started();
    EXPECT_EQ(card.reportedLatency, 11);
    EXPECT_EQ(audio->state()["device"]["rigLatency"], 11);
    int announced = 0;
    // Set after starting, so that only the latency change is counted.
    audio->onChange = [&] { ++announced; };
    core.latency = 140;  // a rig with an oversampled amp
    audio->tick();
    EXPECT_EQ(card.reportedLatency, 140);
    EXPECT_EQ(audio->state()["device"]["rigLatency"], 140);
    EXPECT_EQ(announced, 1);
    // The latency is compared on each tick, and an unchanged value announces nothing.
    audio->tick();
    EXPECT_EQ(announced, 1);
}

TEST_F(AudioRequests, CalibrationStartNeedsAStepName) {
    started();
    // "none" is a step's name but cannot be started, "Level" shows that case matters, and the rest
    // are a missing name, a number and an argument that is no object.
    for (json const& argument : {json{{"step", "none"}}, json{{"step", "Level"}}, json::object(), json{{"step", 3}},
                                 json("level")}) {
        EXPECT_EQ(audio->calibration("calibration.start", argument),
                  failure("'step' must be 'input', 'buffer', 'level' or 'quiet'"))
            << argument;
    }
    EXPECT_EQ(audio->calibrator().step(), kv::audio::Step::none);
    EXPECT_EQ(calibrationChanges, 0);
    EXPECT_EQ(audio->calibration("calibration.other", {}), failure("not a setup request"));

    // An input that is not a text counts as missing: the best-ranked input is listened to.
    json const reply = audio->calibration("calibration.start", {{"step", "input"}, {"input", 5}});
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["value"]["step"], "input");
    EXPECT_EQ(reply["value"]["input"]["device"], "Guitar In");
    // The six refused requests before it announced nothing; the start that worked announces once.
    EXPECT_EQ(calibrationChanges, 1);
}

TEST_F(AudioRequests, ARefusedStartThatEndedARunningStepIsStillAnnounced) {
    started();
    ASSERT_EQ(audio->calibration("calibration.start", {{"step", "input"}})["ok"], true);
    // Cleared so that the announcement of the first start is not counted with the refusal's.
    calibrationChanges = 0;
    // Reopening after the running step, then listening, then reopening again: the listen
    // fails.
    card.openAnswers = {std::nullopt, std::string("busy")};
    json const reply = audio->calibration("calibration.start", {{"step", "input"}, {"input", "Guitar In"}});
    EXPECT_EQ(reply, failure("'Guitar In' could not be opened"));
    EXPECT_EQ(audio->calibrator().step(), kv::audio::Step::none);
    // The running step was ended before the new one failed, so the page must hear of it even
    // though the reply is an error.
    EXPECT_EQ(calibrationChanges, 1);

    // With no step to end there is no reopening beforehand: the first opening is the listening
    // itself, so a single answer is enough to refuse it.
    card.openAnswers = {std::string("busy")};
    EXPECT_EQ(audio->calibration("calibration.start", {{"step", "input"}})["ok"], false);
    EXPECT_EQ(calibrationChanges, 1);  // nothing ran, nothing to announce
}

TEST_F(AudioRequests, FinishWritesTheRecordAlwaysAndThePhraseOnlyWhenKept) {
    started();
    json const reply = audio->calibration("calibration.finish", {{"keep", false}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["value"]["firstRun"], false);
    ASSERT_EQ(files.records.size(), 1u);
    // No step has run, so the record written is a default one, and the phrase passed on with it is
    // empty.
    EXPECT_EQ(files.records[0], kv::audio::Calibration{});
    EXPECT_TRUE(files.phrases.empty());
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_TRUE(applied[0].second.empty());
    EXPECT_EQ(calibrationChanges, 1);

    audio->calibration("calibration.finish", {{"keep", "yes"}});  // not a boolean: not kept
    EXPECT_TRUE(files.phrases.empty());
    audio->calibration("calibration.finish", {{"keep", true}});
    // Keeping is decided by the request alone: the phrase is written even though nothing was
    // recorded into it.
    EXPECT_EQ(files.phrases.size(), 1u);
    EXPECT_EQ(files.records.size(), 3u);
    EXPECT_EQ(audio->calibration("calibration.get", nullptr)["value"], audio->calibrationState());
    // One announcement for each of the three finishes; "calibration.get" only reads and adds none.
    EXPECT_EQ(calibrationChanges, 3);
}

/*
 * Drives the calibrator through its input, buffer, level and quiet steps without hardware or a
 * real clock. A scripted device answers its questions and logs what it is told to do, and the
 * tests push audio into a shared probe just as an audio callback would. Time moves only through
 * the values given to start and poll, so a test first pushes samples or changes dropout counts and
 * then polls. Results are read from the state JSON, the pending and saved records, and the order
 * of the device calls.
 */
#include "kv/audio/Calibrator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "Signals.h"
#include "kv/base/Json.h"

using kv::json;
using kv::audio::Calibration;
using kv::audio::Calibrator;
using kv::audio::Step;
using kv::test::rate;

namespace {

/// A sound card as the calibrator sees it: scripted answers, and a record of every call.
class ScriptedDevice final : public kv::audio::CalibrationDevice {
public:
    // The better input stands second, so a calibrator that simply took the first name would fail
    // the input test.
    std::vector<std::string> inputNames{"Built-in Microphone", "USB Guitar Interface"};
    std::vector<std::string> channelNames{"Input 1", "Input 2"};
    std::vector<int> sizes{64, 128, 256, 512};
    // Inside this class the name hides kv::test::rate. The helpers below use the test constant,
    // which has to agree with this value for durations in samples and in seconds to match.
    double rate = 48000.0;
    bool quick = true;
    std::int64_t dropouts = 0;
    // Holds the calls that change the device, in order. The plain queries, such as inputs,
    // bufferSizes and driverDropouts, are not logged, so tests don't depend on how often they are
    // asked.
    std::vector<std::string> calls;

    std::vector<std::string> inputs() override { return inputNames; }
    // Accepts any name, listed or not. A test scripts a failed opening by emptying channelNames.
    std::vector<std::string> listen(std::string const& input) override {
        calls.push_back("listen " + input);
        return channelNames;
    }
    void useInput(std::string const& input, int channel) override {
        calls.push_back("useInput " + input + " " + std::to_string(channel));
    }
    void stopListening() override { calls.push_back("stopListening"); }
    std::vector<int> bufferSizes() override { return sizes; }
    void tryBufferSize(int size) override { calls.push_back("try " + std::to_string(size)); }
    void keepBufferSize(int size) override { calls.push_back("keep " + std::to_string(size)); }
    void endBufferTrials() override { calls.push_back("endBufferTrials"); }
    double sampleRate() override { return rate; }
    bool quickBufferSearch() override { return quick; }
    std::int64_t driverDropouts() override { return dropouts; }
};

using Calls = std::vector<std::string>;

/// One callback of the audio thread: `levels` are each channel's constant sample value.
void playLevels(kv::InputProbe& probe, std::vector<float> const& levels, double now) {
    // The blocks and the pointer list are built before the audio scope opens, because that scope
    // guards against allocation and should cover the push alone.
    std::vector<std::vector<float>> blocks;
    std::vector<float const*> pointers;
    for (float const level : levels) blocks.emplace_back(64, level);
    for (auto const& block : blocks) pointers.push_back(block.data());
    kv::test::AudioThreadScope audio("InputProbe::push");
    probe.push(pointers, 64, now, rate);
}

/// The samples, one callback of up to 1024 frames at a time, into the capture channel.
void playSamples(kv::InputProbe& probe, std::vector<float> const& samples) {
    // The last callback carries the remainder: 48000 samples make 46 callbacks of 1024 frames and
    // one of 896.
    for (std::size_t at = 0; at < samples.size(); at += 1024) {
        float const* channel = samples.data() + at;
        kv::test::AudioThreadScope audio("InputProbe::push");
        // Only one channel pointer is passed, so the probe's capture channel must be 0 for the
        // samples to reach the ring. Time -1.0 and rate 0.0 carry no real timing, so this helper
        // suits the level and quiet steps but not a test that counts late callbacks.
        probe.push(std::span<float const* const>(&channel, 1), std::min<std::size_t>(1024, samples.size() - at), -1.0,
                   0.0);
    }
}

/// A record with some fields set.
template <typename Edit>
Calibration recordWith(Edit edit) {
    Calibration record;
    edit(record);
    return record;
}

// Turns decibels into a sample value: -20 gives 0.1 and -70 gives about 0.000316.
float fromDb(float db) { return std::pow(10.0f, db / 20.0f); }

// The calibrator holds on to neither a copy of the script nor its own probe here: tests change
// both members after building it and expect the next start or poll to see the change.
class CalibratorTest : public testing::Test {
protected:
    ScriptedDevice device;
    kv::InputProbe probe;
};

}  // namespace

TEST(CalibrationStep, NamesAreExact) {
    EXPECT_EQ(kv::audio::stepNamed("level"), Step::level);
    EXPECT_EQ(kv::audio::stepNamed("input"), Step::input);
    // "none" is what stepName prints for a value outside the steps, yet it is not accepted as a
    // name, so the two functions are not full inverses.
    for (char const* name : {"Level", " level", "none", ""}) EXPECT_EQ(kv::audio::stepNamed(name), std::nullopt) << name;
    EXPECT_EQ(kv::audio::stepName(static_cast<Step>(7)), "none");
    EXPECT_EQ(kv::audio::stepName(Step::quiet), "quiet");
}

TEST_F(CalibratorTest, StateWithNothingRun) {
    Calibrator calibrator(device, probe, std::nullopt);
    json const expected = {{"firstRun", true}, {"saved", nullptr},  {"pending", Calibration{}.toJson()},
                           {"step", nullptr},  {"progress", 0.0},   {"input", nullptr},
                           {"buffer", nullptr}, {"level", nullptr}, {"quiet", nullptr}};
    EXPECT_EQ(calibrator.state(), expected);
    EXPECT_TRUE(device.calls.empty());
    // With no step running, poll reports false, and building the calibrator has not touched the
    // device.
    EXPECT_FALSE(calibrator.poll(1.0));
}

TEST_F(CalibratorTest, InputStepFindsTheChannelThatRisesTwentyDecibelsForAQuarterSecond) {
    Calibrator calibrator(device, probe, std::nullopt);
    // An empty name asks the calibrator to choose, and it takes the top of its ranking.
    ASSERT_EQ(calibrator.start(Step::input, 100.0, ""), std::nullopt);
    EXPECT_EQ(device.calls, Calls{"listen USB Guitar Interface"});  // the best-ranked input
    EXPECT_TRUE(probe.active);
    double now = 100.0;
    for (int poll = 1; poll <= 3; ++poll) {  // channel 1 at -70 dB: the quietest it gets
        // 0.0625 is exact in binary, so four polls add up to exactly 0.25 s and the step must end
        // on the fourth, not one poll later through rounding.
        now += 0.0625;
        playLevels(probe, {0.0f, fromDb(-70.0f)}, now);
        ASSERT_TRUE(calibrator.poll(now));
    }
    for (int poll = 1; poll <= 4; ++poll) {  // then -20 dB: 0.0625 s of playing per poll
        now += 0.0625;
        playLevels(probe, {0.0f, fromDb(-20.0f)}, now);
        // The poll that completes the step still returns true; only the step name shows that it is
        // over.
        ASSERT_TRUE(calibrator.poll(now));
        EXPECT_EQ(calibrator.step(), poll < 4 ? Step::input : Step::none) << poll;
    }
    json const state = calibrator.state();
    // Channels count from 0, so 1 is "Input 2". The silent first channel reads -100 dB, the bottom
    // of the scale, and does not win.
    EXPECT_EQ(state["input"]["found"], 1);
    EXPECT_EQ(state["input"]["done"], true);
    EXPECT_EQ(state["input"]["device"], "USB Guitar Interface");
    EXPECT_EQ(state["input"]["devices"], json({"USB Guitar Interface", "Built-in Microphone"}));
    EXPECT_EQ(state["input"]["channels"],
              json({{{"name", "Input 1"}, {"levelDb", -100.0}}, {{"name", "Input 2"}, {"levelDb", -20.0}}}));
    EXPECT_EQ(state["progress"], 1.0);
    EXPECT_EQ(calibrator.pending().input, "USB Guitar Interface");
    EXPECT_EQ(calibrator.pending().channel, 1);
    // Success hands the input over with useInput, and no stopListening comes before or after it.
    // The timeout test below expects the opposite.
    EXPECT_EQ(device.calls, (Calls{"listen USB Guitar Interface", "useInput USB Guitar Interface 1"}));
    EXPECT_FALSE(probe.active);
}

TEST_F(CalibratorTest, InputStepNeverTakesASteadyChannelAndGivesUpAfterThirtySeconds) {
    Calibrator calibrator(device, probe, recordWith([](Calibration& r) { r.input = "Old"; r.channel = 3; }));
    ASSERT_EQ(calibrator.start(Step::input, 0.0, "Anything"), std::nullopt);
    EXPECT_EQ(device.calls, Calls{"listen Anything"});  // a given name is used as it is
    double now = 0.0;
    while (calibrator.step() == Step::input) {
        now += 0.5;
        // Channel 0 is loud from the first poll, so it has no quieter level of its own to rise
        // from. Being loud is not enough to be found.
        playLevels(probe, {fromDb(-20.0f), 0.0f}, now);
        calibrator.poll(now);
        // Keeps a step that fails to time out from looping forever.
        ASSERT_LE(now, 30.0);
    }
    EXPECT_EQ(now, 30.0);
    json const state = calibrator.state();
    EXPECT_EQ(state["input"]["found"], nullptr);
    EXPECT_EQ(state["input"]["done"], true);
    EXPECT_EQ(device.calls, (Calls{"listen Anything", "stopListening"}));
    // A search without a result is done but leaves the earlier input and channel in the pending
    // record.
    EXPECT_EQ(calibrator.pending().input, "Old");
    EXPECT_EQ(calibrator.pending().channel, 3);
}

TEST_F(CalibratorTest, RefusedStartsGiveTheirTextsAndLeaveNoStep) {
    Calibrator calibrator(device, probe, std::nullopt);
    device.inputNames.clear();
    EXPECT_EQ(calibrator.start(Step::input, 0.0, ""), "there is no input to listen to");
    // No channels in the answer to listen means that the input did not open, and the refusal
    // quotes the requested name.
    device.channelNames.clear();
    EXPECT_EQ(calibrator.start(Step::input, 0.0, "USB Audio Interface"),
              "'USB Audio Interface' could not be opened");
    EXPECT_EQ(calibrator.step(), Step::none);
    // Both sizes lie outside the range of 32 to 1024 that the search will try, so no candidate is
    // left.
    device.sizes = {16, 2048};
    EXPECT_EQ(calibrator.start(Step::buffer, 0.0, ""), "the sound card offers no buffer sizes to try");
    EXPECT_EQ(calibrator.step(), Step::none);
    EXPECT_FALSE(probe.active);
    // Starting no step is not an error: it gives no refusal text.
    EXPECT_EQ(calibrator.start(Step::none, 0.0, ""), std::nullopt);
}

TEST_F(CalibratorTest, QuickBufferSearchKeepsTheFirstSizeWithoutDropouts) {
    Calibrator calibrator(device, probe, std::nullopt);
    ASSERT_EQ(calibrator.start(Step::buffer, 10.0, ""), std::nullopt);
    EXPECT_EQ(device.calls, Calls{"try 64"});
    // The baseline is the dropout total at the first poll at least 0.25 s into the trial. Later
    // totals are counted from it.
    calibrator.poll(10.5);  // baseline taken
    device.dropouts = 2;
    calibrator.poll(11.0);
    EXPECT_EQ(calibrator.state()["buffer"]["trials"][0]["dropouts"], 2);
    // A quick trial lasts 1.25 s, the settling quarter second and one second of counting, so the
    // one begun at 10.0 ends here and 128 starts at 11.25.
    calibrator.poll(11.25);  // 64 is over, with dropouts: 128 next
    EXPECT_EQ(device.calls, (Calls{"try 64", "try 128"}));
    // The device total is still 2, left over from the first size. Taken as the new baseline, it
    // leaves 128 with no dropouts of its own.
    calibrator.poll(11.5);
    calibrator.poll(12.5);
    EXPECT_EQ(calibrator.step(), Step::none);
    EXPECT_EQ(device.calls, (Calls{"try 64", "try 128", "keep 128"}));
    json const buffer = calibrator.state()["buffer"];
    EXPECT_EQ(buffer["chosen"], 128);
    EXPECT_EQ(buffer["done"], true);
    // The milliseconds are the buffer's length rounded to one decimal: 64 / 48000 s is 1.33 ms,
    // shown as 1.3, and 128 gives 2.67, shown as 2.7.
    EXPECT_EQ(buffer["trials"], json({{{"size", 64}, {"ms", 1.3}, {"dropouts", 2}, {"done", true}},
                                      {{"size", 128}, {"ms", 2.7}, {"dropouts", 0}, {"done", true}}}));
    EXPECT_EQ(calibrator.pending().bufferSize, 128);
}

TEST_F(CalibratorTest, BufferSearchWhoseSizesAllFailTakesTheNextLargerOrTheLargest) {
    for (bool const quick : {true, false}) {
        SCOPED_TRACE(quick);
        // Both passes share the fixture's device, so its log and its total must be reset for the
        // second one.
        device.calls.clear();
        device.dropouts = 0;
        device.quick = quick;
        Calibrator calibrator(device, probe, std::nullopt);
        ASSERT_EQ(calibrator.start(Step::buffer, 0.0, ""), std::nullopt);
        double now = 0.0;
        while (calibrator.step() == Step::buffer) {
            now += 0.125;
            // Raised before the poll, every half second, so each trial sees at least one new
            // dropout after its baseline. Steps of 0.125 are exact, which lets fmod hit 0.0.
            if (std::fmod(now, 0.5) == 0.0) ++device.dropouts;
            calibrator.poll(now);
        }
        // The quick search tries three sizes and then keeps 512 untried, as the next larger one.
        // The full search has tried them all, so it falls back on the largest although that failed
        // too.
        Calls const expected = quick ? Calls{"try 64", "try 128", "try 256", "keep 512"}
                                     : Calls{"try 64", "try 128", "try 256", "try 512", "keep 512"};
        EXPECT_EQ(device.calls, expected);
        EXPECT_EQ(calibrator.state()["buffer"]["trials"].size(), quick ? 3u : 4u);
        // Three quick trials of 1.25 s end at 3.75 s, and four full ones of 2.75 s end at 11.0 s.
        EXPECT_EQ(now, quick ? 3.75 : 11.0);
    }
}

TEST_F(CalibratorTest, DropoutsInATrialsFirstQuarterSecondAndAFallingTotalDoNotFailIt) {
    device.sizes = {256};
    Calibrator calibrator(device, probe, std::nullopt);
    ASSERT_EQ(calibrator.start(Step::buffer, 0.0, ""), std::nullopt);
    device.dropouts = 5;
    calibrator.poll(0.125);
    // The total joins the driver's dropouts with the probe's late callbacks, here 5 + 3.
    probe.lateCallbacks += 3;
    calibrator.poll(0.25);  // baseline 8
    device.dropouts = 1;    // the driver's count restarted
    // The total is now 1 + 3 = 4, below the baseline of 8. The trial must show 0 rather than a
    // negative or wrapped count.
    calibrator.poll(0.5);
    EXPECT_EQ(calibrator.state()["buffer"]["trials"][0]["dropouts"], 0);
    calibrator.poll(1.0);
    // One trial of 1.25 s is the whole search here, so 1.0 s in gives 1.0 / 1.25 = 0.8.
    EXPECT_EQ(calibrator.state()["progress"], 0.8);
    calibrator.poll(1.25);
    EXPECT_EQ(device.calls, (Calls{"try 256", "keep 256"}));
    EXPECT_EQ(calibrator.state()["buffer"]["trials"][0], json({{"size", 256}, {"ms", 5.3}, {"dropouts", 0}, {"done", true}}));
}

TEST_F(CalibratorTest, LevelStepMeasuresEightSecondsAndMakesAPhrase) {
    // Starts with a guard of -4 so that the check further down can show a new level measurement
    // putting it back to 0.
    Calibrator calibrator(device, probe, recordWith([](Calibration& r) { r.guardDb = -4.0f; }));
    ASSERT_EQ(calibrator.start(Step::level, 0.0, ""), std::nullopt);
    json const running = calibrator.state()["level"];
    EXPECT_EQ(running, json({{"liveDb", -100.0}, {"done", false}}));
    // One second holds 220 whole cycles, so repeating it leaves no jump. Amplitude 0.5 is -6.02
    // dB, which reads as -6.0 and needs no trim.
    std::vector<float> const playing = kv::test::sine(220.0, rate, 48000, 0.5);
    for (int second = 1; second <= 8; ++second) {
        // A second of samples fits in the ring of 65536, so polling after each one loses nothing.
        playSamples(probe, playing);
        calibrator.poll(second);
        if (second == 4) {
            EXPECT_EQ(calibrator.state()["level"]["liveDb"], -6.0);
        }
    }
    EXPECT_EQ(calibrator.step(), Step::none);
    EXPECT_EQ(calibrator.state()["level"],
              json({{"liveDb", -6.0}, {"done", true}, {"peakDb", -6.0}, {"trimDb", 0.0}, {"advice", "ok"}}));
    EXPECT_EQ(calibrator.pending().peakDb, -6.0f);
    EXPECT_EQ(calibrator.pending().trimDb, 0.0f);
    EXPECT_EQ(calibrator.pending().guardDb, 0.0f);
    EXPECT_GT(calibrator.phrase().size(), 7u * 48000u);

    // A silent recording changes neither the record nor the phrase.
    std::size_t const phraseLength = calibrator.phrase().size();
    ASSERT_EQ(calibrator.start(Step::level, 20.0, ""), std::nullopt);
    // 0.001 is -60 dB, low enough to be judged silent.
    playSamples(probe, std::vector<float>(48000, 0.001f));
    calibrator.poll(28.0);
    EXPECT_EQ(calibrator.state()["level"]["advice"], "silent");
    EXPECT_EQ(calibrator.pending().peakDb, -6.0f);
    EXPECT_EQ(calibrator.phrase().size(), phraseLength);
}

TEST_F(CalibratorTest, QuietStepSkipsItsFirstHalfSecondAndUsesThePendingTrim) {
    for (std::optional<float> const trim : {std::optional<float>(), std::optional<float>(6.0f)}) {
        SCOPED_TRACE(trim.value_or(0.0f));
        Calibrator calibrator(device, probe, recordWith([&](Calibration& r) { r.trimDb = trim; }));
        ASSERT_EQ(calibrator.start(Step::quiet, 0.0, ""), std::nullopt);
        // This click and the second of tone make 72000 samples before the first poll, 6464 more
        // than the ring holds. The lost ones are the oldest, all from the click.
        playSamples(probe, std::vector<float>(24000, 0.9f));  // the click of settling down
        playSamples(probe, kv::test::sine(1000.0, rate, 48000, 0.01));
        calibrator.poll(2.0);
        playSamples(probe, kv::test::sine(1000.0, rate, 48000, 0.01));
        calibrator.poll(4.0);
        EXPECT_EQ(calibrator.step(), Step::none);
        float const t = trim.value_or(0.0f);
        // The sine's RMS is 3 dB under its peak of -40 dB, hence -43. The trim is added to floor
        // and gate alike, so 6 dB gives -37 and -28.
        EXPECT_EQ(calibrator.pending().noiseFloorDb, -43.0f + t);
        EXPECT_EQ(calibrator.pending().gateDb, -34.0f + t);
        EXPECT_EQ(calibrator.pending().humHz, 0);
        json const quiet = calibrator.state()["quiet"];
        EXPECT_EQ(quiet["done"], true);
        EXPECT_EQ(quiet["humHz"], 0);
        EXPECT_EQ(quiet["noiseFloorDb"], -43.0 + t);
    }
}

TEST_F(CalibratorTest, ACaptureThatFallsBehindTheRingLosesTheOldestSamples) {
    Calibrator calibrator(device, probe, std::nullopt);
    ASSERT_EQ(calibrator.start(Step::level, 0.0, ""), std::nullopt);
    std::vector<float> loudThenQuiet(100000, 0.01f);
    // Of 100000 samples the newest 65536 remain, so this one is gone by the poll, and the peak is
    // that of the rest: 0.01, or -40 dB.
    loudThenQuiet[0] = 0.9f;  // overwritten in the ring before the poll
    playSamples(probe, loudThenQuiet);
    calibrator.poll(8.0);
    EXPECT_EQ(calibrator.state()["level"]["peakDb"], -40.0);
}

TEST_F(CalibratorTest, StartingAnotherStepEndsTheRunningOne) {
    Calibrator calibrator(device, probe, std::nullopt);
    ASSERT_EQ(calibrator.start(Step::input, 0.0, ""), std::nullopt);
    // The running step must let go of the device first, so stopListening has to come before the
    // first buffer trial.
    ASSERT_EQ(calibrator.start(Step::buffer, 0.0, ""), std::nullopt);
    calibrator.stop();
    EXPECT_EQ(device.calls, (Calls{"listen USB Guitar Interface", "stopListening", "try 64", "endBufferTrials"}));
    EXPECT_EQ(calibrator.step(), Step::none);
    EXPECT_FALSE(probe.active);
}

TEST_F(CalibratorTest, FinishKeepsOrRevertsAndAlwaysLeavesASavedRecord) {
    Calibrator first(device, probe, std::nullopt);
    ASSERT_EQ(first.start(Step::buffer, 0.0, ""), std::nullopt);
    // One late poll is enough to finish the trial, and with no dropouts the first size is kept.
    first.poll(1.25);
    EXPECT_EQ(first.pending().bufferSize, 64);
    // Without an earlier record, reverting saves an empty one. The first run is then over, and the
    // pending size of 64 is dropped.
    EXPECT_EQ(first.finish(false), Calibration{});
    EXPECT_EQ(first.state()["firstRun"], false);
    EXPECT_EQ(first.saved(), Calibration{});
    EXPECT_EQ(first.pending(), Calibration{});

    Calibrator kept(device, probe, std::nullopt);
    ASSERT_EQ(kept.start(Step::buffer, 0.0, ""), std::nullopt);
    kept.poll(1.25);
    Calibration const record = kept.finish(true);
    EXPECT_EQ(record.bufferSize, 64);
    EXPECT_EQ(kept.saved(), record);
    EXPECT_EQ(kept.pending(), record);
}

TEST_F(CalibratorTest, NoteGuardWritesThePendingRecordAndTheSavedOneWhenThereIsOne) {
    Calibrator fresh(device, probe, std::nullopt);
    fresh.noteGuard(-6.5f);
    EXPECT_EQ(fresh.pending().guardDb, -6.5f);
    // A guard change alone must not create a saved record, since that would end the first run.
    EXPECT_FALSE(fresh.saved());

    Calibrator calibrated(device, probe, recordWith([](Calibration& r) { r.trimDb = 3.0f; r.guardDb = -6.0f; }));
    calibrated.noteGuard(-6.5f);
    EXPECT_EQ(calibrated.pending().guardDb, -6.5f);
    EXPECT_EQ(calibrated.saved()->guardDb, -6.5f);
}

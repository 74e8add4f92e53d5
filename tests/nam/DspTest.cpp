/*
 * Tests the behaviour models share whatever their architecture: the facts they report, silence
 * before reset, splitting of long blocks, in-place processing, prewarm, refusal of impossible
 * sizes and the process-wide fast tanh switch. Most inputs are small captures with weights chosen
 * by hand, parsed into data, built into a model and reset before they are played. The fixture test
 * reads real capture files instead and is skipped when their folder is absent. The switch cannot
 * be undone within a process, so its test runs in a child.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "CaptureJson.h"
#include "SharedFixtures.h"
#include "kv/nam/Activation.h"
#include "kv/nam/Version.h"

namespace {

using kv::json;
using kv::test::buildCapture;
using kv::test::captureJson;
using kv::test::render;

// A file that cannot be read makes the parser throw, which GoogleTest reports as a failure of the
// calling test.
json capture(std::filesystem::path const& file) {
    std::ifstream stream(file);
    return json::parse(stream);
}

// What one fixture must report. An empty optional is itself an expectation: the model must then
// report no value, as the LSTM does for its receptive field.
struct Facts {
    char const* file;
    double expectedRate;
    std::optional<double> loudness;
    std::optional<std::int64_t> receptiveField;
    std::int64_t prewarm;
    std::size_t weights;
};

TEST(Dsp, FixturesReportWhatTheReferenceReports) {
    auto const shared = kv::test::sharedFixtures();
    if (shared.empty()) GTEST_SKIP() << "the shared fixtures folder is not there";
    Facts const table[] = {
        {"linear-rf4-bias.nam", 48000, std::nullopt, 4, 0, 5},
        {"lstm-1x3.nam", 48000, -37.8406868, std::nullopt, 24000, 70},
        {"wavenet-feather.nam", -1, std::nullopt, 4093, 4093, 3026},
        {"wavenet-standard.nam", -1, -8.50129223, 4093, 4093, 13802},
    };
    for (Facts const& facts : table) {
        SCOPED_TRACE(facts.file);
        json const file = capture(shared / "nam" / facts.file);
        auto const data = kv::nam::dspDataFromJson(file);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->weights.size(), facts.weights);
        EXPECT_EQ(kv::nam::versionSupport(data->version), kv::nam::VersionSupport::full);
        auto model = buildCapture(file);
        ASSERT_TRUE(model);
        EXPECT_EQ(model->expectedSampleRate(), facts.expectedRate);
        EXPECT_EQ(model->inputChannels(), 1);
        EXPECT_EQ(model->outputChannels(), 1);
        EXPECT_FALSE(model->supportsArbitrarySampleRate());
        // This has to be an ASSERT, because the model's optional is dereferenced below whenever
        // the table holds a loudness.
        ASSERT_EQ(model->loudness().has_value(), facts.loudness.has_value());
        if (facts.loudness) {
            EXPECT_NEAR(*model->loudness(), *facts.loudness, 1e-7);
        }
        EXPECT_EQ(model->receptiveField(), facts.receptiveField);
        EXPECT_EQ(model->prewarmSamples(), facts.prewarm);
    }
    auto lstm = buildCapture(capture(shared / "nam" / "lstm-1x3.nam"));
    ASSERT_TRUE(lstm);
    EXPECT_EQ(lstm->inputLevelDbu(), 18.3f);
    EXPECT_EQ(lstm->outputLevelDbu(), 12.3f);
}

// Plays y[t] = 2 x[t] + x[t-1] + 0.5: the taps start at the current sample and the bias comes
// last. The bias makes even silent input audible, which tells a running model from one that has
// not been reset.
json gainCapture() { return captureJson("Linear", {{"receptive_field", 2}, {"bias", true}}, {2.0, 1.0, 0.5}); }

TEST(Dsp, SilentBeforeResetAndLongBlocksPlayInPieces) {
    auto data = kv::nam::dspDataFromJson(gainCapture());
    ASSERT_TRUE(data);
    auto built = kv::nam::buildDsp(*data);
    ASSERT_TRUE(built.model);
    EXPECT_FALSE(built.model->prewarmsOnReset());
    std::vector<float> samples{1, 1, 1};
    // A running model would give at least the bias of 0.5 here, so zeros show that it is not
    // playing yet.
    EXPECT_EQ(render(*built.model, samples, 3), (std::vector<float>{0, 0, 0}));

    built.model->reset(48000.0, 2);
    std::vector<float> const input{1, 0, 0, 2, 0};
    std::vector<float> output(input.size());
    {
        kv::test::AudioThreadScope audio("Dsp::process");
        float const* in = input.data();
        float* out = output.data();
        // Five frames go in with one call although reset announced blocks of 2. The previous
        // sample must survive each internal split: the 2 at index 3 gives 2 x 2 + 0.5 = 4.5, then
        // 2 + 0.5 = 2.5 at index 4.
        built.model->process(&in, &out, 5);
    }
    EXPECT_EQ(output, (std::vector<float>{2.5f, 1.5f, 0.5f, 4.5f, 2.5f}));
    // In place.
    built.model->reset(48000.0, 8);
    std::vector<float> inPlace = input;
    float* io = inPlace.data();
    // Input and output share memory, so x[t-1] may already be overwritten when it is needed.
    // Reading 2.5 back in place of the first input would make the second output 3.0 instead of
    // 1.5.
    built.model->process(&io, &io, 5);
    EXPECT_EQ(inPlace, output);
}

TEST(Dsp, PrewarmOnResetIsTheModelsOwnSetting) {
    // The LSTM plays its bias path; with prewarm the first output is the settled one.
    std::vector<double> weights{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0.9, 1, 0};
    // With silent input and zero gate biases every gate sits at sigmoid(0) = 0.5. The first frame
    // therefore halves the stored cell state from 0.9 to 0.45, and the output gate halves
    // tanh(0.45).
    json const lstm = captureJson("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1}}, weights, 8000.0);
    auto cold = buildCapture(lstm, 64, false);
    auto warm = buildCapture(lstm, 64, true);
    ASSERT_TRUE(cold && warm);
    float const coldFirst = render(*cold, {0}, 64)[0];
    float const warmFirst = render(*warm, {0}, 64)[0];
    EXPECT_NEAR(coldFirst, 0.5f * std::tanh(0.45f), 1e-6f) << "the file's cell state 0.9, halved once";
    EXPECT_NEAR(warmFirst, 0.0f, 1e-6f) << "the cell state decays to 0 in the 4000 frames of prewarm";
    // Changing the setting does not run the prewarm by itself; the reset that follows does, and
    // brings this model to the same first output as the warm one.
    cold->setPrewarmOnReset(true);
    cold->reset(8000.0, 64);
    EXPECT_EQ(render(*cold, {0}, 64)[0], warmFirst);
}

// Sizes far beyond any capture, given with a handful of weights straight to the builder
// (which the file checks would refuse first): each is an error, not an overflow of the
// builder's arithmetic, which the sanitizer build stops on.
TEST(Dsp, SizesNoCaptureCouldHoldAreErrors) {
    using kv::test::buildError;
    using kv::test::waveNetArray;
    using kv::test::waveNetConfig;
    // Gating needs two rows for each bottleneck channel, so 2^30 channels ask for 2^31 rows, one
    // more than a 32-bit int can hold.
    json gated = waveNetArray(1, 1, {1}, 1, "Tanh", 1, false);
    gated["bottleneck"] = 1 << 30;
    gated["gating_mode"] = "gated";
    struct Case {
        char const* what;
        json capture;
    };
    // The sizes sit just past the int limit of 2^31 - 1 once multiplied out. A kernel of 3 with
    // dilation 2^30, for instance, spans (3 - 1) x 2^30 = 2^31 frames. The width of 1e12 is out of
    // range before any multiplication.
    Case const cases[] = {
        {"LSTM gates of 4 x 2^29 rows",
         captureJson("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1 << 29}}, {0, 0, 0})},
        {"LSTM of the largest width",
         captureJson("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1e12}}, {0, 0, 0})},
        {"gated bottleneck of 2^30", captureJson("WaveNet", waveNetConfig({gated}), {1, 1, 1})},
        {"two taps 2^31 frames apart",
         captureJson("WaveNet", waveNetConfig({waveNetArray(1, 1, {1 << 30}, 3, "Tanh", 1, false)}),
                     {1, 1, 1, 1, 0, 0, 1, 0, 1, 1})},
        {"a head rechannel 2^31 frames long", [] {
             // The head object stands in for the two plain head keys, so they are removed before
             // it is added.
             json array = waveNetArray(1, 1, {1}, 1, "Tanh", 1, false);
             array.erase("head_size");
             array.erase("head_bias");
             array["head"] = {{"out_channels", 1}, {"kernel_size", 3}, {"bias", false}, {"head_dilation", 1 << 30}};
             return captureJson("WaveNet", waveNetConfig({array}), {1, 1, 0, 0, 1, 0, 1, 1, 1, 1});
         }()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(buildError(c.capture), "");
    }
    // A rate no capture has still gives a prewarm the model can count.
    auto fast = buildCapture(
        captureJson("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1}}, std::vector<double>(16), 1e300), 1);
    ASSERT_TRUE(fast);
    // Half a second at this rate would not fit a 64-bit count, and a careless conversion could
    // come out negative or zero. The model is built without prewarm, so the count is read here but
    // never played.
    EXPECT_GT(fast->prewarmSamples(), 0);
}

// The process-wide switch may be turned on while other threads build and play models;
// models built after it use the fast formula.
void switchFastTanhOnWhileModelsAreBuilt() {
    // These weights pass the input through unscaled and leave the activation as the one step that
    // changes it, so an input of 1 comes out as exactly tanh(1) in whichever formula the model was
    // built with.
    json const capture = captureJson(
        "WaveNet",
        kv::test::waveNetConfig({kv::test::waveNetArray(1, 1, {1}, 1, "Tanh", 1, false)}),
        {1, 1, 0, 0, 1, 0, 1, 1});
    auto const data = kv::nam::dspDataFromJson(capture);
    ASSERT_TRUE(data);
    std::vector<std::thread> builders;
    std::atomic<int> built{0};
    for (int t = 0; t < 4; ++t)
        builders.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto result = kv::nam::buildDsp(*data);
                if (!result.model) continue;
                result.model->reset(48000.0, 16);
                float x = 1.0f, y = 0.0f;
                float const* in = &x;
                float* out = &y;
                result.model->process(&in, &out, 1);
                // Either formula is right, since the switch may flip before or after this build.
                // The comparison is exact, so a blend of the two would not count.
                if (y == std::tanh(1.0f) || y == kv::nam::fastTanh(1.0f)) ++built;
            }
        });
    kv::nam::enableFastTanh();
    // Joining must come before the checks: the threads use data and built by reference, and
    // destroying a joinable std::thread ends the process.
    for (auto& thread : builders) thread.join();
    // Four threads with 20 builds each; a failed build or a wrong sample leaves the count short.
    EXPECT_EQ(built.load(), 80);
    EXPECT_TRUE(kv::nam::fastTanhEnabled());
    // Built with default options so that the switch decides; buildCapture would pass its own
    // fastTanh choice.
    auto after = kv::nam::buildDsp(*data);
    ASSERT_TRUE(after.model);
    after.model->reset(48000.0, 1);
    EXPECT_EQ(render(*after.model, {1.0f}, 1)[0], kv::nam::fastTanh(1.0f));
}

// Once on, the switch stays on for the process: it is turned on in a child process, so
// that the tests after this one still build models with the exact tanh.
TEST(Dsp, FastTanhSwitchIsSafeWhileModelsAreBuilt) {
    // Failures recorded in the child do not reach the parent, so the exit code carries them. _Exit
    // skips the usual flushing of stdio, hence the fflush that keeps the child's messages.
    EXPECT_EXIT(
        {
            switchFastTanhOnWhileModelsAreBuilt();
            std::fflush(stdout);
            std::_Exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    // The child changed its own copy of the switch, so it must still be off in this process.
    EXPECT_FALSE(kv::nam::fastTanhEnabled());
}

}  // namespace

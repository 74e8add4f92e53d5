/*
 * Checks the Linear model's tap order, its weight layout across channels, the configurations it
 * refuses and its independence from block size. Small captures are built from JSON, run through
 * play in blocks and compared exactly with values worked out by hand. The long response is checked
 * at one frame against a direct sum, then that same run serves as the reference for other block
 * sizes.
 */
#include "CaptureJson.h"

#include <gtest/gtest.h>

namespace {

using kv::json;
using kv::test::buildCapture;
using kv::test::buildError;
using kv::test::captureJson;

json linearConfig(int taps, bool bias, int in = 1, int out = 1) {
    return {{"receptive_field", taps}, {"bias", bias}, {"in_channels", in}, {"out_channels", out}};
}

// Runs two-channel-capable models: input channels as given, outputs collected.
std::vector<std::vector<float>> play(kv::nam::Dsp& model, std::vector<std::vector<float>> const& input, int block) {
    // The frame count comes from the first channel alone, so there must be one, and a second must
    // be at least as long.
    std::size_t const frames = input.front().size();
    std::vector<std::vector<float>> output(static_cast<std::size_t>(model.outputChannels()),
                                           std::vector<float>(frames));
    kv::test::AudioThreadScope audio("Linear::process");
    for (std::size_t done = 0; done < frames; done += static_cast<std::size_t>(block)) {
        // The last block may be short: 5 frames in blocks of 2 run as 2, 2 and 1.
        int const n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), frames - done));
        // Two pointers each way limit this helper to models of at most two channels; an absent
        // second channel is passed as null.
        float const* in[2] = {input[0].data() + done, input.size() > 1 ? input[1].data() + done : nullptr};
        float* out[2] = {output[0].data() + done, output.size() > 1 ? output[1].data() + done : nullptr};
        model.process(in, out, n);
    }
    return output;
}

// The impulse reads the taps out in order, each with the bias of 0.5 added. Frame 3 is past the
// last tap and shows the bias alone; frame 4 gives 2 * 1 + 0.5. Blocks of 2 split the response, so
// the history must survive from one process call to the next.
TEST(Linear, FirstTapMultipliesTheCurrentSampleAndTheBiasComesLast) {
    auto model = buildCapture(captureJson("Linear", linearConfig(3, true), {1, 10, 100, 0.5}), 2);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->receptiveField(), 3);
    EXPECT_EQ(model->prewarmSamples(), 0);
    auto const y = play(*model, {{1, 0, 0, 0, 2}}, 2)[0];
    EXPECT_EQ(y, (std::vector<float>{1.5f, 10.5f, 100.5f, 0.5f, 2.5f}));
}

TEST(Linear, SeveralChannels) {
    // The same filter on each channel.
    auto same = buildCapture(captureJson("Linear", linearConfig(2, true, 2, 2), {1, 2, 0.5}), 4);
    ASSERT_TRUE(same);
    auto y = play(*same, {{1, 0, 0}, {0, 1, 0}}, 4);
    EXPECT_EQ(y[0], (std::vector<float>{1.5f, 2.5f, 0.5f}));
    EXPECT_EQ(y[1], (std::vector<float>{0.5f, 1.5f, 2.5f}));
    // One filter per output from a mono input, a bias per output.
    auto spread = buildCapture(captureJson("Linear", linearConfig(2, true, 1, 2), {1, 2, 3, 4, 0.5, -0.5}), 4);
    ASSERT_TRUE(spread);
    // Weights run filter by filter with the biases at the end: output 0 uses taps 1, 2 and bias
    // 0.5, output 1 uses taps 3, 4 and bias -0.5, hence 3 - 0.5 = 2.5 first.
    y = play(*spread, {{1, 0, 0}}, 4);
    EXPECT_EQ(y[0], (std::vector<float>{1.5f, 2.5f, 0.5f}));
    EXPECT_EQ(y[1], (std::vector<float>{2.5f, 3.5f, -0.5f}));
    // One filter per input, summed into a mono output.
    auto merge = buildCapture(captureJson("Linear", linearConfig(2, false, 2, 1), {1, 2, 3, 4}), 4);
    ASSERT_TRUE(merge);
    y = play(*merge, {{1, 0, 0}, {0, 1, 0}}, 4);
    // Input 0 contributes 1, 2, 0 and input 1, whose impulse comes a frame later, 0, 3, 4.
    EXPECT_EQ(y[0], (std::vector<float>{1, 2 + 3, 4}));
    // Two and three channels do not fit together.
    EXPECT_NE(buildError(captureJson("Linear", linearConfig(2, false, 2, 3), std::vector<double>(6))), "");
}

// An empty string from buildError means the capture was built.
TEST(Linear, ConfigurationErrors) {
    EXPECT_NE(buildError(captureJson("Linear", linearConfig(3, true), {1, 2, 3})), "") << "the bias is missing";
    EXPECT_NE(buildError(captureJson("Linear", linearConfig(3, false), {1, 2, 3, 4})), "") << "one weight too many";
    json implementation = linearConfig(1, false);
    implementation["implementation"] = "Partitioned-FFT";
    EXPECT_EQ(buildError(captureJson("Linear", implementation, {1})), "");
    implementation["implementation"] = "winograd";
    EXPECT_NE(buildError(captureJson("Linear", implementation, {1})), "");
    json noBias = linearConfig(1, false);
    // The bias key has no default: leaving it out is an error even where the weights would fit a
    // filter without one.
    noBias.erase("bias");
    EXPECT_NE(buildError(captureJson("Linear", noBias, {1})), "");
}

TEST(Linear, LongResponsesAreIndependentOfBlockSize) {
    std::vector<double> taps(700);
    for (std::size_t i = 0; i < taps.size(); ++i) taps[i] = std::exp(-0.01 * i) * std::cos(0.3 * i);
    json const capture = captureJson("Linear", linearConfig(700, false), taps);
    std::vector<float> input(3000);
    // The phase grows with the square of i, so the input sweeps upwards in frequency.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.01f * i * i / 100.0f);
    auto reference = buildCapture(capture, 512);
    ASSERT_TRUE(reference);
    auto const expected = play(*reference, {input}, 512)[0];
    // A plain sum at frame 2000, in double.
    double direct = 0.0;
    // Frame 2000 has all 700 taps' worth of input behind it: the index runs from 2000 down to 1301
    // and never below zero.
    for (std::size_t k = 0; k < taps.size(); ++k) direct += static_cast<float>(taps[k]) * input[2000 - k];
    EXPECT_NEAR(expected[2000], direct, 1e-5);
    for (int const block : {1, 64, 333}) {
        auto model = buildCapture(capture, block);
        ASSERT_TRUE(model);
        // Exact equality, not a tolerance: the block size may not change even the rounding. The
        // 700 taps outlast every block used here, so each full response spans several calls.
        EXPECT_EQ(play(*model, {input}, block)[0], expected) << "block " << block;
    }
}

}  // namespace

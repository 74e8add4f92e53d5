#include "CaptureJson.h"
#include "SharedFixtures.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using kv::json;
using kv::test::buildCapture;
using kv::test::buildError;
using kv::test::captureJson;
using kv::test::render;

json lstmConfig(int layers, int hidden = 1) {
    return {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}};
}

// One layer, hidden size 1. Gate rows i, f, g, o, each (input, hidden): the input gate
// follows the hidden state, the forget gate the input, the candidate is tanh(x); output
// gate 0.5. Initial state h = 0, c = 0.4; output 2 h + 0.1.
std::vector<double> const oneLayer{0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0.4, 2, 0.1};

TEST(Lstm, GatesFollowTheDocumentedOrderAndStartFromTheFilesState) {
    auto model = buildCapture(captureJson("LSTM", lstmConfig(1), oneLayer), 64);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->receptiveField(), std::nullopt);
    std::vector<float> const input{1.0f, -0.5f, 0.0f};
    std::vector<float> const expected{0.68709434f, 0.089438085f, 0.094718895f};
    auto const first = render(*model, input, 64);
    for (std::size_t i = 0; i < input.size(); ++i) EXPECT_NEAR(first[i], expected[i], 1e-6f) << "frame " << i;
    // A reset restores the file's initial state, and frames come out the same one by one.
    model->reset(48000.0, 1);
    EXPECT_EQ(render(*model, input, 1), first);
}

TEST(Lstm, LayersFeedEachOtherTheirNewHiddenState) {
    // Layer 1 as above but with plain gates; layer 2 reads layer 1's h as its candidate.
    std::vector<double> weights{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0.4};
    weights.insert(weights.end(), {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    weights.insert(weights.end(), {2, 0.1});
    auto model = buildCapture(captureJson("LSTM", lstmConfig(2), weights), 64);
    ASSERT_TRUE(model);
    auto const y = render(*model, {1.0f, -0.5f}, 64);
    EXPECT_NEAR(y[0], 0.22721315f, 1e-6f);
    EXPECT_NEAR(y[1], 0.17860384f, 1e-6f);
}

TEST(Lstm, PrewarmIsHalfASecondOrOneFrameWithoutARate) {
    auto withRate = buildCapture(captureJson("LSTM", lstmConfig(1), oneLayer, 44100.0), 64);
    auto without = buildCapture(captureJson("LSTM", lstmConfig(1), oneLayer, std::nullopt), 64);
    ASSERT_TRUE(withRate && without);
    EXPECT_EQ(withRate->prewarmSamples(), 22050);
    EXPECT_EQ(without->prewarmSamples(), 1);
    EXPECT_EQ(without->expectedSampleRate(), -1.0);
}

TEST(Lstm, WeightCountsAndSizesAreChecked) {
    // H (4I + 4H + 6) + (L - 1) H (8H + 6) + O (H + 1)
    EXPECT_EQ(buildError(captureJson("LSTM", lstmConfig(2, 2), std::vector<double>(2 * 18 + 2 * 22 + 3))), "");
    EXPECT_NE(buildError(captureJson("LSTM", lstmConfig(2, 2), std::vector<double>(2 * 18 + 2 * 22 + 2))), "");
    json wrongInput = lstmConfig(1);
    wrongInput["in_channels"] = 2;
    EXPECT_NE(buildError(captureJson("LSTM", wrongInput, oneLayer)), "");
    json missing = lstmConfig(1);
    missing.erase("hidden_size");
    EXPECT_NE(buildError(captureJson("LSTM", missing, oneLayer)), "");
}

// The fixture without its rate prewarms with exactly one block of zeros, so its first
// output depends on the block size (the two differ by 1.75e-4 at first). Figures from the
// reference implementation; the tolerance is 1e-5 of the fixture's peak output.
TEST(Lstm, PrewarmOfOneFrameRunsOneWholeBlock) {
    auto const shared = kv::test::sharedFixtures();
    if (shared.empty()) GTEST_SKIP() << "the shared fixtures folder is not there";
    std::ifstream file(shared / "nam" / "lstm-1x3.nam");
    json capture = json::parse(file);
    capture.erase("sample_rate");
    struct Case {
        int block;
        float first[3];
    };
    Case const cases[] = {{64, {-0.000754147768f, -0.000745534897f, -0.000720590353f}},
                          {512, {-0.000578790903f, -0.000571012497f, -0.000546783209f}}};
    std::ifstream inputFile(shared / "nam" / "ref" / "input.f32", std::ios::binary);
    std::vector<float> input(3);
    inputFile.read(reinterpret_cast<char*>(input.data()), 3 * sizeof(float));
    for (Case const& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block));
        auto model = buildCapture(capture, c.block, true, true);
        ASSERT_TRUE(model);
        auto const y = render(*model, input, c.block);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(y[static_cast<std::size_t>(i)], c.first[i], 4e-7f) << "frame " << i;
    }
}

}  // namespace

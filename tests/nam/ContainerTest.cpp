/*
 * Tests captures that hold other captures: a chain that feeds each network into the next, and a
 * container that offers several sizes of a network. The helpers write tiny JSON captures with
 * hand-picked weights, so the expected samples can be worked out on paper. The tests nest these
 * captures, then either render a few samples through the built model or check that buildError
 * gives a reason for refusing them.
 */
#include "CaptureJson.h"

#include <gtest/gtest.h>

namespace {

using kv::json;
using kv::test::buildCapture;
using kv::test::buildError;
using kv::test::captureJson;
using kv::test::render;

json gain(double value, std::optional<double> rate = 48000.0) {
    return captureJson("Linear", {{"receptive_field", 1}, {"bias", false}}, {value}, rate, "0.5.0");
}

// The tap for the current sample comes first, so a single 1 in the last place returns the input
// that many frames late: delay(2) has the taps 0, 0, 1 and a receptive field of 3.
json delay(int frames) {
    std::vector<double> taps(static_cast<std::size_t>(frames) + 1, 0.0);
    taps.back() = 1.0;
    return captureJson("Linear", {{"receptive_field", frames + 1}, {"bias", false}}, taps, 48000.0, "0.5.0");
}

json lstm(std::optional<double> rate) {
    // Hidden size 1, every weight zero but the output bias: it plays a constant 0.25.
    std::vector<double> weights(16, 0.0);
    weights.back() = 0.25;
    return captureJson("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1}}, weights, rate);
}

json slimmable(std::vector<std::pair<double, json>> const& sizes) {
    // Starting from an explicit array keeps an empty list of sizes an empty JSON array instead of
    // null.
    json submodels = json::array();
    for (auto const& [maxValue, model] : sizes) submodels.push_back({{"max_value", maxValue}, {"model", model}});
    return captureJson("SlimmableContainer", {{"submodels", submodels}}, {});
}

TEST(Sequential, ChainsItsNetworksAndSumsTheirPrewarm) {
    json const capture = captureJson("Sequential", {{"models", {gain(2.0), delay(2), lstm(8000.0)}}}, {}, 8000.0);
    EXPECT_NE(buildError(capture), "") << "a network of another rate";
    json const chain = captureJson("Sequential", {{"models", {gain(2.0), delay(2), gain(3.0)}}}, {});
    auto model = buildCapture(chain, 4);
    ASSERT_TRUE(model);
    // Each network adds its receptive field less one to the chain: 1 + 0 + 2 + 0 = 3.
    EXPECT_EQ(model->receptiveField(), 3);
    // The 1 is doubled, held back two frames and tripled, giving 6 at index 2; the 0.5 follows as
    // 3.
    EXPECT_EQ(render(*model, {1, 0.5f, 0, 0, 0}, 4), (std::vector<float>{0, 0, 6, 3, 0}));

    json const withLstm = captureJson("Sequential", {{"models", {lstm(48000.0), gain(2.0)}}}, {});
    auto recurrent = buildCapture(withLstm, 64);
    ASSERT_TRUE(recurrent);
    // The LSTM asks for half a second at 48 kHz and the gain adds nothing to the sum.
    EXPECT_EQ(recurrent->prewarmSamples(), 24000);
    EXPECT_FLOAT_EQ(render(*recurrent, {0}, 64)[0], 0.5f);
}

TEST(Sequential, RefusesWhatCannotChain) {
    EXPECT_NE(buildError(captureJson("Sequential", {{"models", json::array()}}, {})), "");
    EXPECT_NE(buildError(captureJson("Sequential", json::object(), {})), "");
    EXPECT_NE(buildError(captureJson("Sequential", {{"models", {gain(1.0)}}}, {1.0})), "") << "its own weights";
    // Two output channels cannot feed the mono input of the gain that follows.
    json stereo = captureJson("Linear", {{"receptive_field", 1}, {"bias", false}, {"out_channels", 2}}, {1, 1});
    EXPECT_NE(buildError(captureJson("Sequential", {{"models", {stereo, gain(1.0)}}}, {})), "");
    json unsupported = gain(1.0);
    unsupported["version"] = "0.4.0";
    EXPECT_NE(buildError(captureJson("Sequential", {{"models", {unsupported}}}, {})), "");
}

TEST(SlimmableContainer, PlaysItsLargestSize) {
    auto model = buildCapture(slimmable({{0.5, gain(2.0)}, {1.0, gain(3.0)}}), 4);
    ASSERT_TRUE(model);
    EXPECT_TRUE(kv::nam::isSlimmable(*model));
    EXPECT_EQ(render(*model, {1.0f}, 4)[0], 3.0f);
    auto single = buildCapture(slimmable({{1.0, lstm(48000.0)}}), 64, true);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->prewarmSamples(), 24000);
    auto plain = buildCapture(gain(1.0));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(kv::nam::isSlimmable(*plain));
}

// The maximum values must rise strictly and the last must reach 1, so a repeated value fails just
// as a falling one does.
TEST(SlimmableContainer, RefusesSizesOutOfOrder) {
    EXPECT_NE(buildError(slimmable({{1.0, gain(2.0)}, {0.5, gain(3.0)}})), "");
    EXPECT_NE(buildError(slimmable({{0.5, gain(2.0)}, {0.5, gain(3.0)}})), "");
    EXPECT_NE(buildError(slimmable({{0.5, gain(2.0)}, {0.9, gain(3.0)}})), "") << "the largest below 1";
    EXPECT_NE(buildError(slimmable({{1.0, gain(2.0, 44100.0)}})), "") << "another rate";
    EXPECT_EQ(buildError(slimmable({{1.0, gain(2.0, std::nullopt)}})), "") << "an unknown rate fits any";
    EXPECT_NE(buildError(slimmable({})), "");
}

}  // namespace

#include "CaptureJson.h"
#include "kv/nam/Activation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using kv::json;
using kv::test::buildCapture;
using kv::test::buildError;
using kv::test::captureJson;
using kv::test::render;
using kv::test::waveNetArray;
using kv::test::waveNetConfig;

// One array of one layer on one channel, kernel 1, no gating: with weights
// {rechannel r, conv w, conv bias b, mixin m, 1x1 l, 1x1 bias lb, head h, scale s} it plays
// y = s * h * act(w * r * x + b + m * x).
json tinyWaveNet(json activation, std::vector<double> const& weights = {1, 1, 0, 0, 1, 0, 1, 1}) {
    return captureJson("WaveNet", waveNetConfig({waveNetArray(1, 1, {1}, 1, std::move(activation), 1, false)}),
                       weights);
}

float playOne(json const& capture, float x) {
    auto model = buildCapture(capture, 1);
    if (!model) return NAN;
    return render(*model, {x}, 1)[0];
}

struct ActivationCase {
    char const* name;
    json activation;
    float x;
    float expected;
};

TEST(WaveNetActivations, EachActivationComputesItsFormula) {
    ActivationCase const cases[] = {
        {"Tanh", "Tanh", 0.5f, 0.46211716f},
        {"Hardtanh above", "Hardtanh", 2.0f, 1.0f},
        {"Hardtanh below", "Hardtanh", -3.0f, -1.0f},
        {"Hardtanh inside", "Hardtanh", 0.3f, 0.3f},
        {"ReLU negative", "ReLU", -1.0f, 0.0f},
        {"ReLU positive", "ReLU", 2.0f, 2.0f},
        {"LeakyReLU default slope", "LeakyReLU", -2.0f, -0.02f},
        {"LeakyReLU own slope", {{"type", "LeakyReLU"}, {"negative_slope", 0.2}}, -2.0f, -0.4f},
        {"PReLU default slope", "PReLU", -1.0f, -0.01f},
        {"PReLU one slope", {{"type", "PReLU"}, {"negative_slope", 0.25}}, -1.0f, -0.25f},
        {"Sigmoid", "Sigmoid", 2.0f, 0.88079708f},
        {"SiLU", "SiLU", 2.0f, 1.7615942f},
        {"SiLU negative", "SiLU", -1.0f, -0.26894142f},
        {"Hardswish middle", "Hardswish", 1.0f, 2.0f / 3.0f},
        {"Hardswish low", "Hardswish", -4.0f, 0.0f},
        {"Hardswish high", "Hardswish", 4.0f, 4.0f},
        {"Softsign", "Softsign", 3.0f, 0.75f},
        {"LeakyHardtanh defaults above", "LeakyHardtanh", 2.0f, 1.01f},
        {"LeakyHardTanh defaults below", "LeakyHardTanh", -3.0f, -1.02f},
        {"LeakyHardtanh own knees",
         {{"type", "LeakyHardtanh"}, {"min_val", -0.5}, {"max_val", 0.5}, {"min_slope", 0.1}, {"max_slope", 0.2}},
         1.0f,
         0.6f},
        {"LeakyHardtanh own knees below",
         {{"type", "LeakyHardtanh"}, {"min_val", -0.5}, {"max_val", 0.5}, {"min_slope", 0.1}, {"max_slope", 0.2}},
         -1.0f,
         -0.55f},
    };
    for (ActivationCase const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(playOne(tinyWaveNet(c.activation), c.x), c.expected, 2e-7f);
    }
}

TEST(WaveNetActivations, FastTanhStaysNearTanhAndSaturatesAboveOne) {
    for (float x = -5.0f; x <= 5.0f; x += 0.01f) {
        ASSERT_NEAR(kv::nam::fastTanh(x), std::tanh(x), 4.5e-4f) << "at " << x;
        ASSERT_FLOAT_EQ(kv::nam::fastTanh(-x), -kv::nam::fastTanh(x));
    }
    EXPECT_LT(kv::nam::fastTanh(8.4f), 1.0f);
    EXPECT_GT(kv::nam::fastTanh(8.7f), 1.0f);
    EXPECT_NEAR(kv::nam::fastTanh(1e6f), 1.00808f, 1e-5f);
    EXPECT_NEAR(kv::nam::fastSigmoid(0.0f), 0.5f, 1e-7f);
}

TEST(WaveNetActivations, TheBuildOptionChoosesBetweenFastAndExactTanh) {
    json const capture = tinyWaveNet("Tanh");
    auto exact = buildCapture(capture, 1, false, false);
    auto fast = buildCapture(capture, 1, false, true);
    ASSERT_TRUE(exact && fast);
    EXPECT_FLOAT_EQ(render(*exact, {1.0f}, 1)[0], std::tanh(1.0f));
    EXPECT_FLOAT_EQ(render(*fast, {1.0f}, 1)[0], kv::nam::fastTanh(1.0f));
    // "Fasttanh" is always the fast formula.
    auto named = buildCapture(tinyWaveNet("Fasttanh"), 1, false, false);
    ASSERT_TRUE(named);
    EXPECT_FLOAT_EQ(render(*named, {1.0f}, 1)[0], kv::nam::fastTanh(1.0f));
}

TEST(WaveNetActivations, UnknownNamesAreRefused) {
    for (char const* name : {"tanh", "GELU", ""}) {
        SCOPED_TRACE(name);
        EXPECT_NE(buildError(tinyWaveNet(name)), "");
    }
    EXPECT_EQ(buildError(tinyWaveNet(json{{"type", "ReLU"}, {"x", 1}})), "") << "extra keys are fine";
}

TEST(WaveNet, WeightsPlayTheirDocumentedRoles) {
    // y = s * h * act(w * r * x + b + m * x), with every factor distinct.
    json const capture = tinyWaveNet("Hardtanh", {0.5, 0.8, 0.05, 0.25, 7.0, 9.0, 2.0, 0.5});
    float const x = 0.4f;
    EXPECT_NEAR(playOne(capture, x), 0.5f * 2.0f * (0.8f * 0.5f * x + 0.05f + 0.25f * x), 1e-7f);
}

TEST(WaveNet, OldestTapComesFirstAndDilationSpacesTheTaps) {
    // Kernel 2, dilation 3; taps (oldest, newest) = (1, 0): the output is the input of
    // three frames before.
    json const capture = captureJson(
        "WaveNet", waveNetConfig({waveNetArray(1, 1, {3}, 2, "Hardtanh", 1, false)}), {1, 1, 0, 0, 0, 1, 0, 1, 1});
    auto model = buildCapture(capture, 4);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->receptiveField(), 4);
    EXPECT_EQ(model->prewarmSamples(), 4);
    auto const y = render(*model, {0.5f, 0.25f, 0, 0, 0, 0, 0}, 4);
    EXPECT_EQ(y, (std::vector<float>{0, 0, 0, 0.5f, 0.25f, 0, 0}));
}

TEST(WaveNet, GatingModes) {
    // Z = 2: conv rows (top, bottom), then mixin rows; conv weights [top, bottom], biases,
    // mixin [top, bottom].
    auto gatedArray = [](json mode) {
        json array = waveNetArray(1, 1, {1}, 1, "Hardtanh", 1, false);
        array["gating_mode"] = std::move(mode);
        return array;
    };
    auto sigmoid = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    float const x = 0.8f;
    // gated: hardtanh(0.5 x) * sigmoid(x)
    std::vector<double> const weights{1, 0.5, 1, 0, 0, 0, 0, 1, 0, 1, 1};
    EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({gatedArray("gated")}), weights), x),
                0.5f * x * sigmoid(x), 1e-7f);
    // The older flag means the same.
    json legacy = waveNetArray(1, 1, {1}, 1, "Hardtanh", 1, false);
    legacy["gated"] = true;
    EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({legacy}), weights), x), 0.5f * x * sigmoid(x), 1e-7f);
    // A secondary activation of its own.
    json secondary = gatedArray("gated");
    secondary["secondary_activation"] = "Softsign";
    EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({secondary}), weights), x), 0.5f * x * (x / (1 + x)),
                1e-7f);
    // blended with ReLU and alpha = sigmoid(0) = 0.5: 0.5 * relu(top) + 0.5 * top.
    json blended = gatedArray("blended");
    blended["activation"] = "ReLU";
    std::vector<double> const blendWeights{1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 1};
    json const capture = captureJson("WaveNet", waveNetConfig({blended}), blendWeights);
    EXPECT_NEAR(playOne(capture, -0.6f), -0.3f, 1e-7f);
    EXPECT_NEAR(playOne(capture, 0.6f), 0.6f, 1e-7f);
    EXPECT_NE(buildError(captureJson("WaveNet", waveNetConfig({gatedArray("sometimes")}), weights)), "");
}

TEST(WaveNet, GroupsKeepChannelsApart) {
    // Two channels, grouped convolution: channel 0 only sees channel 0, 1 only 1.
    json array = waveNetArray(1, 2, {1}, 1, "Hardtanh", 1, false);
    array["groups_input"] = 2;
    std::vector<double> const weights{
        1, 2,        // rechannel: (x, 2x)
        0.5, 0.25,   // conv: group 0, group 1
        0, 0,        // conv bias
        0, 0,        // mixin
        1, 0, 0, 1,  // layer 1x1
        0, 0,        // its bias
        1, 10,       // head rechannel
        1};          // head scale
    float const x = 0.1f;
    EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({array}), weights), x), 0.5f * x + 10 * 0.25f * 2 * x,
                1e-6f);
    array["groups_input"] = 3;
    EXPECT_NE(buildError(captureJson("WaveNet", waveNetConfig({array}), weights)), "");
}

TEST(WaveNet, BottleneckResidualAndHeadOneByOne) {
    // Two layers on two channels with a bottleneck of one and a head 1x1 of width two.
    json array = waveNetArray(1, 2, {1, 1}, 1, "Hardtanh", 1, false);
    array["bottleneck"] = 1;
    array["head1x1"] = {{"active", true}, {"out_channels", 2}, {"groups", 1}};
    std::vector<double> const layer1{
        1, 0,     // conv 2 -> 1
        0,        // bias
        0,        // mixin
        2, 3,     // layer 1x1 1 -> 2
        0.1, 0,   // its bias
        1, -1,    // head 1x1 1 -> 2
        0, 0.5};  // its bias
    std::vector<double> const layer2{0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0};
    std::vector<double> weights{1, 1};  // rechannel: both channels x
    weights.insert(weights.end(), layer1.begin(), layer1.end());
    weights.insert(weights.end(), layer2.begin(), layer2.end());
    weights.insert(weights.end(), {1, 2, 1});  // head rechannel 2 -> 1, head scale
    float const x = 0.1f;
    float const a1 = x;                   // from channel 0
    float const c1 = x + 3 * a1;          // layer 1 output, channel 1
    float const a2 = c1;                  // layer 2 reads channel 1
    float const s0 = a1 + a2;             // head 1x1 row 0: a, bias 0
    float const s1 = (-a1 + 0.5f) + a2;   // row 1: -a + 0.5, then + a2
    EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({array}), weights), x), s0 + 2 * s1, 1e-6f);
    // Without the layer 1x1 a bottleneck cannot be.
    array["layer1x1"] = {{"active", false}, {"groups", 1}};
    EXPECT_NE(buildError(captureJson("WaveNet", waveNetConfig({array}), weights)), "");
}

struct FilmCase {
    char const* key;
    float expected;
};

TEST(WaveNet, EachModulationActsWhereItIsNamed) {
    // conv weight 2, mixin 0.5, Softsign; every modulation has scale c + 1 and shift 0.05.
    // At x = c = 0.1 without modulation z = 0.25 and y = softsign(0.25) = 0.2.
    auto softsign = [](float v) { return v / (1 + std::fabs(v)); };
    FilmCase const cases[] = {
        {"conv_pre_film", softsign(0.37f)},         // v = 0.16, q = 0.32
        {"conv_post_film", softsign(0.32f)},        // q = 0.27
        {"input_mixin_pre_film", softsign(0.28f)},  // n = 0.16, m = 0.08
        {"input_mixin_post_film", softsign(0.305f)},
        {"activation_pre_film", softsign(0.325f)},
        {"activation_post_film", 0.27f},
    };
    std::vector<double> const film{1, 0, 1, 0.05};  // generator weights (scale, shift), biases
    for (FilmCase const& c : cases) {
        SCOPED_TRACE(c.key);
        json array = waveNetArray(1, 1, {1}, 1, "Softsign", 1, false);
        array[c.key] = {{"active", true}};
        std::vector<double> weights{1, 2, 0, 0.5, 1, 0};
        weights.insert(weights.end(), film.begin(), film.end());
        weights.insert(weights.end(), {1, 1});
        EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({array}), weights), 0.1f), c.expected, 1e-6f);
    }

    // Two at once read their generators in the fixed order: conv_pre's before
    // activation_post's (scale 3, no shift).
    json pair = waveNetArray(1, 1, {1}, 1, "Softsign", 1, false);
    pair["activation_post_film"] = {{"shift", false}};
    pair["conv_pre_film"] = json::object();
    std::vector<double> pairWeights{1, 2, 0, 0.5, 1, 0};
    pairWeights.insert(pairWeights.end(), film.begin(), film.end());
    pairWeights.insert(pairWeights.end(), {0, 3, 1, 1});
    EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({pair}), pairWeights), 0.1f), 3 * softsign(0.37f), 1e-6f);

    // Scale only.
    json scaleOnly = waveNetArray(1, 1, {1}, 1, "Softsign", 1, false);
    scaleOnly["activation_post_film"] = {{"shift", false}};
    EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({scaleOnly}), {1, 2, 0, 0.5, 1, 0, 1, 1, 1, 1}), 0.1f),
                0.2f * 1.1f, 1e-6f);

    // The head 1x1's modulation, after the head 1x1 (weight 1, bias 0).
    json head = waveNetArray(1, 1, {1}, 1, "Softsign", 1, false);
    head["head1x1"] = {{"active", true}, {"out_channels", 1}, {"groups", 1}};
    head["head1x1_post_film"] = json::object();
    std::vector<double> weights{1, 2, 0, 0.5, 1, 0, 1, 0};
    weights.insert(weights.end(), film.begin(), film.end());
    weights.insert(weights.end(), {1, 1});
    EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({head}), weights), 0.1f), 0.27f, 1e-6f);

    // The layer 1x1's modulation shows in what the next layer reads, in every gating mode.
    json twoLayers = waveNetArray(1, 1, {1, 1}, 1, "Softsign", 1, false);
    twoLayers["layer1x1_post_film"] = {{"active", true}};
    std::vector<double> layer{2, 0, 0.5, 1, 0};
    layer.insert(layer.end(), film.begin(), film.end());
    weights = {1};
    for (int l = 0; l < 2; ++l) weights.insert(weights.end(), layer.begin(), layer.end());
    weights.insert(weights.end(), {1, 1});
    float const a1 = 0.2f, x1 = 0.1f + (a1 * 1.1f + 0.05f);
    EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({twoLayers}), weights), 0.1f),
                a1 + softsign(2 * x1 + 0.05f), 1e-6f);

    // Modulations are off when false and refused when neither false nor an object.
    json off = waveNetArray(1, 1, {1}, 1, "Softsign", 1, false);
    off["conv_pre_film"] = false;
    EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({off}), {1, 2, 0, 0.5, 1, 0, 1, 1}), 0.1f), 0.2f, 1e-6f);
    off["conv_pre_film"] = true;
    EXPECT_NE(buildError(captureJson("WaveNet", waveNetConfig({off}), {1, 2, 0, 0.5, 1, 0, 1, 1})), "");
    // A layer 1x1 modulation without the layer 1x1 cannot be built.
    json orphan = waveNetArray(1, 1, {1}, 1, "Softsign", 1, false);
    orphan["layer1x1"] = {{"active", false}, {"groups", 1}};
    orphan["layer1x1_post_film"] = json::object();
    EXPECT_NE(buildError(captureJson("WaveNet", waveNetConfig({orphan}), {1, 2, 0, 0.5, 1, 0, 1, 0.05, 1, 1})), "");
}

TEST(WaveNet, ConditionNetworkFeedsTheMixinAndModulations) {
    json config = waveNetConfig({waveNetArray(1, 1, {1}, 1, "Softsign", 1, false)});
    config["condition_dsp"] = captureJson("Linear", {{"receptive_field", 1}, {"bias", false}}, {2.0}, 48000.0, "0.5.0");
    json const capture = captureJson("WaveNet", config, {1, 2, 0, 0.5, 1, 0, 1, 1});
    // z = 2 x + 0.5 * (2 x)
    EXPECT_NEAR(playOne(capture, 0.1f), 0.3f / 1.3f, 1e-6f);

    json otherRate = config;
    otherRate["condition_dsp"]["sample_rate"] = 44100.0;
    EXPECT_NE(buildError(captureJson("WaveNet", otherRate, {1, 2, 0, 0.5, 1, 0, 1, 1})), "");
}

TEST(WaveNet, HeadRechannelWithKernelAndDilation) {
    json array = waveNetArray(1, 1, {1}, 1, "Hardtanh", 1, false);
    array.erase("head_size");
    array.erase("head_bias");
    array["head"] = {{"out_channels", 1}, {"kernel_size", 2}, {"bias", true}, {"head_dilation", 2}};
    // o(t) = 3 s(t-2) + 1 s(t) + 0.5
    json const capture = captureJson("WaveNet", waveNetConfig({array}), {1, 1, 0, 0, 1, 0, 3, 1, 0.5, 1});
    auto model = buildCapture(capture, 8);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->receptiveField(), 3);
    auto const y = render(*model, {0.1f, 0.2f, 0.0f, 0.0f}, 8);
    std::vector<float> const expected{0.1f + 0.5f, 0.2f + 0.5f, 0.3f + 0.5f, 0.6f + 0.5f};
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-6f) << "frame " << i;
}

TEST(WaveNet, PostStackHeadActivatesBeforeEachConvolution) {
    json config = waveNetConfig({waveNetArray(1, 1, {1}, 1, "Hardtanh", 1, false)});
    config["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1, 2}}, {"activation", "ReLU"}};
    std::vector<double> const weights{
        1, 1, 0, 0, 1, 0, 1,  // the array: o = x
        1, -1, 0, 0,          // head conv 1 -> 2, kernel 1: (w, -w), no bias
        0, 1, 2, 0,           // 2 -> 1, kernel 2: channel 0 (old, new), channel 1 (old, new)
        0.25,                 // its bias
        0.5};                 // head scale: w = 0.5 o
    auto model = buildCapture(captureJson("WaveNet", config, weights), 4);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->receptiveField(), 2);
    // w1 = (relu(w), -relu(w)); y = relu(w1_0(t)) + 2 relu(w1_1(t-1)) + 0.25.
    auto const y = render(*model, {0.4f, -0.4f, 0.2f}, 4);
    EXPECT_NEAR(y[0], 0.2f + 0.25f, 1e-6f);
    EXPECT_NEAR(y[1], 0.0f + 0.25f, 1e-6f);
    EXPECT_NEAR(y[2], 0.1f + 0.25f, 1e-6f);

    json wrongInput = config;
    wrongInput["head"]["in_channels"] = 2;
    EXPECT_NE(buildError(captureJson("WaveNet", wrongInput, weights)), "");
}

TEST(WaveNet, SecondArrayContinuesTheHeadSum) {
    json first = waveNetArray(1, 1, {1}, 1, "Hardtanh", 1, false);
    json second = waveNetArray(1, 1, {1}, 1, "Hardtanh", 1, true);
    std::vector<double> const weights{
        1, 1, 0, 0, 2, 0.1, 1,     // array 1: a1 = x, output x + 2x + 0.1, head o1 = a1
        1, 1, 0, 0, 0, 0, 3, 0.5,  // array 2 reads 3x + 0.1; head 3 (o1 + a2) + 0.5
        1};
    float const x = 0.1f;
    EXPECT_NEAR(playOne(captureJson("WaveNet", waveNetConfig({first, second}), weights), x),
                3 * (x + (3 * x + 0.1f)) + 0.5f, 1e-6f);
    // A second array must read the first one's channels and continue its head width.
    json wide = second;
    wide["input_size"] = 2;
    EXPECT_NE(buildError(captureJson("WaveNet", waveNetConfig({first, wide}), weights)), "");
}

TEST(WaveNet, PerLayerListsAndSlopesByChannel) {
    // Layer 1: kernel 1, ReLU gated by Sigmoid; layer 2: kernel 2 (dilation 1), PReLU with a
    // slope per channel. Both on two channels (rechannel (x, -x)).
    json array = waveNetArray(1, 2, {1, 1}, 1, json::array({"Hardtanh", {{"type", "PReLU"}, {"negative_slopes", {0.5, 0.25}}}}),
                              1, false);
    array.erase("kernel_size");
    array["kernel_sizes"] = {1, 2};
    array["gating_mode"] = {"none", "none"};
    std::vector<double> weights{1, -1};
    // layer 1: conv identity, no bias, no mixin, layer 1x1 zero (output = input)
    weights.insert(weights.end(), {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // layer 2: kernel 2, conv identity on the newest tap: per (out, in, tap)
    weights.insert(weights.end(), {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    weights.insert(weights.end(), {1, 1, 1});  // head rechannel 2 -> 1, head scale
    auto model = buildCapture(captureJson("WaveNet", waveNetConfig({array}), weights), 4);
    ASSERT_TRUE(model);
    // Head sum: layer 1 (x, -x) + layer 2 prelu: x > 0 gives (x, -0.25 x).
    auto const y = render(*model, {0.4f}, 4);
    EXPECT_NEAR(y[0], (0.4f - 0.4f) + (0.4f - 0.1f), 1e-6f);

    json wrongSlopes = array;
    wrongSlopes["activation"][1]["negative_slopes"] = {0.5};
    EXPECT_NE(buildError(captureJson("WaveNet", waveNetConfig({wrongSlopes}), weights)), "");
    json shortList = array;
    shortList["kernel_sizes"] = {1};
    EXPECT_NE(buildError(captureJson("WaveNet", waveNetConfig({shortList}), weights)), "");
}

TEST(WaveNet, EveryWeightMustBeUsedExactly) {
    std::vector<double> weights{1, 1, 0, 0, 1, 0, 1, 1};
    EXPECT_EQ(buildError(tinyWaveNet("Tanh", weights)), "");
    auto fewer = weights;
    fewer.pop_back();
    EXPECT_NE(buildError(tinyWaveNet("Tanh", fewer)), "");
    auto more = weights;
    more.push_back(1);
    EXPECT_NE(buildError(tinyWaveNet("Tanh", more)), "");
}

TEST(WaveNet, MissingOrMistypedKeysAreErrors) {
    json const good = tinyWaveNet("Tanh");
    char const* required[] = {"input_size", "condition_size", "channels", "dilations", "activation", "head_size"};
    for (char const* key : required) {
        SCOPED_TRACE(key);
        json capture = good;
        capture["config"]["layers"][0].erase(key);
        EXPECT_NE(buildError(capture), "");
    }
    json both = good;
    both["config"]["layers"][0]["kernel_sizes"] = {1};
    EXPECT_NE(buildError(both), "") << "kernel_size and kernel_sizes together";
    json notBool = good;
    notBool["config"]["layers"][0]["head_bias"] = 0;
    EXPECT_NE(buildError(notBool), "");
    json noScale = good;
    noScale["config"].erase("head_scale");
    EXPECT_NE(buildError(noScale), "");
    json fractional = good;
    fractional["config"]["layers"][0]["channels"] = 1.7;  // read as 1
    EXPECT_EQ(buildError(fractional), "");
}

// Every option at once, with weights from a fixed pseudo-random sequence.
json richWaveNet() {
    json first = waveNetArray(1, 4, {1, 3, 2}, 2, json::array({"Tanh", "SiLU", "LeakyHardtanh"}), 2, false, 2);
    first["bottleneck"] = 2;
    first["gating_mode"] = {"gated", "blended", "none"};
    first["secondary_activation"] = json::array({"Sigmoid", "Hardswish", nullptr});
    first["groups_input"] = 2;
    first["layer1x1"] = {{"active", true}, {"groups", 2}};
    first["head1x1"] = {{"active", true}, {"out_channels", 2}, {"groups", 1}};
    for (char const* key : {"conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                            "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"})
        first[key] = {{"active", true}, {"shift", true}, {"groups", 1}};
    json second = waveNetArray(4, 2, {4, 1}, 3, "Softsign", 1, true, 2);
    second.erase("head_size");
    second.erase("head_bias");
    second["head"] = {{"out_channels", 1}, {"kernel_size", 2}, {"bias", true}, {"head_dilation", 2}};
    json config = waveNetConfig({first, second});
    json conditionConfig = waveNetConfig({waveNetArray(1, 2, {1, 2}, 2, "Tanh", 2, true)});
    std::vector<double> conditionWeights(2 + 2 * (2 * 4 + 2 + 2 + 6) + 4 + 2 + 1);
    for (std::size_t i = 0; i < conditionWeights.size(); ++i) conditionWeights[i] = std::sin(1.3 * i) * 0.5;
    config["condition_dsp"] = captureJson("WaveNet", conditionConfig, conditionWeights);
    config["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {2, 1}}, {"activation", "ReLU"}};
    return config;
}

TEST(WaveNet, EveryOptionAtOnceIsIndependentOfBlockSizeAndAllocatesNothing) {
    json const config = richWaveNet();
    // Array 1: rechannel 4; per layer 25 Z + 98 (conv 5Z, mixin 2Z, 1x1 8, head 1x1 6,
    // eight modulations 84 + 18Z) for Z = 4, 4, 2: 544; head rechannel 4. Array 2: 8 + 2 x 24 + 5.
    // Post-stack head 6 + 3; head scale 1.
    std::vector<double> weights(552 + 61 + 9 + 1);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::cos(0.7 * static_cast<double>(i)) * 0.4;
    json const capture = captureJson("WaveNet", config, weights);

    std::vector<float> input(700);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * std::sin(0.05f * i) * std::exp(-0.002f * i);
    auto reference = buildCapture(capture, 64, true);
    ASSERT_TRUE(reference);
    EXPECT_GT(reference->prewarmSamples(), 1);
    auto const expected = render(*reference, input, 64);
    float peak = 0.0f;
    for (float const v : expected) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 1e-3f) << "the network should make sound";
    for (int const block : {1, 7, 100}) {
        SCOPED_TRACE("block " + std::to_string(block));
        auto model = buildCapture(capture, block, true);
        ASSERT_TRUE(model);
        auto const output = render(*model, input, block);
        for (std::size_t i = 0; i < output.size(); ++i) ASSERT_NEAR(output[i], expected[i], 1e-6f) << "frame " << i;
    }
    // A reset puts the model back where it started.
    reference->reset(48000.0, 64);
    EXPECT_EQ(render(*reference, input, 64), expected);
}

}  // namespace

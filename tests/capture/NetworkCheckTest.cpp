/*
 * Checks the rules a described network must meet before it is built: nesting, versions, weight
 * counts, sizes, memory and settling time. Small builders make the JSON, so that a case can be
 * right or wrong on purpose. checkError runs checkNetwork alone and turns a thrown Refusal into
 * its text, while decodeError runs the whole decoder and so adds the later steps. Since the first
 * broken rule decides the message, oversized networks can carry too few weights when the rule at
 * hand comes before the weight count.
 */
#include <gtest/gtest.h>

#include "Decoding.h"
#include "kv/capture/NetworkCheck.h"
#include "kv/capture/Refusal.h"

namespace {

using kv::json;
using kv::capture::checkNetwork;
using kv::capture::Refusal;
using kv::capture::Shape;
using kv::capture::Tally;
using kv::test::captureJson;
using kv::test::decodeError;
using kv::test::tinyWaveNet;
using kv::test::waveNetArray;
using kv::test::waveNetConfig;

std::string const sizes = "This capture is damaged: its network is described with sizes that cannot be.";
std::string const layoutRefusal = "This capture is not laid out as a .nam file.";
std::string const tooManyNetworks =
    "This capture is too large to play: it holds more networks than a capture may.";
std::string const tooManyNumbers =
    "This capture is too large to play: it holds more numbers than a capture may.";
std::string const tooManyLayers = "This capture is too large to play: its network has too many layers.";
std::string const tooWide = "This capture is too large to play: its network is wider than a capture may be.";
std::string const tooFarBack = "This capture is too large to play: its network looks too far back.";
std::string const tooLong = "This capture is too large to play: its response is too long.";
std::string const tooMuchMemory =
    "This capture is too large to play: its network needs more memory than a capture may take.";
std::string const tooSlow =
    "This capture is too large to play: its network would take too long to get ready.";

// The refusal of the check alone, or empty when it passes.
std::string checkError(json const& network, Tally* tallyOut = nullptr) {
    Tally tally;
    try {
        // A Refusal is the one expected exception; another kind is not caught and fails the test.
        // A refusal returns early, so tallyOut keeps the caller's values.
        checkNetwork(network, 0, tally);
    } catch (Refusal const& refusal) {
        return refusal.text();
    }
    if (tallyOut != nullptr) *tallyOut = tally;
    return "";
}

json lstm(int layers, int hidden, std::size_t weights, std::optional<double> rate = 48000.0) {
    return captureJson("LSTM", {{"num_layers", layers}, {"input_size", 1}, {"hidden_size", hidden}},
                       std::vector<double>(weights, 0.0), rate);
}

json linear(int taps, std::optional<double> rate, int in = 1, int out = 1, bool bias = false) {
    // Equal channel counts take one filter of weights; otherwise the wider side sets the number,
    // so 2 taps from 1 to 16 channels give 2 x 16 = 32 weights.
    std::size_t const filters = in == out ? 1 : static_cast<std::size_t>(std::max(in, out));
    return captureJson(
        "Linear", {{"receptive_field", taps}, {"bias", bias}, {"in_channels", in}, {"out_channels", out}},
        std::vector<double>(static_cast<std::size_t>(taps) * filters, 0.0), rate);
}

json sequential(std::vector<json> models) {
    return captureJson("Sequential", {{"models", models}}, {});
}

TEST(NetworkCheck, LstmWeightCountAndSizes) {
    // 16 x (4 + 64 + 6) + 1 x 17
    EXPECT_EQ(checkError(lstm(1, 16, 1201)), "");
    // 16 x 74 + 17 = 1201, so 1200 is one short. The three-layer network below follows its formula
    // the same way: 2 x (22 + 24 + 4 + 12) + 3 = 127.
    EXPECT_EQ(decodeError(lstm(1, 16, 1200)),
              "This capture is damaged: it holds 1200 numbers where its network needs 1201.");
    // No weights are given here, yet the sizes are reported: the LSTM's own rules come before its
    // weight count.
    EXPECT_EQ(decodeError(lstm(33, 1, 0)), tooManyLayers);
    EXPECT_EQ(decodeError(lstm(1, 1025, 0)), tooWide);
    EXPECT_EQ(decodeError(lstm(0, 1, 0)), sizes);
    // Three layers: H ((8H + 6)(L - 2) + 12H + 4I + 12) + O (H + 1)
    EXPECT_EQ(checkError(lstm(3, 2, 2 * (22 + 24 + 4 + 12) + 3)), "");
    json wrongInputs = lstm(1, 16, 1201);
    wrongInputs["config"]["in_channels"] = 2;
    EXPECT_EQ(checkError(wrongInputs), sizes);
    Tally tally;
    EXPECT_EQ(checkError(lstm(1, 16, 1201, std::nullopt), &tally), "");
    EXPECT_EQ(tally.prewarm, 24000.0) << "half a second at 48 kHz when the file gives no rate";
}

TEST(NetworkCheck, LinearResponseLength) {
    EXPECT_EQ(checkError(linear(131073, std::nullopt)), tooLong);
    // The same 131072 taps last about 3 s at 44.1 kHz and over 16 s at 8 kHz, so the sample rate
    // decides as well as the number of taps.
    EXPECT_EQ(checkError(linear(131072, 44100.0)), "");
    EXPECT_EQ(checkError(linear(131072, 8000.0)), tooLong);
    EXPECT_EQ(checkError(linear(0, std::nullopt)), sizes);
    EXPECT_EQ(checkError(linear(4, std::nullopt, 2, 3)), sizes);
    EXPECT_EQ(checkError(linear(4, std::nullopt, 1025, 1)), tooWide);
    // in != out: R x max(in, out) taps and a bias per output.
    EXPECT_EQ(checkError(captureJson(
                  "Linear", {{"receptive_field", 2}, {"bias", true}, {"in_channels", 1}, {"out_channels", 3}},
                  std::vector<double>(9, 0.0))),
              "");
    // R (32 A + 3 X) values of working memory.
    EXPECT_EQ(checkError(linear(500, std::nullopt, 1024, 1)), tooMuchMemory);
}

TEST(NetworkCheck, KindsOfNetwork) {
    EXPECT_EQ(decodeError(captureJson("ConvNet", json::object(), {})),
              "This kind of capture (a ConvNet, which takes memory while it plays) cannot be played without "
              "risking "
              "dropouts, so it is not loaded.");
    EXPECT_EQ(decodeError(captureJson("Transformer", json::object(), {})),
              "This capture's kind of network ('Transformer') is not one this version can play.");
    // The name comes from the file, so the message shows it with the tab as '?' and cut to 32
    // characters; the 32nd is the space after "longer".
    EXPECT_EQ(
        decodeError(captureJson("Wave\tNet with a name far longer than thirty-two", json::object(), {})),
        "This capture's kind of network ('Wave?Net with a name far longer ') is not one this version can "
        "play.");
}

TEST(NetworkCheck, Containers) {
    EXPECT_EQ(checkError(sequential({})), layoutRefusal);
    EXPECT_EQ(checkError(captureJson("Sequential", json::object(), {})), layoutRefusal);
    // With the container this makes 18 networks, far below the 33 refused further on, so the limit
    // hit here is the 16 models of one container.
    EXPECT_EQ(checkError(sequential(std::vector<json>(17, linear(1, std::nullopt)))), tooManyNetworks);
    EXPECT_EQ(checkError(sequential(std::vector<json>(16, linear(1, std::nullopt)))), "");
    // Each model has to take as many channels as the one before puts out: two outputs into one
    // input is refused, two into two passes.
    EXPECT_EQ(checkError(sequential({linear(1, std::nullopt, 1, 2), linear(1, std::nullopt)})), sizes);
    EXPECT_EQ(checkError(sequential({linear(1, std::nullopt, 1, 2), linear(1, std::nullopt, 2, 1)})), "");
    json withWeights = sequential({linear(1, std::nullopt)});
    withWeights["weights"] = {1.0};
    EXPECT_EQ(checkError(withWeights),
              "This capture is damaged: it holds 1 numbers where its network needs 0.");

    auto slimmable = [](json submodels) {
        return captureJson("SlimmableContainer", {{"submodels", submodels}}, {});
    };
    EXPECT_EQ(checkError(slimmable({{{"max_value", 1.0}, {"model", linear(1, std::nullopt)}}})), "");
    EXPECT_EQ(checkError(slimmable({{{"max_value", 1.0}}})), layoutRefusal);
    EXPECT_EQ(checkError(slimmable({linear(1, std::nullopt)})), layoutRefusal);
    EXPECT_EQ(checkError(slimmable({{{"max_value", 1.0}, {"model", linear(1, std::nullopt, 1, 2)}}})), sizes);
    EXPECT_EQ(checkError(slimmable(json::array())), layoutRefusal);
}

TEST(NetworkCheck, NestingAndNetworkCount) {
    // Level 4 under three Sequentials nested in the document.
    json nested = linear(1, std::nullopt);
    // Each pass adds one level, so three put the Linear at level 4. One more Sequential makes it
    // 5, which is refused with the text for too many networks.
    for (int level = 0; level < 3; ++level) nested = sequential({nested});
    EXPECT_EQ(checkError(nested), "");
    EXPECT_EQ(checkError(sequential({nested})), tooManyNetworks);
    // 1 + 16 + 16 = 33 networks.
    EXPECT_EQ(checkError(sequential(std::vector<json>(16, sequential({linear(1, std::nullopt)})))),
              tooManyNetworks);
    EXPECT_EQ(checkError(sequential(std::vector<json>(15, sequential({linear(1, std::nullopt)})))), "");
}

// Networks with two faults get the message of the rule that comes first.
TEST(NetworkCheck, RulesRunInOrder) {
    json noConfig = linear(1, std::nullopt);
    noConfig.erase("config");
    // The missing config sits at level 5, so reading the keys first would give a different
    // message.
    json nestedTooDeep = noConfig;
    for (int level = 0; level < 4; ++level) nestedTooDeep = sequential({nestedTooDeep});
    json oldAndLarge = linear(1, std::nullopt);
    oldAndLarge["version"] = "0.4.0";
    oldAndLarge["weights"] = std::vector<double>(2000001, 0.0);
    json largeWithText = linear(1, std::nullopt);
    largeWithText["weights"] = std::vector<double>(2000001, 0.0);
    largeWithText["weights"][0] = "0";
    json unknownWithText = captureJson("Transformer", json::object(), {0});
    unknownWithText["weights"][0] = "0";
    json tooLongAndShort = linear(131073, std::nullopt);
    tooLongAndShort["weights"] = {0};
    json largeAndShort = linear(500, std::nullopt, 1024, 1);
    largeAndShort["weights"] = {0};
    struct Case {
        char const* what;
        json network;
        std::string message;
    };
    // From the version on, the entries chain into one order: version, number of weights, their
    // values, kind and its own rules, weight count, memory. Moving a rule changes the message for
    // captures with two faults.
    Case const cases[] = {
        {"nesting before the keys", nestedTooDeep, tooManyNetworks},
        {"the version before the number of weights", oldAndLarge,
         "This capture is in an older format (0.4.0) that is no longer read. Export it again from a current "
         "trainer."},
        {"the number of weights before their values", largeWithText, tooManyNumbers},
        {"the values of the weights before the kind", unknownWithText, "This capture's numbers are damaged."},
        {"the kind's own rules before the weight count", tooLongAndShort, tooLong},
        {"the weight count before the memory figure", largeAndShort,
         "This capture is damaged: it holds 1 numbers where its network needs 512000."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(checkError(c.network), c.message);
    }
}

// A Linear from one input to 16 outputs with `taps` taps, as text (faster than building
// millions of JSON values in the test).
std::string wideLinear(int taps) {
    std::string text = R"({"version":"0.5.0","architecture":"Linear","config":{"receptive_field":)" +
                       std::to_string(taps) + R"(,"bias":false,"out_channels":16},"weights":[0)";
    for (int i = 1; i < taps * 16; ++i) text += ",0";
    return text + "]}";
}

TEST(NetworkCheck, NumbersOverAllNetworks) {
    // Exactly two million passes the limit (and is then refused for its 16 outputs).
    std::string const full = wideLinear(125000);
    // 125000 x 16 = 2000000. Getting the mono message, which the full decoder gives after the
    // network check, proves that the limit itself is allowed.
    EXPECT_EQ(kv::test::decodeText(full).error,
              "This capture is not a mono one: only captures with one input and one output can be played.");
    // 16 outputs feed 16 inputs and the chain is mono, so nothing else is wrong. Its last model
    // adds 16 weights, and the sum over all networks, 2000016, is over the limit although each
    // network alone is within it.
    std::string const chain =
        R"({"version":"0.5.0","architecture":"Sequential","weights":[],"config":{"models":[)" + full + "," +
        linear(1, std::nullopt, 16, 1).dump() + "]}}";
    EXPECT_EQ(kv::test::decodeText(chain).error, tooManyNumbers);
}

TEST(NetworkCheck, PrewarmTimeLimit) {
    // 0.5 s at 384 kHz settles in 192000 frames: (192000 + 2048) x 214131 weights is above 4e10.
    EXPECT_EQ(checkError(lstm(1, 230, 230 * (4 + 920 + 6) + 231, 384000.0)), tooSlow);
    // At 48 kHz the same network settles in 24000 frames: (24000 + 2048) x 214131 is about 5.6e9,
    // well under 4e10. At 384 kHz it was about 4.2e10.
    EXPECT_EQ(checkError(lstm(1, 230, 230 * (4 + 920 + 6) + 231, 48000.0)), "");
}

TEST(NetworkCheck, Versions) {
    json older = tinyWaveNet();
    older["version"] = "0.4.9";
    EXPECT_EQ(checkError(older),
              "This capture is in an older format (0.4.9) that is no longer read. Export it again from a "
              "current trainer.");
    json newer = tinyWaveNet();
    newer["version"] = "0.8.0";
    EXPECT_EQ(
        checkError(newer),
        "This capture is in a newer format (0.8.0) than this version reads. Update the app to play it.");
    json beta = tinyWaveNet();
    // The number lies between 0.5.0 and 0.7.3, which both pass, so it is the suffix that makes it
    // count as newer.
    beta["version"] = "0.5.1-beta";
    EXPECT_EQ(
        checkError(beta),
        "This capture is in a newer format (0.5.1-beta) than this version reads. Update the app to play it.");
    json unreadable = tinyWaveNet();
    unreadable["version"] = "five";
    EXPECT_EQ(checkError(unreadable), "This capture's format version cannot be read.");
    json nested = sequential({older});
    EXPECT_EQ(checkError(nested), checkError(older)) << "nested networks are checked the same way";
    json partial = tinyWaveNet();
    partial["version"] = "0.7.3";
    EXPECT_EQ(decodeError(partial), "");
}

// WaveNet rules, each on one changed key of a valid two-array network.
TEST(NetworkCheck, WaveNetRules) {
    // The two arrays have to fit together: the 4 channels of the first are the input size of the
    // second, and its head size 2 equals the second's 2 channels.
    json const first = waveNetArray(1, 4, {1, 2}, 3, "Tanh", 2, false);
    json const second = waveNetArray(4, 2, {1}, 3, "Tanh", 1, true);
    // Array 1: 4 + 2 x (3 x 4 x 4 + 4 + 4 + 16 + 4) + 4 x 2; array 2: 8 + (3 x 2 x 2 + 2 + 2 + 4 + 2) + 2 +
    // 1; scale.
    std::size_t const count = (4 + 2 * 76 + 8) + (8 + 22 + 3) + 1;
    // Every network gets the same 164 + 33 + 1 = 198 weights, even when a patch changes what it
    // needs, so the rules below have to refuse before the count does.
    auto network = [&](json a, json b) {
        return captureJson("WaveNet", waveNetConfig({std::move(a), std::move(b)}),
                           std::vector<double>(count, 0.01));
    };
    EXPECT_EQ(checkError(network(first, second)), "");
    EXPECT_EQ(decodeError(network(first, second)), "");

    struct Case {
        char const* what;
        int array;
        json patch;
        std::string message;
    };
    // Groups of 3 do not divide 4 channels, one activation is too few for two dilations and one
    // slope too few for 2 channels. Kernel 4097 and dilation 1048577 count as looking too far
    // back, whereas zeros are sizes that cannot be. An unknown gating word is no size at all and
    // gives the unreadable text.
    Case const cases[] = {
        {"a bottleneck without the 1x1",
         0,
         {{"bottleneck", 2}, {"layer1x1", {{"active", false}, {"groups", 1}}}},
         sizes},
        {"channels 0", 0, {{"channels", 0}}, sizes},
        {"channels 1025", 0, {{"channels", 1025}}, tooWide},
        {"kernel 4097", 1, {{"kernel_size", 4097}}, tooFarBack},
        {"kernel 0", 1, {{"kernel_size", 0}}, sizes},
        {"dilation", 1, {{"dilations", {1048577}}}, tooFarBack},
        {"dilation 0", 1, {{"dilations", {0}}}, sizes},
        {"input size", 1, {{"input_size", 3}}, sizes},
        {"condition size", 0, {{"condition_size", 2}}, sizes},
        {"head width", 0, {{"head_size", 3}}, sizes},
        {"groups that do not divide", 0, {{"groups_input", 3}}, sizes},
        {"groups above 1024", 0, {{"groups_input_mixin", 2048}}, sizes},
        {"list lengths", 0, {{"activation", {"Tanh"}}}, sizes},
        {"slopes", 1, {{"activation", {{"type", "PReLU"}, {"negative_slopes", {0.1}}}}}, sizes},
        {"film groups", 0, {{"conv_pre_film", {{"groups", 3}}}}, sizes},
        {"gating", 0, {{"gating_mode", "sometimes"}}, std::string(kv::capture::unreadable)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        json a = first, b = second;
        (c.array == 0 ? a : b).update(c.patch);
        EXPECT_EQ(decodeError(network(a, b)), c.message);
    }
    json kernelList = first;
    kernelList.erase("kernel_size");
    // The kernel size is still 3, but one entry cannot serve two dilations: the list needs one per
    // layer.
    kernelList["kernel_sizes"] = {3};
    EXPECT_EQ(decodeError(network(kernelList, second)), sizes);

    json noArrays = network(first, second);
    noArrays["config"]["layers"] = json::array();
    EXPECT_EQ(decodeError(noArrays), sizes);
    json manyArrays = network(first, second);
    // These copies do not fit each other either, with 4 channels meeting an input size of 1, so
    // the number of arrays is looked at before their links.
    manyArrays["config"]["layers"] = std::vector<json>(65, first);
    EXPECT_EQ(decodeError(manyArrays), tooManyLayers);
    json manyLayers = waveNetArray(1, 1, std::vector<int>(1025, 1), 1, "Tanh", 1, false);
    EXPECT_EQ(decodeError(captureJson("WaveNet", waveNetConfig({manyLayers}), {})), tooManyLayers);
    // A big layer runs out of rows per frame, before its weights are even counted.
    json wide = waveNetArray(1, 64, std::vector<int>(100, 1), 1, "Tanh", 1, false);
    EXPECT_EQ(decodeError(captureJson("WaveNet", waveNetConfig({wide}), {})), tooMuchMemory);
    // The dilation is one below the refused 1048577, so its reach passes. With kernel 2 each layer
    // still looks back 1048576 frames of 16 channels, about 16.8 million values, which the memory
    // rule refuses.
    json deep = waveNetArray(1, 16, {1048576, 1048576}, 2, "Tanh", 1, false);
    EXPECT_EQ(decodeError(captureJson("WaveNet", waveNetConfig({deep}), {})), tooMuchMemory);
    json missingWeight = network(first, second);
    missingWeight["weights"].erase(0);
    EXPECT_EQ(decodeError(missingWeight), "This capture is damaged: it holds " + std::to_string(count - 1) +
                                              " numbers where its network needs " + std::to_string(count) +
                                              ".");
}

TEST(NetworkCheck, WaveNetWithEveryCountedPart) {
    // Head 1x1, gating and two modulations, condition network and post-stack head add
    // their weights as documented.
    json array = waveNetArray(1, 2, {1}, 2, "Tanh", 1, true, 2);
    // Gating doubles what the conv and the mixin put out, from 2 channels to 4, which is where the
    // 4s in the count come from.
    array["gating_mode"] = "gated";
    array["head1x1"] = {{"active", true}, {"out_channels", 3}, {"groups", 1}};
    // A modulation without shift needs one output per channel, here 4. The next one leaves shift
    // out, which means on, so 3 channels need 6.
    array["conv_post_film"] = {{"shift", false}};
    array["head1x1_post_film"] = json::object();
    json config = waveNetConfig({array});
    // Its two outputs match the array's condition size of 2. Its weights are counted in its own
    // capture and stay out of the sum below, which comes to 83.
    config["condition_dsp"] =
        captureJson("Linear", {{"receptive_field", 1}, {"bias", false}, {"out_channels", 2}}, {1, 1});
    config["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {2}}, {"activation", "Tanh"}};
    // rechannel 2; conv 2 x 4 x 2 + 4; mixin 2 x 4; 1x1 2 x 2 + 2; head 1x1 2 x 3 + 3;
    // conv_post (o 4) 2 x 4 + 4; head1x1_post (o 6) 2 x 6 + 6; head rechannel 3 + 1;
    // post-stack head from 1 to 1 with kernel 2: 2 + 1; head scale 1.
    std::size_t const count = 2 + 20 + 8 + 6 + 9 + 12 + 18 + 4 + 3 + 1;
    Tally tally;
    EXPECT_EQ(checkError(captureJson("WaveNet", config, std::vector<double>(count, 0.01)), &tally), "");
    // The WaveNet and its condition network make two. The 3 frames below are one to start with,
    // one for the array's kernel of 2 at dilation 1 and one for the head's kernel of 2.
    EXPECT_EQ(tally.networks, 2u);
    // Receptive field 1 + 1 + 1; the condition network's own prewarm is 0.
    EXPECT_EQ(tally.prewarm, 3.0);
    EXPECT_EQ(decodeError(captureJson("WaveNet", config, std::vector<double>(count, 0.01))), "");
}

}  // namespace

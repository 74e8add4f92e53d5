/*
 * Feeds captures to the decoder and compares the whole refusal message, or checks the asset that
 * comes out. Typically a small valid capture has one key changed and goes through decodeError,
 * which dumps the JSON and also checks that an error and an asset never come together. Cases that
 * JSON values cannot express, such as broken or oversized text, call decodeText directly. Since a
 * capture with two faults reports just the first one found, a case must pass the earlier steps to
 * reach the rule it names.
 */
#include "Decoding.h"
#include "SharedFixtures.h"
#include "kv/assets/AssetKind.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using kv::json;
using kv::test::captureJson;
using kv::test::decodeError;
using kv::test::decodeText;
using kv::test::tinyWaveNet;

std::string const notACapture = "This is not a neural capture: a .nam file is JSON, and this is something else.";
std::string const layout = "This capture is not laid out as a .nam file.";
std::string const numbersDamaged = "This capture's numbers are damaged.";
std::string const notMono =
    "This capture is not a mono one: only captures with one input and one output can be played.";
std::string const unreadable = "This capture is damaged, or describes its network in a way this version cannot read.";
std::string const rateMessage =
    "This capture was trained at a sample rate that cannot be played (it must be from 8 to 384 kHz).";

TEST(DecodeCapture, TextThatIsNotAnObjectIsNotACapture) {
    // The last two are easy to misjudge: a comment before the object makes the text invalid here,
    // and the nested arrays are sound JSON whose outermost value is not an object.
    for (char const* text : {"", "[]", "42", "a guitar", "{\"version\": ", "// comment\n{}", "[[[[[[]]]]]]"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decodeText(text).error, notACapture);
    }
}

TEST(DecodeCapture, RequiredKeysAndTheirTypes) {
    json const good = tinyWaveNet();
    json noConfig = good;
    noConfig.erase("config");
    EXPECT_EQ(decodeError(noConfig), "This capture is missing its 'config'.");
    EXPECT_EQ(decodeError(json{{"name", "amp"}}), "This capture is missing its 'version'.");
    struct Case {
        char const* key;
        json value;
    };
    // A rate that is present must be a number, so null is refused here, while leaving the key out
    // is accepted and plays at 48 kHz. Null metadata, by contrast, is accepted below.
    Case const wrongTypes[] = {{"version", 0.5},        {"architecture", json::array()}, {"config", "{}"},
                               {"weights", 1.0},        {"sample_rate", nullptr},        {"sample_rate", "48000"},
                               {"metadata", "none"}};
    for (Case const& c : wrongTypes) {
        SCOPED_TRACE(c.key);
        json capture = good;
        capture[c.key] = c.value;
        EXPECT_EQ(decodeError(capture), layout);
    }
    json nullMetadata = good;
    nullMetadata["metadata"] = nullptr;
    EXPECT_EQ(decodeError(nullMetadata), "");
}

TEST(DecodeCapture, SampleRateRange) {
    struct Case {
        double rate;
        bool accepted;
    };
    // Both ends belong to the range: 8000 and 384000 pass, and one hertz outside either is
    // refused.
    for (Case const c : {Case{7999, false}, Case{8000, true}, Case{384000, true}, Case{384001, false}, Case{0, false}}) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(decodeError(tinyWaveNet({1, 1, 0, 0, 1, 0, 1, 1}, c.rate)), c.accepted ? "" : rateMessage);
    }
}

TEST(DecodeCapture, NumberLimits) {
    // A huge conv bias before a Hardtanh is harmless to the sound.
    EXPECT_EQ(decodeError(tinyWaveNet({1, 1, 1e9, 0, 1, 0, 1, 1})), "");
    // The third weight is the bias b of tinyWaveNet. At 1e9 Hardtanh clamps the sum to 1 and the
    // output stays at 1; one hundred more breaks the limit on a weight's size, whatever the sound
    // would be.
    EXPECT_EQ(decodeError(tinyWaveNet({1, 1, 1.0000001e9, 0, 1, 0, 1, 1})), numbersDamaged);
    EXPECT_EQ(decodeError(tinyWaveNet({1, 1, -1e10, 0, 1, 0, 1, 1})), numbersDamaged);
    struct Case {
        char const* key;
        json value;
        bool accepted;
    };
    // The limit of 1000 is inclusive and applies to the size, so -1000 passes and -1000.5 does
    // not. Null is let through, text as a loudness is not, and text under "gain" is no fault.
    Case const metadata[] = {{"loudness", -1000.0, true},       {"loudness", -1000.5, false},
                             {"loudness", nullptr, true},        {"loudness", "loud", false},
                             {"input_level_dbu", 1001, false},   {"output_level_dbu", 12.3, true},
                             {"gain", "anything", true}};
    for (Case const& c : metadata) {
        SCOPED_TRACE(c.key);
        json capture = tinyWaveNet();
        capture["metadata"] = {{c.key, c.value}};
        EXPECT_EQ(decodeError(capture), c.accepted ? "" : numbersDamaged);
    }
    json weightText = tinyWaveNet();
    weightText["weights"][2] = "0";
    EXPECT_EQ(decodeError(weightText), numbersDamaged);
}

TEST(DecodeCapture, NestingDepth) {
    // The document is depth 1 and "metadata" 2, so 46 arrays reach depth 48.
    for (int const arrays : {46, 47}) {
        SCOPED_TRACE(arrays);
        json deep = json::array();
        // The empty array counts as the first level, so the loop runs one time fewer than the
        // wanted number.
        for (int i = 1; i < arrays; ++i) deep = json::array({deep});
        json capture = tinyWaveNet();
        capture["metadata"] = {{"deep", deep}};
        EXPECT_EQ(decodeError(capture), arrays == 46 ? "" : layout);
    }
}

TEST(DecodeCapture, HostileFilesAreRefusedBeforeTheyAreParsed) {
    // Dropping the last character of the dump removes the closing brace, so that metadata can be
    // appended. The tail added later closes the list, the metadata and the document, which leaves
    // valid JSON that only the limits can refuse.
    std::string const capture = tinyWaveNet().dump();
    // Many tiny containers, or more values than any capture holds, in the metadata.
    std::string manyArrays = capture.substr(0, capture.size() - 1) + ",\"metadata\":{\"x\":[";
    for (int i = 0; i < 120000; ++i) manyArrays += i == 0 ? "[]" : ",[]";
    manyArrays += "]}}";
    EXPECT_EQ(decodeText(manyArrays).error, layout);
    std::string manyNumbers = capture.substr(0, capture.size() - 1) + ",\"metadata\":{\"x\":[0";
    for (int i = 0; i < 2600000; ++i) manyNumbers += ",0";
    manyNumbers += "]}}";
    // The zeros come to 2600001, so the count of values refuses the text, not its size: two bytes
    // each make about 5.2 MB.
    EXPECT_EQ(decodeText(manyNumbers).error, "This capture is too large to play: it holds more numbers than a capture may.");
}

// Files with two faults get the message of the step that comes first.
TEST(DecodeCapture, StepsRunInOrder) {
    json deep = json::array();
    for (int i = 1; i < 47; ++i) deep = json::array({deep});
    struct Case {
        char const* what;
        json capture;
        std::string message;
    };
    auto with = [](json capture, json const& patch) {
        capture.update(patch);
        return capture;
    };
    json noWeights = with(tinyWaveNet(), {{"version", 5}});
    noWeights.erase("weights");
    json deepNoVersion = with(tinyWaveNet(), {{"metadata", {{"deep", deep}}}});
    deepNoVersion.erase("version");
    json const ninthWeight = tinyWaveNet({1, 1, 0, 0, 1, 0, 1, 1, 2e9});
    // Every entry has both faults named in its text, and the message shows which step ran first.
    // In the last one a single tap to two outputs needs 1 x 2 weights but has one, so the count is
    // reported before the two outputs are refused as not mono.
    Case const cases[] = {
        {"a key missing before a key of the wrong type", noWeights, "This capture is missing its 'weights'."},
        {"too deep before a key missing", deepNoVersion, layout},
        {"the rate before the metadata's type", with(tinyWaveNet(), {{"sample_rate", 7999}, {"metadata", "none"}}),
         rateMessage},
        {"weights beyond 1e9 before their count", ninthWeight, numbersDamaged},
        {"the metadata's numbers before the version",
         with(tinyWaveNet(), {{"version", "0.4.0"}, {"metadata", {{"loudness", "loud"}}}}), numbersDamaged},
        {"the weight count before the channel count",
         captureJson("Linear", {{"receptive_field", 1}, {"bias", false}, {"out_channels", 2}}, {1}),
         "This capture is damaged: it holds 1 numbers where its network needs 2."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeError(c.capture), c.message);
    }
}

TEST(DecodeCapture, FileSizeLimit) {
    std::string const capture = tinyWaveNet().dump();
    // Trailing spaces are legal JSON, so the padding changes the size alone. The limit is
    // inclusive: 67108864 bytes pass and one more is refused.
    std::string atLimit = capture + std::string(67108864 - capture.size(), ' ');
    EXPECT_EQ(decodeText(atLimit).error, "");
    atLimit += ' ';
    EXPECT_EQ(decodeText(atLimit).error, "This capture is too large to play: the file is over 64 MB.");
}

TEST(DecodeCapture, MonoOnly) {
    // Two weights are what one tap to two outputs needs, so the weight count passes and the
    // channel rule is reached.
    json const stereo = captureJson("Linear", {{"receptive_field", 1}, {"bias", false}, {"out_channels", 2}}, {1, 1});
    EXPECT_EQ(decodeError(stereo), notMono);
}

TEST(DecodeCapture, NetworksThatCannotBeBuiltAreUnreadable) {
    json implementation = captureJson("Linear", {{"receptive_field", 1}, {"bias", false}, {"implementation", "magic"}}, {1});
    EXPECT_EQ(decodeError(implementation), unreadable);
    // The check counts neither the inactive 1x1 nor its modulation; the builder refuses.
    json orphanFilm = tinyWaveNet({1, 1, 0, 0, 1, 1});
    // Six weights are the usual eight without the two of the 1x1, so the count agrees and the
    // refusal has to come from building the network.
    orphanFilm["config"]["layers"][0]["layer1x1"] = {{"active", false}, {"groups", 1}};
    orphanFilm["config"]["layers"][0]["layer1x1_post_film"] = json::object();
    EXPECT_EQ(decodeError(orphanFilm), unreadable);
    json missingKey = tinyWaveNet();
    missingKey["config"]["layers"][0].erase("dilations");
    EXPECT_EQ(decodeError(missingKey), unreadable);
}

TEST(DecodeCapture, SlimmableWaveNetsAreRefused) {
    json slimmable = tinyWaveNet();
    slimmable["config"]["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"}};
    EXPECT_EQ(decodeError(slimmable),
              "This kind of capture (a slimmable WaveNet, which swaps networks under a lock while it plays) cannot be "
              "played without risking dropouts, so it is not loaded.");
    slimmable["config"]["layers"][0]["slimmable"] = json::object();
    EXPECT_EQ(decodeError(slimmable), unreadable);
}

TEST(DecodeCapture, OutputThatIsNotSoundIsRefused) {
    // A weight of 1e5 is well under the 1e9 limit, so the refusal rests on the network's output.
    // Compare NumberLimits, where a far larger bias passes because the activation clamps it.
    json const loud = captureJson("Linear", {{"receptive_field", 1}, {"bias", false}}, {1e5});
    EXPECT_EQ(decodeError(loud), "This capture is damaged: its network puts out numbers that are not sound.");
}

TEST(DecodeCapture, AnAcceptedCaptureHoldsItsData) {
    json capture = tinyWaveNet({0.5, 1, 0, 0.25, 1, 0, 1, 0.02}, std::nullopt);
    capture["metadata"] = {{"loudness", -12.0}};
    kv::Decoded const decoded = decodeText(capture.dump());
    ASSERT_EQ(decoded.error, "");
    auto const* asset = dynamic_cast<kv::capture::CaptureAsset const*>(decoded.asset.get());
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->expectedRate(), 48000.0) << "a capture without a rate plays at 48 kHz";
    kv::nam::DspData const& data = asset->data();
    EXPECT_EQ(data.version, "0.5.4");
    EXPECT_EQ(data.architecture, "WaveNet");
    EXPECT_EQ(data.config, capture["config"]);
    EXPECT_EQ(data.metadata, capture["metadata"]);
    EXPECT_EQ(data.weights, (std::vector<float>{0.5f, 1, 0, 0.25f, 1, 0, 1, 0.02f}));
    // The stored data keeps -1 for a missing rate; expectedRate() is what gives 48 kHz, so read
    // the rate through the asset.
    EXPECT_EQ(data.expectedSampleRate, -1.0);

    json const plain = captureJson("Linear", {{"receptive_field", 1}, {"bias", false}}, {1}, 44100.0);
    kv::Decoded const linear = decodeText(plain.dump());
    auto const* linearAsset = dynamic_cast<kv::capture::CaptureAsset const*>(linear.asset.get());
    // A refused capture has a null asset, and dynamic_cast passes null through, so this catches a
    // refusal as well as a wrong type.
    ASSERT_NE(linearAsset, nullptr);
    EXPECT_EQ(linearAsset->expectedRate(), 44100.0);
    EXPECT_EQ(linearAsset->data().metadata, json::object()) << "an empty object when the file has none";
}

TEST(DecodeCapture, FixturesDecodeWithTheirSizeEstimate) {
    auto const shared = kv::test::sharedFixtures();
    if (shared.empty()) GTEST_SKIP() << "the shared fixtures folder is not there";
    for (char const* file : {"linear-rf4-bias.nam", "lstm-1x3.nam", "wavenet-feather.nam", "wavenet-standard.nam"}) {
        SCOPED_TRACE(file);
        // A file that cannot be opened yields empty text, which is refused as not a capture, so a
        // missing fixture fails instead of passing unnoticed.
        std::ifstream stream(shared / "nam" / file);
        std::stringstream text;
        text << stream.rdbuf();
        kv::Decoded const decoded = decodeText(text.str());
        ASSERT_EQ(decoded.error, "");
        auto const* asset = dynamic_cast<kv::capture::CaptureAsset const*>(decoded.asset.get());
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->expectedRate(), 48000.0);
    }
    // 13 JSON values, 5 of them weights.
    std::ifstream stream(shared / "nam" / "linear-rf4-bias.nam");
    std::stringstream text;
    text << stream.rdbuf();
    // 5 weights at 4 bytes, the 8 other values at 16 and a fixed 136 make 284 bytes.
    EXPECT_EQ(decodeText(text.str()).asset->sizeInBytes(), 4u * 5 + 16u * 8 + 136);
}

TEST(DecodeCapture, TheKindIsRegisteredAtStart) {
    auto const& kinds = kv::detail::builtInAssetKinds();
    auto const nam = std::find_if(kinds.begin(), kinds.end(), [](kv::AssetKind const& kind) { return kind.id == "nam"; });
    ASSERT_NE(nam, kinds.end());
    EXPECT_EQ(nam->name, "neural capture");
    EXPECT_EQ(nam->extensions, std::vector<std::string>{".nam"});
    EXPECT_FALSE(nam->audio);
    EXPECT_FALSE(nam->readsRelated);
    ASSERT_TRUE(nam->decode && nam->summarise);
    std::string const text = tinyWaveNet().dump();
    EXPECT_TRUE(nam->decode({reinterpret_cast<std::byte const*>(text.data()), text.size()}, {}).asset);
}

}  // namespace

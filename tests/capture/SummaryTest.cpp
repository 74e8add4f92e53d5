/*
 * Checks the text and the cost that summariseCapture reports for a capture, and that it returns an
 * empty result for input it can't accept. Most captures are built in memory as JSON by captureJson
 * and go through summaryOf; the last test feeds files from the shared fixtures folder and skips
 * itself when that folder is absent. The result has to be tested before it is dereferenced, which
 * the text tests do with ASSERT_TRUE.
 */
#include "Decoding.h"
#include "SharedFixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using kv::json;
using kv::test::captureJson;
using kv::test::summaryOf;

// The weights are all zeros because the cost depends on how many there are, not on their values.
json waveNet(int channels, std::optional<double> rate, std::size_t weights = 0) {
    // The innermost braces are a key and value, the next make them an object, and the outer pair
    // makes an array of one layer.
    json config = {{"layers", {{{"channels", channels}}}}};
    return captureJson("WaveNet", config, std::vector<double>(weights, 0.0), rate);
}

TEST(SummariseCapture, TextNamesTheNetworkItsSizeAndItsRate) {
    struct Case {
        json capture;
        char const* text;
    };
    // 12.0 is stored as a floating-point JSON number, and the size is then left out of the text;
    // the integer 12 in the table gives "hidden size 12".
    json lstmFloat = captureJson("LSTM", {{"hidden_size", 12.0}}, {}, std::nullopt);
    json tab = captureJson("Wave\tNet", json::object(), {}, std::nullopt);
    // Channel counts of 4, 8, 12 and 16 have a size word, while 24 has none and leaves only the
    // rate. A rate of 48 kHz is not written out.
    Case const cases[] = {
        {waveNet(8, 44100.0), "WaveNet, feather size, 44.1 kHz"},
        {waveNet(4, std::nullopt), "WaveNet, nano size"},
        {waveNet(12, 48000.0), "WaveNet, lite size"},
        {waveNet(16, 96000.0), "WaveNet, standard size, 96 kHz"},
        {waveNet(24, 22050.0), "WaveNet, 22.05 kHz"},
        {captureJson("LSTM", {{"hidden_size", 12}}, {}, std::nullopt), "LSTM, hidden size 12"},
        {lstmFloat, "LSTM"},
        {captureJson("Linear", json::object(), {}, 48000.0), "Linear"},
        {captureJson(std::string(40, 'A'), json::object(), {}), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {tab, "Wave?Net"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const summary = summaryOf(c.capture);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->text, c.text);
    }
}

TEST(SummariseCapture, CostFromWeightsAndRate) {
    // 20000 weights at 2e-6 each make 0.04 at 48 kHz; doubling the rate doubles the cost.
    EXPECT_NEAR(summaryOf(waveNet(16, 48000.0, 20000))->cost, 0.04, 1e-12);
    EXPECT_NEAR(summaryOf(waveNet(16, 96000.0, 20000))->cost, 0.08, 1e-12);
    // 4e-6 per LSTM weight, eight times at 384 kHz: 40000 weights make 1.28, shown as 1.
    EXPECT_EQ(summaryOf(captureJson("LSTM", json::object(), std::vector<double>(40000, 0.0), 384000.0))->cost, 1.0);
    // Without weights the cost is exactly −1, which keeps it apart from a real cost near zero.
    EXPECT_EQ(summaryOf(waveNet(16, 48000.0, 0))->cost, -1.0);
    EXPECT_NEAR(summaryOf(captureJson("LSTM", json::object(), std::vector<double>(1000, 0.0)))->cost, 0.004, 1e-12);
    // Containers count what they hold; a slimmable one only its largest size.
    json const small = captureJson("Linear", json::object(), std::vector<double>(4000, 0.0));
    json const large = captureJson("Linear", json::object(), std::vector<double>(8000, 0.0));
    json const slimmable = captureJson(
        "SlimmableContainer", {{"submodels", {{{"max_value", 0.5}, {"model", small}}, {{"max_value", 1}, {"model", large}}}}}, {});
    // Linear weights count 2.5e-7 each, so the 8000 of the large model make 0.002; adding the
    // small one would give 0.003.
    EXPECT_NEAR(summaryOf(slimmable)->cost, 0.002, 1e-12);
    json const chain = captureJson("Sequential", {{"models", {small, large}}}, {});
    EXPECT_NEAR(summaryOf(chain)->cost, 0.003, 1e-12);
}

TEST(SummariseCapture, NothingForFilesThatAreNotReadableCaptures) {
    std::string const notJson = "not a capture";
    EXPECT_FALSE(kv::capture::summariseCapture({reinterpret_cast<std::byte const*>(notJson.data()), notJson.size()}));
    json badVersion = waveNet(8, 48000.0);
    badVersion["version"] = "eight";
    EXPECT_FALSE(summaryOf(badVersion));
    json hugeWeight = waveNet(8, 48000.0, 3);
    // Valid JSON and a valid double, but beyond the largest float, about 3.4e38.
    hugeWeight["weights"][1] = 1e39;
    EXPECT_FALSE(summaryOf(hugeWeight));
    json noConfig = waveNet(8, 48000.0);
    noConfig.erase("config");
    EXPECT_FALSE(summaryOf(noConfig));
    // A missing rate is accepted elsewhere, but a rate of 4 kHz rejects the whole capture.
    json badRate = waveNet(8, 4000.0);
    EXPECT_FALSE(summaryOf(badRate));
}

TEST(SummariseCapture, Fixtures) {
    auto const shared = kv::test::sharedFixtures();
    if (shared.empty()) GTEST_SKIP() << "the shared fixtures folder is not there";
    struct Case {
        char const* file;
        char const* text;
    };
    for (Case const c : {Case{"wavenet-standard.nam", "WaveNet, standard size"}, Case{"wavenet-feather.nam", "WaveNet, feather size"},
                         Case{"lstm-1x3.nam", "LSTM, hidden size 3"}, Case{"linear-rf4-bias.nam", "Linear"}}) {
        SCOPED_TRACE(c.file);
        std::ifstream stream(shared / "nam" / c.file);
        std::stringstream text;
        text << stream.rdbuf();
        // Kept in a named string because the summary call takes a pointer into it.
        std::string const bytes = text.str();
        auto const summary =
            kv::capture::summariseCapture({reinterpret_cast<std::byte const*>(bytes.data()), bytes.size()});
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->text, c.text);
    }
}

}  // namespace

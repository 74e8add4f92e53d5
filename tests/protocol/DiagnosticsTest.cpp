/*
 * Sends diagnostics.report and diagnostics.log requests through a stage and checks the text that
 * comes back, or the line that reaches the logger. Cases that need a log build a logger first,
 * hand it to the engine through its options, and later compare against what recent() returns.
 * Cases that need a compiled rig prepare the engine, load a session, and settle before and after
 * the workers go idle. The final table calls the latency formatter directly, without an engine.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BridgeStage.h"
#include "kv/diag/Logger.h"
#include "kv/protocol/LatencyText.h"
#include "kv/session/Session.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;

// Builds a logger without naming a file, so a report made with it prints nothing after "Log
// file:". The info threshold matters to PageLogLinesTable, where the accepted debug message must
// leave no line behind.
std::shared_ptr<kv::diag::Logger> memoryLog(std::uint64_t lines) {
    kv::diag::LoggerOptions options;
    options.recentLines = lines;
    options.minimumLevel = kv::diag::Level::info;
    return std::make_shared<kv::diag::Logger>(options);
}

TEST(Diagnostics, ReportWithoutLog) {
    BridgeStage stage;
    stage.engine->prepare(48000.0, 64, 2, 2);
    json session = kv::session::makeDefault();
    json second = kv::session::makeTrack("t2", "Bass");
    // The rig mixes an unknown module, a bypassed node and a bare number. The expected track line
    // below names just a and g, so the entry that is not an object must be passed over without
    // spoiling the rest of the report.
    second["rig"] = json{{"nodes", json::array({json{{"id", "a"}, {"module", "no.such.module"}},
                                                 json{{"id", "g"}, {"module", "core.utility.gain"}, {"bypass", true}},
                                                 3})},
                         {"connections", json::array()}};
    // push_back stores a copy, so the second track has to be complete before this call; later
    // changes to `second` would not reach the session.
    session["tracks"].push_back(second);
    session["tracks"][0]["rig"] = kv::test::bridge::wireRig();
    // An unknown module does not make the load fail: the optional must stay empty here, and the
    // trouble shows up in the report as a problem line under track t2.
    std::optional<kv::Error> const refused = stage.engine->load(session);
    ASSERT_FALSE(refused.has_value()) << refused->message;
    stage.settle();
    // The workers are waited for between two settles, so that what they finish can be taken up
    // before the report is read.
    stage.engine->workerPool().waitIdle();
    stage.settle();
    // The two sections show both forms: an object is printed as indented JSON, with "a" ahead of
    // "page" although it is given second, and a string is printed as it stands. The report puts
    // host before ui, whatever the order here.
    json const sections = json{{"sections", {{"ui", {{"page", "Ünïcode"}, {"a", 1}}}, {"host", "Host text"}}}};
    json const value = stage.value("diagnostics.report", sections);
    EXPECT_EQ(value["logFile"], "");
    std::string expected =
        "Korvel diagnostics\n"
        "Version 1.0.0, protocol 36\n"
        "Host: plugin (CLAP)\n"
        "Log file: none\n"
        "\n[engine]\n"
        "Sample rate: 48000 Hz, blocks up to 64\n";
    std::string const text = value["text"];
    // Compares just the head of the report, cut to the length of the expected text, so the lines
    // after it are free to vary.
    ASSERT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_NE(text.find("Latency: 0 samples (0.00 ms)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Track track-1:\nTrack t2: a (no.such.module) g (core.utility.gain) bypassed\n  problem: "),
              std::string::npos)
        << text;
    std::string const tail =
        "\n[host]\nHost text\n"
        "\n[ui]\n{\n  \"a\": 1,\n  \"page\": \"Ünïcode\"\n}\n"
        "\n[log]\n(no log in this host)\n";
    // The subtraction on the next line is unsigned. For a text shorter than the tail it would wrap
    // to a huge position and substr would throw, so the length is asserted first.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

// Names from outside may be any bytes: in the log, a section the page sends, a section's
// object. The report is UTF-8 text, so that any reply writer can send it.
TEST(Diagnostics, TheReportIsUtf8WhateverItQuotes) {
    auto const logger = memoryLog(10);
    BridgeStage stage(true, [&](kv::EngineOptions& options) { options.logger = logger; });
    // A lone E9 byte opens a three-byte UTF-8 sequence that never follows, which makes the string
    // invalid. The same byte goes in by three ways: the log, an object section and a string
    // section. Each must come out as EF BF BD, the replacement character.
    logger->log(kv::diag::Level::warning, "backing", "\"Caf\xE9.wav\" could not be loaded");
    json const sections = json{{"sections", {{"ui", {{"page", "Caf\xE9"}}}, {"host", "Caf\xE9 host"}}}};
    json const value = stage.value("diagnostics.report", sections);
    std::string const text = value["text"];
    // With its default settings dump() throws on a string that is not valid UTF-8, so this covers
    // the whole reply, not just the three places searched for below.
    EXPECT_NO_THROW((void)value.dump());
    EXPECT_NE(text.find("\n[host]\nCaf\xEF\xBF\xBD host\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"page\": \"Caf\xEF\xBF\xBD\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Caf\xEF\xBF\xBD.wav\" could not be loaded"), std::string::npos) << text;
}

TEST(Diagnostics, UnpreparedEngineAndLatencyText) {
    BridgeStage stage;
    // The params are a number instead of an object, and the request must still answer. Without a
    // sample rate there is nothing to divide by, so the latency line ends after the samples.
    std::string const text = stage.value("diagnostics.report", 3)["text"];
    EXPECT_NE(text.find("Sample rate: 0 Hz, blocks up to 0\nLatency: 0 samples\nCallbacks: 0, overruns 0, late 0\n"),
              std::string::npos)
        << text;
}

TEST(Diagnostics, ReportCarriesTheLastLogLines) {
    auto const logger = memoryLog(400);
    BridgeStage stage(true, [&](kv::EngineOptions& options) { options.logger = logger; });
    for (int i = 0; i < 400; ++i) logger->log(kv::diag::Level::info, "test", "line " + std::to_string(i));
    logger->drain();
    json const value = stage.value("diagnostics.report");
    std::string const text = value["text"];
    EXPECT_NE(text.find("Log file: \n"), std::string::npos);
    std::vector<std::string> const recent = logger->recent(200);
    std::string lines;
    for (std::string const& line : recent) lines += line + "\n";
    EXPECT_EQ(text.substr(text.size() - lines.size()), lines);
    EXPECT_NE(recent.front().find("line "), std::string::npos);
    EXPECT_EQ(text.find("line 199\n"), std::string::npos);
}

// One diagnostics.log request and its outcome. Both strings empty means the request is accepted
// but writes nothing, as happens with a debug message under the info threshold.
struct LogCase {
    json params;
    std::string error;   ///< empty: answered {}
    std::string source;  ///< the source name the line carries, "" when nothing is written
};

TEST(Diagnostics, PageLogLinesTable) {
    auto const logger = memoryLog(50);
    BridgeStage stage(true, [&](kv::EngineOptions& options) { options.logger = logger; });
    std::vector<LogCase> const cases = {
        {json{{"message", "plain"}}, "", "ui"},
        {json{{"message", "empty category"}, {"category", ""}}, "", "ui"},
        {json{{"message", "from midi"}, {"category", "midi"}}, "", "ui:midi"},
        {json{{"message", "caps"}, {"level", "Info"}}, "'level' is debug, info, warning or error", ""},
        {json{{"level", "info"}}, "'diagnostics.log' needs a 'message'", ""},
        {json{{"message", 3}}, "'diagnostics.log' needs a 'message'", ""},
        {json::array(), "'diagnostics.log' needs a 'message'", ""},
        {json{{"message", "quiet"}, {"level", "debug"}}, "", ""},
        {json{{"message", "warned"}, {"level", "warning"}}, "", "ui"},
    };
    for (LogCase const& c : cases) {
        json const reply = stage.call("diagnostics.log", c.params);
        // Drained before reading, so that a line written by this request is among the recent ones.
        // The logger is shared by the whole table, so the newest line may still belong to an
        // earlier row.
        logger->drain();
        std::vector<std::string> const last = logger->recent(1);
        if (c.error.empty()) {
            EXPECT_EQ(reply, json({{"ok", true}, {"value", json::object()}})) << c.params.dump();
        } else {
            EXPECT_EQ(reply, json({{"ok", false}, {"error", c.error}})) << c.params.dump();
        }
        if (!c.source.empty()) {
            ASSERT_EQ(last.size(), 1u);
            std::string const message = c.params["message"];
            EXPECT_NE(last.front().find(c.source), std::string::npos) << last.front();
            EXPECT_NE(last.front().find(message), std::string::npos) << last.front();
            // "ui" is also found inside "ui:midi", so the search above cannot tell the two apart.
            // A missing or empty category must not leave the colon behind.
            if (c.source == "ui") {
                EXPECT_EQ(last.front().find("ui:"), std::string::npos) << last.front();
            }
        } else if (!last.empty() && c.params.is_object() && c.params.contains("message") &&
                   c.params["message"].is_string()) {
            // Earlier rows leave their lines in the log, so silence is shown by this row's message
            // being absent from the newest line, not by an empty log. Rows without a string
            // message have nothing to search for and are skipped by the condition.
            std::string const message = c.params["message"];
            EXPECT_EQ(last.front().find(message), std::string::npos) << last.front();
        }
    }
}

}  // namespace

namespace {

// A prepared engine whose rig adds latency prints it in samples and milliseconds with two
// decimals, and the "diag" topic carries the same figure.
TEST(Diagnostics, LatencyInSamplesAndMilliseconds) {
    BridgeStage stage;
    stage.engine->prepare(48000.0, 64, 2, 2);
    json session = kv::session::makeDefault();
    session["tracks"][0]["rig"] = json{
        {"nodes", json::array({json{{"id", "d"}, {"module", "core.drive.overdrive"}}})},
        {"connections", json::array({json{{"from", "input"}, {"to", "d"}}, json{{"from", "d"}, {"to", "output"}}})}};
    ASSERT_FALSE(stage.engine->load(session).has_value());
    stage.settle();
    stage.engine->workerPool().waitIdle();
    stage.settle();
    // The figure is read from the engine instead of being fixed here, so the test holds if the
    // drive's latency changes.
    std::uint64_t const latency = stage.engine->latencySamples();
    char milliseconds[32];
    // 48000 samples a second are 48 samples a millisecond, hence the division by 48.
    std::snprintf(milliseconds, sizeof milliseconds, "%.2f", static_cast<double>(latency) / 48.0);
    std::string const line = "Latency: " + std::to_string(latency) + " samples (" + milliseconds + " ms)\n";
    std::string const text = stage.value("diagnostics.report")["text"];
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // Runs just for a latency of 64, where 64 / 48 = 1.333 is printed as 1.33. It guards against
    // the expected line and the report sharing the same mistake.
    if (latency == 64) {
        EXPECT_NE(text.find("(1.33 ms)"), std::string::npos);
    }
}

TEST(Diagnostics, LatencyText) {
    struct Case {
        std::uint64_t samples;
        double rate;
        char const* text;
    };
    // Rates other than 48 kHz count too: 128 / 44.1 = 2.902 gives 2.90. Zero samples still print
    // their milliseconds, while a zero rate leaves the bracket out.
    Case const cases[] = {
        {64, 48000.0, "64 samples (1.33 ms)"},
        {128, 44100.0, "128 samples (2.90 ms)"},
        {0, 48000.0, "0 samples (0.00 ms)"},
        {64, 0.0, "64 samples"},
    };
    for (Case const& c : cases) EXPECT_EQ(kv::protocol::latencyText(c.samples, c.rate), c.text);
}

}  // namespace

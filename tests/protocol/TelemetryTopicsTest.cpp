/*
 * Checks how telemetry topic names are recognised and split, how a changed vector of numbers is
 * packed into runs, and how levels are rounded and turned into decibels. The topic table goes
 * through parsedForm, which flattens the parsers' answers into one string. The run table goes
 * through applied, which unpacks the runs again, so both the packed form and the round trip are
 * checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kv/protocol/BridgeEndpoint.h"
#include "kv/protocol/TelemetryTopics.h"

namespace {

namespace telemetry = kv::protocol::telemetry;

struct TopicCase {
    std::string topic;
    bool served;
    std::string parsed;  ///< what the first parser that takes it reads, "" for none
};

// Tries the parsers in a fixed order and returns at the first that accepts, so a row also shows
// which parser wins. An empty track stays visible: "meter:input" gives "meter  in" with two
// spaces.
std::string parsedForm(std::string const& topic) {
    if (auto meter = telemetry::meterTopic(topic))
        return "meter " + std::string(meter->track) + (meter->input ? " in" : " out");
    if (auto tuner = telemetry::tunerTopic(topic))
        return "tuner " + std::string(tuner->id) + (tuner->muted ? " muted" : "");
    if (auto node = telemetry::nodeTopic(topic)) return "node " + std::string(node->track) + "|" + std::string(node->node);
    if (auto load = telemetry::loadTopic(topic)) return "load " + std::string(load->track) + "|" + std::string(load->node);
    if (auto track = telemetry::trackCpuTopic(topic)) return "track load " + std::string(*track);
    return "";
}

TEST(TelemetryTopics, ParsersTable) {
    // The rows fix where a name is split: a meter's side follows the last colon ("meter:a:b:in"
    // has track a:b), while a node's track ends at the first ("node:t1:n:1" has node n:1). Plain
    // names such as "cpu" are served though no parser takes them.
    std::vector<TopicCase> const cases = {
        {"cpu", true, ""},
        {"diag", true, ""},
        {"midi", true, ""},
        {"master", true, ""},
        {"trainer", true, ""},
        {"transport", true, ""},
        {"recorder", false, ""},
        {"meter:input", true, "meter  in"},
        {"meter:output", true, "meter  out"},
        {"meter:", false, ""},
        {"meter::in", false, ""},
        {"meter:t1:side", false, ""},
        {"meter:t1", false, ""},
        {"meter:a:b:in", true, "meter a:b in"},
        {"meter:t1:out", true, "meter t1 out"},
        {"tuner:", false, ""},
        {"tuner::muted", false, ""},
        {"tuner:t1", true, "tuner t1"},
        {"tuner:t1:muted", true, "tuner t1 muted"},
        {"tuner:muted", true, "tuner muted"},
        {"node:t1:n1", true, "node t1|n1"},
        {"node:t1:n:1", true, "node t1|n:1"},
        {"node::n1", false, ""},
        {"node:t1:", false, ""},
        {"node:t1", false, ""},
        {"cpu:", false, ""},
        {"cpu:t1", true, "track load t1"},
        {"cpu:t1:n1", true, "load t1|n1"},
        {"cpu:t1:n:1", true, "load t1|n:1"},
        {"cpu::n1", false, ""},
    };
    for (TopicCase const& c : cases) {
        EXPECT_EQ(kv::BridgeEndpoint::isTopic(c.topic), c.served) << c.topic;
        EXPECT_EQ(parsedForm(c.topic), c.parsed) << c.topic;
    }
}

/// Replaces the runs' values in a copy of `previous`.
std::vector<double> applied(std::vector<double> previous, std::vector<double> const& runs) {
    EXPECT_EQ(runs.at(0), static_cast<double>(previous.size()));
    std::size_t at = 1;
    // After the leading size come a start, a count and then count values. {8, 0, 1, 9, 4, 1, 9}
    // sets index 0 to 9, moves `at` from 1 to 4, and sets index 4 to 9.
    while (at < runs.size()) {
        auto const start = static_cast<std::size_t>(runs[at]);
        auto const count = static_cast<std::size_t>(runs[at + 1]);
        EXPECT_GE(count, 1u);
        for (std::size_t k = 0; k < count; ++k) previous.at(start + k) = runs.at(at + 2 + k);
        at += 2 + count;
    }
    return previous;
}

struct RunCase {
    std::vector<double> next;
    std::vector<std::uint64_t> always;
    std::vector<double> runs;
};

TEST(TelemetryTopics, ChangedRunsTable) {
    std::vector<double> const previous = {1, 2, 3, 4, 5, 6, 7, 8};
    // Two equal values between changes are sent along, since a new run's start and count would
    // take as much room; three equal values split the run. Indexes in `always` are sent even when
    // equal, so index 5 and a change at 7 join into one run of 3.
    std::vector<RunCase> const cases = {
        {{1, 9, 3, 4, 9, 6, 7, 8}, {}, {8, 1, 4, 9, 3, 4, 9}},
        {{9, 2, 3, 4, 9, 6, 7, 8}, {}, {8, 0, 1, 9, 4, 1, 9}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, {}, {8}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, {0, 5}, {8, 0, 1, 1, 5, 1, 6}},
        {{1, 2, 3, 4, 5, 6, 7, 0}, {5}, {8, 5, 3, 6, 7, 0}},
    };
    for (RunCase const& c : cases) {
        std::vector<double> const runs = telemetry::changedRuns(c.next, previous, c.always);
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(applied(previous, runs), c.next);
    }
}

TEST(TelemetryTopics, NotANumberAlwaysDiffers) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> const same = {nan, 1};
    // A NaN would make a vector comparison fail even on the right result, so the size is checked
    // instead.
    EXPECT_EQ(telemetry::changedRuns(same, same, {}).size(), 4u);  // 2, 0, 1, NaN
}

TEST(TelemetryTopics, RoundingAndDecibels) {
    EXPECT_EQ(telemetry::roundTo(2.5, 1.0), 3.0);
    EXPECT_EQ(telemetry::roundTo(-2.5, 1.0), -3.0);
    // Zero has no finite logarithm, so it gets the bottom value -100, which is also what 20 *
    // log10(0.00001) comes to.
    EXPECT_EQ(telemetry::decibels(0.0f), -100.0f);
    EXPECT_EQ(telemetry::decibels(0.00001f), -100.0f);
    EXPECT_EQ(telemetry::decibels(1.0f), 0.0f);
    EXPECT_EQ(telemetry::decibels(0.5f), 20.0f * std::log10(0.5f));
}

}  // namespace

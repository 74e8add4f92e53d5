// The page's practice requests: every refusal, the state (days, streak, presets, ear
// sessions), the ear results and the CSV export, byte for byte.

#include <gtest/gtest.h>

#include <fstream>

#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/practice/PracticeLog.h"

using kv::json;
using kv::practice::PracticeLog;

namespace {

// Drives a PracticeLog through its named JSON requests and compares whole replies, states and CSV
// text with fixed values. A test first calls logWith, which writes a log file and builds the log
// on it; until then the optional is empty and valueOf must not be called. valueOf sends one
// request and unwraps its value, while tests of refusals read the raw reply from handle. The clock
// is pinned, so day windows, streaks and file names come out the same on any date.
class PracticeRequestsTest : public testing::Test {
protected:
    /// A log whose file holds `days`, today being 2024-03-09.
    PracticeLog& logWith(json const& days, int goal = 0) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the log is given its path.
        std::ofstream(folder / "PracticeLog.json")
            << json({{"version", 1}, {"goal", goal}, {"days", days}}).dump();
        kv::practice::PracticeOptions options;
        options.path = folder / "PracticeLog.json";
        options.today = [] { return std::string("2024-03-09"); };
        // Replaces the log of an earlier call, which lets a loop start afresh for each row; a
        // reference returned earlier is dead after this.
        log.emplace(std::move(options));
        return *log;
    }
    // A refused request is recorded as a failure with the reply's text but does not stop the test;
    // a reply without a value comes back as null.
    json valueOf(std::string_view name, json const& argument = nullptr) {
        json const reply = log->handle(name, argument);
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return reply.value("value", json());
    }

    // Declared before the log so that it is destroyed after it: the folder still exists while the
    // log goes away.
    kv::test::TempFolder folder;
    std::optional<PracticeLog> log;
};

TEST_F(PracticeRequestsTest, RefusalsChangeNothing) {
    json const kindText =
        "'practice.ear' needs 'kind', \"intervals\", \"chords\", \"scales\" or \"melodies\"";
    // One item more than the limit of 32, each valid by itself, so only the count can be the
    // reason for the refusal.
    json items33 = json::object();
    for (int i = 0; i < 33; ++i) items33["x" + std::to_string(i)] = {{"asked", 1}, {"right", 0}};
    json const ear = {{"kind", "intervals"}, {"asked", 10}, {"right", 8}};
    // Overwrites single top-level keys of a valid session, so a row shows just its change:
    // {"right", 11} leaves asked at 10 and breaks only the rule that right is at most asked.
    auto earWith = [&](json const& changes) {
        json argument = ear;
        argument.update(changes);
        return argument;
    };
    // Rows sit just outside the limits (0 and 367 days, 601 minutes, 10001 questions) or have the
    // wrong type; 30.0 is refused because a JSON float is no whole number here. With asked at 0
    // the base's 8 right answers are too many as well, yet the error about asked is the one
    // expected, so asked is checked first.
    struct Case {
        char const* name;
        json argument;
        json error;
    } const cases[] = {
        {"practice.foo", nullptr, "unknown request 'practice.foo'"},
        {"practice.get", json::array(), "'practice.get' takes an object"},
        {"practice.csv", "text", "'practice.csv' takes an object"},
        {"practice.get", {{"days", 0}}, "'practice.get' takes 'days' from 1 to 366"},
        {"practice.get", {{"days", 367}}, "'practice.get' takes 'days' from 1 to 366"},
        {"practice.get", {{"days", 30.0}}, "'practice.get' takes 'days' from 1 to 366"},
        {"practice.get", {{"days", "7"}}, "'practice.get' takes 'days' from 1 to 366"},
        {"practice.clear", {{"days", -1}}, "'practice.clear' takes 'days' from 1 to 366"},
        {"practice.setGoal", nullptr, "'practice.setGoal' takes 'minutes' from 0 to 600"},
        {"practice.setGoal", {{"minutes", 601}}, "'practice.setGoal' takes 'minutes' from 0 to 600"},
        {"practice.setGoal", {{"minutes", 20.5}}, "'practice.setGoal' takes 'minutes' from 0 to 600"},
        {"practice.setGoal",
         {{"minutes", 20}, {"days", 400}},
         "'practice.setGoal' takes 'days' from 1 to 366"},
        {"practice.ear", nullptr, kindText},
        {"practice.ear", earWith({{"kind", "Intervals"}}), kindText},
        {"practice.ear", earWith({{"asked", 0}}), "'asked' is the questions asked, 1 to 10000"},
        {"practice.ear", earWith({{"asked", 10001}}), "'asked' is the questions asked, 1 to 10000"},
        {"practice.ear", earWith({{"right", 11}}), "'right' is the questions answered right, 0 to 'asked'"},
        {"practice.ear", json({{"kind", "chords"}, {"asked", 3}}),
         "'right' is the questions answered right, 0 to 'asked'"},
        {"practice.ear", earWith({{"seconds", -1}}), "'seconds' is 0 to 86400"},
        {"practice.ear", earWith({{"seconds", "5"}}), "'seconds' is 0 to 86400"},
        {"practice.ear", earWith({{"items", items33}}), "'items' holds at most 32 items"},
        {"practice.ear", earWith({{"items", json::array()}}),
         "'items' is an object: each item's id and its {asked, right}"},
        {"practice.ear", earWith({{"items", {{"m3", {{"asked", 11}, {"right", 0}}}}}}),
         "each of 'items' is an id of 1 to 16 letters and digits with {\"asked\": 1 to the session's, "
         "\"right\": 0 "
         "to its asked}"},
        {"practice.ear", earWith({{"items", {{"a-b", {{"asked", 1}, {"right", 0}}}}}}),
         "each of 'items' is an id of 1 to 16 letters and digits with {\"asked\": 1 to the session's, "
         "\"right\": 0 "
         "to its asked}"},
    };
    // Starts with a day and a goal, so a lost or altered value would show. The row with 20 minutes
    // and 400 days relies on this: the goal must still be 5, so days has to be checked before the
    // goal is stored.
    logWith({{"2024-03-08", {{"seconds", 120}}}}, 5);
    json const before = log->state(30);
    for (Case const& c : cases) {
        // The inner parentheses make a std::string first; two plain character pointers could not
        // be added.
        SCOPED_TRACE(c.name + (" " + c.argument.dump()));
        EXPECT_EQ(log->handle(c.name, c.argument), json({{"ok", false}, {"error", c.error}}));
        EXPECT_EQ(log->state(30), before);
        // A refusal must also leave nothing waiting to be saved.
        EXPECT_FALSE(log->isDirty());
    }
    // These two requests do not check 'days': a text and a 0, both refused by practice.get, pass
    // here.
    EXPECT_TRUE(log->handle("practice.csv", {{"days", "bad"}})["ok"]);
    EXPECT_TRUE(log->handle("practice.earResults", {{"days", 0}})["ok"]);
}

TEST_F(PracticeRequestsTest, ChangesReplyWithTheState) {
    logWith(json::object());
    // In a request that changes something, 'days' sets how many days the replied state lists.
    json state = valueOf("practice.setGoal", {{"minutes", 20}, {"days", 7}});
    EXPECT_EQ(state["goalMinutes"], 20);
    EXPECT_EQ(state["days"].size(), 7u);
    EXPECT_EQ(valueOf("practice.setGoal", {{"minutes", 0}})["goalMinutes"], 0);

    // No seconds are given, so the session reads back with 0.0 and, as checked below, adds no
    // practice time to today.
    state = valueOf("practice.ear", {{"kind", "scales"}, {"asked", 4}, {"right", 3}, {"days", 1}});
    ASSERT_EQ(state["ear"].size(), 1u);
    EXPECT_EQ(
        state["ear"][0],
        json({{"date", "2024-03-09"}, {"kind", "scales"}, {"asked", 4}, {"right", 3}, {"seconds", 0.0}}));
    EXPECT_EQ(state["days"], json::array({{{"date", "2024-03-09"}, {"seconds", 0.0}}}));

    valueOf("practice.ear",
            {{"kind", "intervals"},
             {"asked", 10},
             {"right", 7},
             {"seconds", 30},
             {"items", {{"m3", {{"asked", 4}, {"right", 2}}}, {"P5", {{"asked", 6}, {"right", 5}}}}}});
    valueOf("practice.ear", {{"kind", "intervals"},
                             {"asked", 2},
                             {"right", 2},
                             {"items", {{"m3", {{"asked", 2}, {"right", 2}}}}}});
    // Results are summed per kind and item over the sessions: m3 has 4 + 2 = 6 asked and 2 + 2 = 4
    // right, P5 stays at 6 and 5. The scales session named no items and so gives no row. The order
    // of the array is compared too.
    EXPECT_EQ(valueOf("practice.earResults"),
              json({{"items",
                     json::array({{{"kind", "intervals"}, {"item", "P5"}, {"asked", 6}, {"right", 5}},
                                  {{"kind", "intervals"}, {"item", "m3"}, {"asked", 6}, {"right", 4}}})}}));

    state = valueOf("practice.clear");
    EXPECT_EQ(state["ear"], json::array());
    EXPECT_TRUE(log->allDays().empty());
}

TEST_F(PracticeRequestsTest, StateOfAnEmptyLog) {
    logWith(json::object());
    // The window ends today and runs from oldest to newest, with days that have no entry filled in
    // as 0.0.
    json const state = valueOf("practice.get", {{"days", 3}});
    EXPECT_EQ(state, json({{"today", "2024-03-09"},
                           {"days", json::array({{{"date", "2024-03-07"}, {"seconds", 0.0}},
                                                 {{"date", "2024-03-08"}, {"seconds", 0.0}},
                                                 {{"date", "2024-03-09"}, {"seconds", 0.0}}})},
                           {"todaySeconds", 0.0},
                           {"totalSeconds", 0.0},
                           {"goalMinutes", 0},
                           {"streak", 0},
                           {"presets", json::array()},
                           {"playing", false},
                           {"ear", json::array()}}));
    // Without 'days' the state covers 30 days.
    EXPECT_EQ(valueOf("practice.get")["days"].size(), 30u);
    EXPECT_EQ(log->csv(), "date,minutes,practised,tempo reached (bpm),speed reached (%),ear trainer\r\n");
    EXPECT_EQ(valueOf("practice.csv")["name"], "Practice log 2024-03-09.csv");
}

TEST_F(PracticeRequestsTest, StreakLetsTodayCatchUp) {
    // With no goal a day counts from 60 seconds, after rounding to a tenth: 59.95 counts, 59.9
    // does not. A short today is passed over without ending the streak, so 30 seconds still gives
    // 2 for the 8th and the 7th (59.96). The missing 6th stops the count before the 5th.
    struct Case {
        double today;
        int goal;
        std::int64_t streak;
    } const cases[] = {{30, 0, 2}, {59.95, 0, 3}, {59.9, 0, 2}, {600, 10, 1}, {600, 0, 3}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.today);
        // With a goal of 10 minutes only today reaches it.
        logWith({{"2024-03-09", {{"seconds", c.today}}},
                 {"2024-03-08", {{"seconds", 60}}},
                 {"2024-03-07", {{"seconds", 59.96}}},
                 {"2024-03-05", {{"seconds", 900}}}},
                c.goal);
        EXPECT_EQ(valueOf("practice.get")["streak"], c.streak);
    }
}

TEST_F(PracticeRequestsTest, TotalsPresetsAndTheNewestFiftySessions) {
    json ear = json::array();
    // The asked count doubles as a serial number, so the checks below can tell which sessions were
    // kept.
    for (int i = 1; i <= 60; ++i) ear.push_back({{"kind", "chords"}, {"asked", i}, {"right", 0}});
    // The 2023 day lies outside the one-day window asked for, yet it counts in the total and the
    // presets.
    logWith(
        {{"2024-03-09", {{"seconds", 100.04}, {"presets", {{"B", 50}, {"A", 50}, {"", 0.04}}}, {"ear", ear}}},
         {"2023-01-01", {{"seconds", 20}, {"presets", {{"C", 20}, {"B", 10}}}}}});
    json const state = valueOf("practice.get", {{"days", 1}});
    // Sums are rounded to a tenth: 100.04 + 20 = 120.04 gives 120.0.
    EXPECT_EQ(state["totalSeconds"], 120.0);
    EXPECT_EQ(state["todaySeconds"], 100.0);
    // Longest first, summed over both days: B is 50 + 10 = 60. The unnamed preset's 0.04 rounds to
    // 0.0 but keeps its entry.
    EXPECT_EQ(state["presets"], json::array({{{"name", "B"}, {"seconds", 60.0}},
                                             {{"name", "A"}, {"seconds", 50.0}},
                                             {{"name", "C"}, {"seconds", 20.0}},
                                             {{"name", ""}, {"seconds", 0.0}}}));
    ASSERT_EQ(state["ear"].size(), 50u);
    EXPECT_EQ(state["ear"][0]["asked"], 60);
    // Newest first and cut at 50, so the last one kept is 60 - 49 = 11.
    EXPECT_EQ(state["ear"][49]["asked"], 11);
}

TEST_F(PracticeRequestsTest, CsvRowsByteForByte) {
    // Covers rounding to a tenth of a minute (735 / 60 = 12.25 gives 12.3), a tempo of 0.04 that
    // prints as 0 where a missing one leaves the field empty, and days after the pinned today,
    // which are still written.
    logWith({{"2024-03-09",
              {{"seconds", 756},
               {"presets", {{"Clean", 540}, {"Lead", 216}}},
               {"tempo", 120},
               {"ear", json::array({{{"kind", "intervals"}, {"asked", 10}, {"right", 8}}})}}},
             {"2024-03-10",
              {{"seconds", 735},
               {"presets", {{"=SUM(A1)", 600}, {"Crunch, Lead", 120}, {"", 15}}},
               {"speed", 92.25},
               {"tempo", 0.04}}},
             {"2024-03-11", {{"seconds", 2.4}, {"presets", {{"Say \"hi\"", 2.4}}}}}});
    // A field with a comma or a quote is quoted and its quotes doubled. The leading apostrophe
    // keeps a spreadsheet from running =SUM(A1) as a formula.
    EXPECT_EQ(log->csv(),
              "date,minutes,practised,tempo reached (bpm),speed reached (%),ear trainer\r\n"
              "2024-03-09,12.6,Clean (9 min); Lead (3.6 min),120,,intervals 8 of 10\r\n"
              "2024-03-10,12.3,\"'=SUM(A1) (10 min); Crunch, Lead (2 min); no preset (0.3 min)\",0,92.3,\r\n"
              "2024-03-11,0,\"Say \"\"hi\"\" (0 min)\",,,\r\n");
}

}  // namespace

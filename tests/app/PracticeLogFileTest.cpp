// PracticeLog.json read tolerantly and written back, and the calendar dates of the log.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/practice/PracticeDates.h"
#include "kv/practice/PracticeLog.h"

using kv::json;
using kv::practice::PracticeLog;

namespace {

// Gives each test its own folder and a fixed today, so that results do not depend on the date of
// the run.
class PracticeLogFileTest : public testing::Test {
protected:
    kv::practice::PracticeOptions fileOptions() const {
        kv::practice::PracticeOptions options;
        options.path = folder / "PracticeLog.json";
        options.today = [] { return std::string("2024-03-09"); };
        return options;
    }
    // The stream is a temporary that closes at the end of the statement, so the text is on file
    // before a log is opened on it. An earlier file is overwritten.
    void writeLog(std::string const& text) const { std::ofstream(folder / "PracticeLog.json") << text; }
    // Read as binary so the text can be compared exactly; a missing file gives an empty string.
    std::string writtenLog() const {
        std::ifstream file(folder / "PracticeLog.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    /// A file holding one day, 2024-03-09, with these members.
    void writeDay(json const& day, json const& goal = 0) const {
        writeLog(json({{"version", 1}, {"goal", goal}, {"days", {{"2024-03-09", day}}}}).dump());
    }

    kv::test::TempFolder folder;
};

json session(int asked, int right) { return {{"kind", "intervals"}, {"asked", asked}, {"right", right}}; }

TEST_F(PracticeLogFileTest, WholeFileCases) {
    // Expected results of reading each text. A file that does not parse loses everything, even the
    // goal of 10 that stands before the break. Whole goals above 600 come down to 600, also when
    // they are past 64 bits, while fractions, negatives and texts give 0. A day needs a real date
    // and a `seconds` that is not negative; of the bad dates just the two true leap days remain.
    struct Case {
        char const* name;
        std::string text;
        std::size_t days;
        std::int32_t goal;
    } const cases[] = {
        {"version 7", R"({"version": 7, "goal": 10, "days": {"2024-03-09": {"seconds": 5}}})", 1, 10},
        {"an array", R"([{"version": 1}])", 0, 0},
        {"broken", R"({"version": 1, "goal": 10, "days": {)", 0, 0},
        {"goal 900", R"({"goal": 900})", 0, 600},
        {"goal 12.5", R"({"goal": 12.5})", 0, 0},
        {"goal -3", R"({"goal": -3})", 0, 0},
        {"goal past 64 bits", R"({"goal": 18446744073709551615})", 0, 600},
        {"goal as text", R"({"goal": "20"})", 0, 0},
        {"bad dates",
         R"({"days": {"2023-02-29": {"seconds": 5}, "2024-2-01": {"seconds": 5}, "2024-02-29": {"seconds": 5},
                      "2024-13-01": {"seconds": 5}, "2024-04-31": {"seconds": 5}, "1900-02-29": {"seconds": 5},
                      "2000-02-29": {"seconds": 5}, "2024-03-09x": {"seconds": 5}, "2024-03-10": 5}})",
         2, 0},
        {"days not an object", R"({"days": [1, 2]})", 0, 0},
        {"presets without seconds", R"({"days": {"2024-03-09": {"presets": {"Clean": 30}}}})", 0, 0},
        {"negative seconds", R"({"days": {"2024-03-09": {"seconds": -30}}})", 0, 0},
        {"", "", 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        writeLog(c.text);
        PracticeLog log(fileOptions());
        EXPECT_EQ(log.allDays().size(), c.days);
        EXPECT_EQ(log.goal(), c.goal);
        // Skipping bad parts does not mark the log as changed, so reading alone gives it no reason
        // to rewrite the file.
        EXPECT_FALSE(log.isDirty());
        EXPECT_EQ(log.revision(), 1u);
    }
    // Index 8 is the "bad dates" case; a case added before it shifts this number. The loop checked
    // the count, this checks which two dates remained.
    writeLog(cases[8].text);
    PracticeLog log(fileOptions());
    EXPECT_TRUE(log.allDays().contains("2024-02-29"));
    EXPECT_TRUE(log.allDays().contains("2000-02-29"));
}

TEST_F(PracticeLogFileTest, DayFieldsAreReadOneByOne) {
    // A bad field falls back to 0 without costing the day its other fields. Presets are kept when
    // their time is a number above 0, and the empty name is a valid one.
    writeDay({{"seconds", 90.5},
              {"tempo", -120},
              {"speed", "fast"},
              {"presets", {{"Clean", 60}, {"Zero", 0}, {"Negative", -5}, {"Text", "10"}, {"", 30.5}}}});
    PracticeLog log(fileOptions());
    PracticeLog::Day const& day = log.allDays().at("2024-03-09");
    EXPECT_EQ(day.seconds, 90.5);
    EXPECT_EQ(day.tempo, 0.0);
    EXPECT_EQ(day.speed, 0.0);
    EXPECT_EQ(day.presets, (std::map<std::string, double>{{"", 30.5}, {"Clean", 60.0}}));
}

TEST_F(PracticeLogFileTest, EarSessionsOfAFile) {
    json ear = json::array();
    // `asked` numbers the sessions from 1, so the last one kept tells which end was cut: 200 means
    // that a file's first 200 stay. The day is kept although its seconds are 0.
    for (int i = 0; i < 250; ++i) ear.push_back(session(i + 1, 0));
    writeDay({{"seconds", 0}, {"ear", ear}});
    {
        PracticeLog log(fileOptions());
        std::vector<PracticeLog::EarSession> const& kept = log.allDays().at("2024-03-09").ear;
        ASSERT_EQ(kept.size(), 200u);
        EXPECT_EQ(kept.back().asked, 200);
    }

    json items33 = json::object();
    // The items' `asked` counts add up to 33, within the session's 40, so their sum is not what
    // makes the reader drop them.
    for (int i = 0; i < 33; ++i) items33["i" + std::to_string(i)] = {{"asked", 1}, {"right", 1}};
    // Of the six sessions the first, third and last are dropped: nothing asked, a kind with a
    // capital letter, and an `asked` written as 10.0.
    writeDay({{"seconds", 10},
              {"ear", json::array({session(0, 0), session(10, 12), {{"kind", "Intervals"}, {"asked", 3}},
                                   {{"kind", "scales"}, {"asked", 5}, {"right", 2}, {"seconds", 99999},
                                    {"items",
                                     {{"m3", {{"asked", 2}, {"right", 1}}},
                                      {"bad-id", {{"asked", 1}, {"right", 1}}},
                                      {"P5", {{"asked", 6}, {"right", 1}}},
                                      {"M7", {{"asked", 1}, {"right", 0}}}}}},
                                   {{"kind", "chords"}, {"asked", 40}, {"items", items33}},
                                   {{"kind", "melodies"}, {"asked", 10.0}}})}});
    PracticeLog log(fileOptions());
    std::vector<PracticeLog::EarSession> const& read = log.allDays().at("2024-03-09").ear;
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].asked, 10);
    // 12 right out of 10 asked is brought down to 10.
    EXPECT_EQ(read[0].right, 10);
    EXPECT_EQ(read[1].kind, "scales");
    // Cut from 99999 to the seconds of one day.
    EXPECT_EQ(read[1].seconds, 86400.0);
    // "P5" goes because its 6 asked are more than the session's 5, and "bad-id" goes for its name.
    ASSERT_EQ(read[1].items.size(), 2u);
    EXPECT_EQ(read[1].items.at("m3").right, 1);
    EXPECT_EQ(read[1].items.at("M7").asked, 1);
    // With 33 items the session itself stays but loses its items.
    EXPECT_TRUE(read[2].items.empty());
}

TEST_F(PracticeLogFileTest, WrittenFileRoundTripsInTenths) {
    {
        PracticeLog log(fileOptions());
        // 100 ticks make 3.333 s for "Lead". With the 0.04 s of "Ghost" the day has 3.373 s, so
        // the file says 3.4 for the day, 3.3 for "Lead" and 0.0 for "Ghost".
        for (int i = 0; i < 100; ++i) log.tick(1.0 / 30.0, 0.5f, "Lead", {.tempo = 121.26, .speed = 0.0});
        log.tick(0.04, 0.5f, "Ghost", {});
        log.addEarSession("intervals", 10, 8, 12.34, {{"m3", {4, 3}}, {"P5", {6, 5}}});
        log.setGoal(15);
    }
    std::string const text = writtenLog();
    // Ten characters: brace, line break, one space of indent, the quoted key and its colon. "days"
    // comes first because the keys are sorted.
    EXPECT_EQ(text.substr(0, 10), "{\n \"days\":");
    json const file = json::parse(text);
    EXPECT_EQ(file["version"], 1);
    EXPECT_EQ(file["goal"], 15);
    json const& day = file["days"]["2024-03-09"];
    EXPECT_TRUE(day["seconds"].is_number_float());
    EXPECT_EQ(day["seconds"], 3.4);
    EXPECT_EQ(day["presets"], json({{"Ghost", 0.0}, {"Lead", 3.3}}));
    EXPECT_EQ(day["tempo"], 121.3);
    // A best of 0 is left out of the file; reading a day without it gives 0 again.
    EXPECT_FALSE(day.contains("speed"));
    EXPECT_EQ(day["ear"], json::array({{{"kind", "intervals"},
                                        {"asked", 10},
                                        {"right", 8},
                                        {"seconds", 12.3},
                                        {"items", {{"P5", {{"asked", 6}, {"right", 5}}},
                                                   {"m3", {{"asked", 4}, {"right", 3}}}}}}}));

    PracticeLog reread(fileOptions());
    PracticeLog::Day const& back = reread.allDays().at("2024-03-09");
    EXPECT_EQ(back.seconds, 3.4);
    EXPECT_EQ(back.presets, (std::map<std::string, double>{{"Lead", 3.3}}));  // 0.0 is dropped
    EXPECT_EQ(back.tempo, 121.3);
    ASSERT_EQ(back.ear.size(), 1u);
    EXPECT_EQ(back.ear[0].seconds, 12.3);
    EXPECT_EQ(back.ear[0].items.at("P5").right, 5);
    EXPECT_EQ(reread.goal(), 15);
}

TEST(PracticeDates, DaysOfAndDateAfter) {
    // The result is optional, so day 0 is a value like the others and differs from the empty
    // result of a bad date.
    EXPECT_EQ(kv::practice::daysOf("1970-01-01"), 0);
    EXPECT_EQ(kv::practice::daysOf("1969-12-31"), -1);
    // 19723 days lead up to 2024-01-01; January's 31, February's 29 and 8 more make 19791.
    EXPECT_EQ(kv::practice::daysOf("2024-03-09"), 19791);
    EXPECT_EQ(kv::practice::daysOf("0000-01-01"), -719528);
    for (char const* bad : {"2023-02-29", "2024-2-01", "2024-00-10", "2024-01-32", "2024-01-0a", "2024/01/01", ""})
        EXPECT_FALSE(kv::practice::daysOf(bad)) << bad;
    // Going back 366 days from 2024-03-09 lands on the same date of 2023, because 2024-02-29 lies
    // between.
    struct Case {
        char const* from;
        int days;
        char const* to;
    } const cases[] = {{"2024-02-28", 1, "2024-02-29"}, {"2023-02-28", 1, "2023-03-01"}, {"2024-12-31", 1, "2025-01-01"},
                       {"2024-03-09", -366, "2023-03-09"}, {"2000-03-01", -1, "2000-02-29"}, {"9999-12-31", 0, "9999-12-31"},
                       {"1970-01-01", -1, "1969-12-31"}};
    for (Case const& c : cases) EXPECT_EQ(kv::practice::dateAfter(c.from, c.days), c.to) << c.from << " " << c.days;
    EXPECT_FALSE(kv::practice::dateAfter("2024-02-30", 1));
    // Today's date cannot be known here, so this just checks that localDate gives a date that
    // daysOf accepts.
    EXPECT_TRUE(kv::practice::daysOf(kv::practice::localDate()));
}

}  // namespace

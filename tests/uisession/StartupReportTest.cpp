/*
 * Checks the texts that report start-up times, for the plug-in as a whole and for one opening of
 * its window. Times not yet known are left out, and the others are rounded to whole milliseconds
 * and listed in a fixed order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kv/host/EditorOpening.h"
#include "kv/host/StartupTimes.h"

namespace {

// 12.5 becomes 13 and 12.4 becomes 12. Audio is listed first although it was marked after the
// editor, so the order of marking does not matter.
TEST(StartupReport, KnownTimesOnlyRoundedHalvesAway) {
    kv::StartupTimes times;
    EXPECT_EQ(times.report(), "Startup: nothing yet");
    kv::StartupTimes::mark(times.editorOpenedMs, 12.5);
    EXPECT_EQ(times.report(), "Startup: editor opened 13 ms");
    kv::StartupTimes::mark(times.audioRunningMs, 212.0);
    kv::StartupTimes::mark(times.interactiveMs, 12.4);
    EXPECT_EQ(times.report(), "Startup: audio running 212 ms, editor opened 13 ms, interactive 12 ms");
    kv::StartupTimes::mark(times.firstPaintMs, 1130.0);
    EXPECT_EQ(times.report(),
              "Startup: audio running 212 ms, editor opened 13 ms, first paint 1130 ms, interactive 12 ms");
}

TEST(StartupReport, WindowOpenedLine) {
    kv::EditorOpening opening;
    opening.number = 1;
    EXPECT_EQ(opening.report(), "Window opened (1st time): nothing yet");
    opening.number = 2;
    // The window is shown at 704 ms, after the first paint at 655 ms, yet is listed before it: the
    // report does not sort by time.
    opening.webViewMade = 31.0;
    opening.shown = 704.0;
    opening.firstPaint = 655.0;
    opening.interactive = 690.0;
    EXPECT_EQ(opening.report(),
              "Window opened (2nd time): web view made 31 ms, shown 704 ms, first paint 655 ms, interactive "
              "690 ms");
}

// 11, 12 and 13 take "th" whatever their last digit, and so do numbers ending in them: 111 gives
// "111th", but 101 and 21 give "101st" and "21st".
TEST(StartupReport, EnglishOrdinals) {
    struct Case {
        int number;
        char const* text;
    } const cases[] = {{1, "1st"},   {2, "2nd"},     {3, "3rd"},     {4, "4th"},
                       {11, "11th"}, {12, "12th"},   {13, "13th"},   {21, "21st"},
                       {22, "22nd"}, {101, "101st"}, {111, "111th"}, {113, "113th"}};
    for (Case const& test : cases) EXPECT_EQ(kv::englishOrdinal(test.number), test.text) << test.number;
}

}  // namespace

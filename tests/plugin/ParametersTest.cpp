/*
 * Pins down the host-facing side of the parameters: their text and numeric ids, their defaults,
 * and the conversion between normalised values and text in both directions. Values run from 0 to 1
 * and stand for -24 to +24 dB in slot 0, -60 to +12 dB in slot 1, off or on in slot 2 and a
 * percentage in the others tested. The text tests work as a pair: fixed cases set the format, and
 * round trips over a grid check that reading and showing agree. One test switches the locale of
 * the whole process and puts it back at its end.
 */
#include "kv/plugin/Parameters.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace parameters = kv::host::parameters;
using parameters::IdWidth;

// Slots 4 to 11 are the macros and 12 to 75 the numbered slots, so slot64 sits at 12 + 63 = 75.
// The first index past the end gives an empty text and no failure.
TEST(Parameters, TextIdsNameEverySlot) {
    EXPECT_EQ(parameters::idOf(0), "inputGain");
    EXPECT_EQ(parameters::idOf(1), "outputGain");
    EXPECT_EQ(parameters::idOf(2), "bypass");
    EXPECT_EQ(parameters::idOf(3), "scene");
    EXPECT_EQ(parameters::idOf(4), "macro1");
    EXPECT_EQ(parameters::idOf(11), "macro8");
    EXPECT_EQ(parameters::idOf(12), "slot1");
    EXPECT_EQ(parameters::idOf(75), "slot64");
    EXPECT_EQ(parameters::idOf(76), "");
}

// Hosts store these ids in their projects, so the numbers are written out here and must not
// change. The low31 width clears the top bit: 3020714016 - 2147483648 = 873230368. The id of slot
// 0 is below 2^31 and so is the same at both widths.
TEST(Parameters, ClapIdsAreTheTextHash) {
    EXPECT_EQ(parameters::clapIdOf(0, IdWidth::full), 1706566249u);
    EXPECT_EQ(parameters::clapIdOf(0, IdWidth::low31), 1706566249u);
    EXPECT_EQ(parameters::clapIdOf(1, IdWidth::full), 3020714016u);
    EXPECT_EQ(parameters::clapIdOf(1, IdWidth::low31), 873230368u);
}

TEST(Parameters, IdsAreDistinctAndFoundAgainAtBothWidths) {
    for (IdWidth const width : {IdWidth::full, IdWidth::low31}) {
        std::set<std::uint32_t> ids;
        for (std::size_t slot = 0; slot < parameters::count; ++slot) {
            ids.insert(parameters::clapIdOf(slot, width));
            EXPECT_EQ(parameters::indexOfClapId(parameters::clapIdOf(slot, width), width), slot);
        }
        // A set drops duplicates, so a full count proves that no two slots share an id, even with
        // the top bit cleared.
        EXPECT_EQ(ids.size(), parameters::count);
    }
    EXPECT_EQ(parameters::indexOfClapId(1706566249u, IdWidth::full), 0u);
    // This is the low31 id of slot 1. A lookup at full width must not accept it.
    EXPECT_EQ(parameters::indexOfClapId(873230368u, IdWidth::full), std::nullopt);
    EXPECT_EQ(parameters::indexOfClapId(12345u, IdWidth::full), std::nullopt);
}

// Both gains start at 0 dB: 0.5 is the middle of -24..24, and 60/72 is 60 dB above the bottom of
// -60..12.
TEST(Parameters, DefaultsAndKinds) {
    EXPECT_FLOAT_EQ(parameters::defaultOf(0), 0.5f);
    EXPECT_FLOAT_EQ(parameters::defaultOf(1), 60.0f / 72.0f);
    for (std::size_t slot = 2; slot < parameters::count; ++slot) EXPECT_EQ(parameters::defaultOf(slot), 0.0f);
    for (std::size_t slot = 0; slot < parameters::count; ++slot) {
        EXPECT_EQ(parameters::isBypass(slot), slot == 2);
        EXPECT_EQ(parameters::isBoolean(slot), slot == 2);
    }
}

TEST(Parameters, TextsOfValues) {
    struct Case {
        std::size_t slot;
        float value;
        char const* text;
    };
    // Gains show one decimal: 0.25 × 48 - 24 = -12.0. Slot 1 at 0.8333 is about -0.002 dB and must
    // show as 0.0, without a minus sign. A percentage ending in a half goes up, so 12.5 shows as
    // 13%, where printf's rounding to even would give 12. The bypass is on from 0.5.
    for (auto const& c : {Case{0, 0.5f, "0.0 dB"}, Case{0, 0.25f, "-12.0 dB"}, Case{1, 1.0f, "12.0 dB"},
                          Case{1, 60.0f / 72.0f, "0.0 dB"}, Case{1, 0.8333f, "0.0 dB"}, Case{0, 0.4999f, "0.0 dB"},
                          Case{1, 0.0f, "-60.0 dB"}, Case{2, 0.5f, "On"}, Case{2, 0.49f, "Off"},
                          Case{3, 0.256f, "26%"}, Case{40, 1.0f, "100%"}, Case{5, 0.125f, "13%"},
                          Case{75, 0.0f, "0%"}}) {
        EXPECT_EQ(parameters::textOf(c.slot, c.value), c.text) << c.slot << " " << c.value;
    }
}

TEST(Parameters, ValuesOfTexts) {
    struct Case {
        std::size_t slot;
        char const* text;
        float value;
    };
    // The unit may be missing, spaces around the bypass words and their case do not matter, and a
    // number outside the range goes to its nearer end: +30 dB gives 1. The bypass also takes a
    // number, which counts as off below one half, so 0.4 gives 0.
    for (auto const& c : {Case{0, "-12 dB", 0.25f}, Case{0, "+30 dB", 1.0f}, Case{0, "-99", 0.0f},
                          Case{1, "0.0 dB", 60.0f / 72.0f}, Case{2, " ON ", 1.0f}, Case{2, "on", 1.0f},
                          Case{2, "Off", 0.0f}, Case{2, " oFF", 0.0f}, Case{2, "1", 1.0f}, Case{2, "0.4", 0.0f},
                          Case{5, "50%", 0.5f}, Case{1, "-0.0 dB", 60.0f / 72.0f}}) {
        std::optional<float> const value = parameters::valueOf(c.slot, c.text);
        ASSERT_TRUE(value.has_value()) << c.slot << " '" << c.text << "'";
        EXPECT_FLOAT_EQ(*value, c.value) << c.slot << " '" << c.text << "'";
    }
}

TEST(Parameters, TextsWithoutANumberAreRefused) {
    for (std::size_t const slot : {0, 1, 2, 3, 40}) {
        // The texts 1e3 and 0x10 are numbers to strtod, and 1.2.3 starts with one, so reading with
        // strtod alone would let them through. The bypass has to refuse all of these as well.
        for (char const* text : {"", "banana", "dB", "-", "--5", "%", " . ", "1.2.3", "1e3", "0x10"}) {
            EXPECT_EQ(parameters::valueOf(slot, text), std::nullopt) << slot << " '" << text << "'";
        }
    }
}

/// Every value a host can show reads back as itself: the gains at each tenth of a dB,
/// the bypass's two values, the other slots at each percent; and the text of any value on
/// a fine grid reads back to a value with the same text.
TEST(Parameters, TextsRoundTripOnAFineGrid) {
    struct Range {
        std::size_t slot;
        double low, width;
        int steps;  ///< shown steps across the range
    };
    // The step counts follow the precision of the text: 48 dB in tenths are 480 steps, 72 dB are
    // 720, and the percentages have 100.
    for (Range const range : {Range{0, -24.0, 48.0, 480}, Range{1, -60.0, 72.0, 720}, Range{2, 0.0, 1.0, 1},
                              Range{3, 0.0, 100.0, 100}, Range{75, 0.0, 100.0, 100}}) {
        for (int step = 0; step <= range.steps; ++step) {
            double const shown = range.low + range.width * step / range.steps;
            // For slot 0, step 120 is -24 + 48 × 120 / 480 = -12 dB, so the value is 0.25. The
            // comparison below is exact, so valueOf has to arrive at the very same float.
            auto const value = static_cast<float>((shown - range.low) / range.width);
            std::string const text = parameters::textOf(range.slot, value);
            EXPECT_EQ(parameters::valueOf(range.slot, text), value) << range.slot << " " << text;
        }
        // These values are finer than the text, so only the text has to survive: 0.1234 in slot 3
        // shows as 12%, reads back as 0.12 and shows as 12% again.
        for (int step = 0; step <= 10000; ++step) {
            float const value = static_cast<float>(step) / 10000.0f;
            std::string const text = parameters::textOf(range.slot, value);
            std::optional<float> const back = parameters::valueOf(range.slot, text);
            ASSERT_TRUE(back.has_value()) << text;
            EXPECT_EQ(parameters::textOf(range.slot, *back), text) << range.slot << " " << value;
            // With start position 0, rfind matches only at the beginning, so this refuses any text
            // that starts with a negative zero.
            EXPECT_NE(text.rfind("-0.0", 0), 0u) << range.slot << " " << value;
        }
    }
}

/// Values a host hands over outside 0..1 are clamped before they are shown.
TEST(Parameters, ValueTextsClampFirst) {
    // NaN fails every comparison, so std::clamp would hand it on unchanged. It has to count as the
    // bottom of the range: 0%, -60.0 dB or Off.
    float const nan = std::numeric_limits<float>::quiet_NaN();
    float const inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::size_t slot;
        float value;
        char const* text;
    };
    for (auto const& c : {Case{3, nan, "0%"}, Case{40, 1e30f, "100%"}, Case{5, -inf, "0%"}, Case{1, inf, "12.0 dB"},
                          Case{1, nan, "-60.0 dB"}, Case{0, 2.0f, "24.0 dB"}, Case{0, -1.0f, "-24.0 dB"},
                          Case{2, nan, "Off"}, Case{2, inf, "On"}}) {
        EXPECT_EQ(parameters::textOf(c.slot, c.value), c.text) << c.slot << " " << c.value;
    }
}

/// Switches every locale category to German (decimal comma) for the scope, compiling the
/// locale into a temporary folder found through LOCPATH when the system lacks it.
class GermanLocale {
public:
    GermanLocale() {
        // If the system has the locale, no folder is made and LOCPATH stays as it is.
        if (std::setlocale(LC_ALL, name) != nullptr) return;
        // mkdtemp writes the final name over the X characters, so it needs a string it may change.
        std::string pattern = (std::filesystem::temp_directory_path() / "kv-locale-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        folder = pattern;
        std::string const command = "localedef -i de_DE -f UTF-8 '" + (folder / name).string() + "' >/dev/null 2>&1";
        // localedef warns (and exits 1) about details of the locale's source it still compiles.
        (void)std::system(command.c_str());
        // glibc looks for locales in LOCPATH when setlocale runs, so this has to come before the
        // second attempt.
        setenv("LOCPATH", folder.c_str(), 1);
        if (std::setlocale(LC_ALL, name) == nullptr) why = "localedef could not build " + std::string(name);
    }
    ~GermanLocale() {
        // The locale is left before the folder holding its files is deleted.
        std::setlocale(LC_ALL, "C");
        if (folder.empty()) return;
        unsetenv("LOCPATH");
        std::error_code ignored;
        // The overload with an error code does not throw, as an exception leaving a destructor
        // would end the program.
        std::filesystem::remove_all(folder, ignored);
    }
    GermanLocale(GermanLocale const&) = delete;
    GermanLocale& operator=(GermanLocale const&) = delete;

    static constexpr char const* name = "de_DE.UTF-8";
    std::string why;

private:
    // Empty unless this object made the folder, which tells the destructor whether there is
    // anything to undo.
    std::filesystem::path folder;
};

/// What a host user types reads the same in the C locale and under a decimal comma: the
/// number shown, or a refusal for a text that could be misread; never a flipped sign or a
/// tenfold value. The texts shown read back as themselves in both.
TEST(Parameters, TypedTextsReadTheSameInEveryLocale) {
    struct Case {
        std::size_t slot;
        char const* text;
        std::optional<double> shown;  ///< dB or percent; none: refused
    };
    std::vector<Case> const cases = {
        {0, "-12.0 dB", -12.0},     {0, "\u221212,0 dB", -12.0}, {0, "-12,0 dB", -12.0},
        {0, "\u22126 dB", -6.0},     {0, "-6,5 dB", -6.5},        {0, "+3.5dB", 3.5},
        {1, " \u00a0-0,5 db ", -0.5}, {1, "6", 6.0},               {1, ",5 DB", 0.5},
        {1, "5. dB", 5.0},           {0, "1e-3", {}},             {0, "0x10", {}},
        {0, "50 %", {}},             {0, "1.000,5 dB", {}},       {0, "1,2,3", {}},
        {0, "12 dB!", {}},           {0, "- 6 dB", {}},           {0, "--6", {}},
        {0, "inf", {}},              {0, "nan dB", {}},           {0, "6 dBFS", {}},
        {0, "\u2212", {}},           {3, "50%", 50.0},            {3, "50,5 %", 50.5},
        {3, "12.5", 12.5},           {3, "\u22125%", 0.0},        {3, "12 dB", {}},
        {3, "1e3", {}},              {3, "0x10", {}},             {3, "1.2.3", {}},
        {3, "50 % off", {}},         {2, "On", 100.0},            {2, "0,4", 0.0},
        {2, "1", 100.0},             {2, "1 dB", {}},             {2, "1%", {}},
    };
    // Runs all the cases and a round trip under whatever locale is in force; the argument only
    // labels the failures.
    auto const check = [&](std::string const& where) {
        for (Case const& c : cases) {
            std::optional<float> const read = parameters::valueOf(c.slot, c.text);
            if (!c.shown) {
                EXPECT_EQ(read, std::nullopt) << where << ": slot " << c.slot << " '" << c.text << "'";
                continue;
            }
            // The percentage range also serves the bypass, whose cases give 100 for on and 0 for
            // off. For slot 0, -6.5 dB becomes (-6.5 + 24) / 48, about 0.365.
            double low = 0.0, width = 100.0;
            if (c.slot == 0) low = -24.0, width = 48.0;
            if (c.slot == 1) low = -60.0, width = 72.0;
            auto const expected = static_cast<float>(std::clamp((*c.shown - low) / width, 0.0, 1.0));
            ASSERT_TRUE(read.has_value()) << where << ": slot " << c.slot << " '" << c.text << "'";
            EXPECT_FLOAT_EQ(*read, expected) << where << ": slot " << c.slot << " '" << c.text << "'";
        }
        for (std::size_t const slot : {0, 1, 2, 3}) {
            for (int step = 0; step <= 100; ++step) {
                float const value = static_cast<float>(step) / 100.0f;
                std::string const text = parameters::textOf(slot, value);
                // The text shown keeps its decimal point even where the locale writes a comma.
                EXPECT_EQ(text.find(','), std::string::npos) << where << ": " << text;
                std::optional<float> const back = parameters::valueOf(slot, text);
                ASSERT_TRUE(back.has_value()) << where << ": " << text;
                EXPECT_EQ(parameters::textOf(slot, *back), text) << where;
            }
        }
    };
    // This pass has to come before the switch, which lasts until german is destroyed at the end of
    // the test.
    check("C");
    GermanLocale german;
    ASSERT_TRUE(german.why.empty()) << german.why;
    std::array<char, 16> printed{};
    // Tests the locale by its effect: without a decimal comma in force, the second pass would only
    // repeat the first.
    std::snprintf(printed.data(), printed.size(), "%.1f", 1.5);
    ASSERT_STREQ(printed.data(), "1,5") << "the German locale is in force";
    check(GermanLocale::name);
}

// Five hundred nines are beyond the largest double, about 1.8e308, and the last number is too
// small for one. They are still well-formed, so they have to end at the limits of the range and
// not be refused.
TEST(Parameters, NumbersBeyondADoubleAreLimited) {
    EXPECT_EQ(parameters::valueOf(5, std::string(500, '9')), 1.0f);
    EXPECT_EQ(parameters::valueOf(5, "-" + std::string(500, '9')), 0.0f);
    EXPECT_EQ(parameters::valueOf(5, "0." + std::string(500, '0') + "1"), 0.0f);
}

}  // namespace

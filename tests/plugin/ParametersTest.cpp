#include "kv/plugin/Parameters.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace {

namespace parameters = kv::host::parameters;
using parameters::IdWidth;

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
        EXPECT_EQ(ids.size(), parameters::count);
    }
    EXPECT_EQ(parameters::indexOfClapId(1706566249u, IdWidth::full), 0u);
    EXPECT_EQ(parameters::indexOfClapId(873230368u, IdWidth::full), std::nullopt);
    EXPECT_EQ(parameters::indexOfClapId(12345u, IdWidth::full), std::nullopt);
}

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
    for (auto const& c : {Case{0, "-12 dB", 0.25f}, Case{0, "+30 dB", 1.0f}, Case{0, "-99", 0.0f},
                          Case{1, "0.0 dB", 60.0f / 72.0f}, Case{2, " ON ", 1.0f}, Case{2, "on", 1.0f},
                          Case{2, "Off", 0.0f}, Case{2, " oFF", 0.0f}, Case{2, "1", 1.0f}, Case{2, "0.4", 0.0f},
                          Case{5, "50%", 0.5f}, Case{5, "1.2.3", 0.012f}, Case{5, "1e3", 0.13f},
                          Case{1, "-0.0 dB", 60.0f / 72.0f}}) {
        std::optional<float> const value = parameters::valueOf(c.slot, c.text);
        ASSERT_TRUE(value.has_value()) << c.slot << " '" << c.text << "'";
        EXPECT_FLOAT_EQ(*value, c.value) << c.slot << " '" << c.text << "'";
    }
}

TEST(Parameters, TextsWithoutANumberAreRefused) {
    for (std::size_t const slot : {0, 1, 2, 3, 40}) {
        for (char const* text : {"", "banana", "dB", "-", "--5", "%", " . "}) {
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
    for (Range const range : {Range{0, -24.0, 48.0, 480}, Range{1, -60.0, 72.0, 720}, Range{2, 0.0, 1.0, 1},
                              Range{3, 0.0, 100.0, 100}, Range{75, 0.0, 100.0, 100}}) {
        for (int step = 0; step <= range.steps; ++step) {
            double const shown = range.low + range.width * step / range.steps;
            auto const value = static_cast<float>((shown - range.low) / range.width);
            std::string const text = parameters::textOf(range.slot, value);
            EXPECT_EQ(parameters::valueOf(range.slot, text), value) << range.slot << " " << text;
        }
        for (int step = 0; step <= 10000; ++step) {
            float const value = static_cast<float>(step) / 10000.0f;
            std::string const text = parameters::textOf(range.slot, value);
            std::optional<float> const back = parameters::valueOf(range.slot, text);
            ASSERT_TRUE(back.has_value()) << text;
            EXPECT_EQ(parameters::textOf(range.slot, *back), text) << range.slot << " " << value;
            EXPECT_NE(text.rfind("-0.0", 0), 0u) << range.slot << " " << value;
        }
    }
}

TEST(Parameters, NumbersBeyondADoubleAreLimited) {
    EXPECT_EQ(parameters::valueOf(5, std::string(500, '9')), 1.0f);
    EXPECT_EQ(parameters::valueOf(5, "-" + std::string(500, '9')), 0.0f);
    EXPECT_EQ(parameters::valueOf(5, "0." + std::string(500, '0') + "1"), 0.0f);
}

}  // namespace

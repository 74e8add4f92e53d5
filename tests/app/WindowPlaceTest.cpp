/*
 * Checks the one-line text form of a window's place: an optional "fs", then four integers
 * separated by white space. Parsing gives either a complete place or nullopt, and toString must
 * produce text that parses back to the same value.
 */
#include <gtest/gtest.h>

#include "kv/app/WindowPlace.h"

namespace {

using kv::app::WindowPlace;

TEST(WindowPlace, ParsesItsText) {
    struct Case {
        char const* text;
        std::optional<WindowPlace> place;
    };
    // The first two numbers may be negative, but the last two must be at least 1. Characters
    // trailing a number are dropped, so "3px" reads as 3, while a leading letter or plus sign
    // refuses the whole text, as does 2147483648, one past the int range.
    Case const cases[] = {
        {"fs 1 2 3 4", WindowPlace{1, 2, 3, 4, true}},
        {"-5 40 1200 800", WindowPlace{-5, 40, 1200, 800, false}},
        {" 1  2 3 4 ", WindowPlace{1, 2, 3, 4, false}},
        {"\t1\n2\r3 4", WindowPlace{1, 2, 3, 4, false}},
        {"1 2 3px 4", WindowPlace{1, 2, 3, 4, false}},
        {"-2147483648 2147483647 1 1", WindowPlace{-2147483648, 2147483647, 1, 1, false}},
        {"1 2 3", std::nullopt},
        {"1 2 3 4 5", std::nullopt},
        {"1 2 0 4", std::nullopt},
        {"1 2 3 -4", std::nullopt},
        {"fs", std::nullopt},
        {"fs fs 1 2 3 4", std::nullopt},
        {"FS 1 2 3 4", std::nullopt},
        {"x1 2 3 4", std::nullopt},
        {"+1 2 3 4", std::nullopt},
        {"1 2147483648 3 4", std::nullopt},
        {"", std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WindowPlace::parse(c.text), c.place);
    }
}

TEST(WindowPlace, TextReadsBack) {
    for (WindowPlace const place :
         {WindowPlace{10, 20, 960, 600, true}, WindowPlace{-5, 40, 1200, 800, false}}) {
        std::string const text = place.toString();
        SCOPED_TRACE(text);
        EXPECT_EQ(WindowPlace::parse(text), place);
    }
    // The exact text is checked as well, because a change made to both writer and reader would
    // still pass the round trip.
    EXPECT_EQ((WindowPlace{10, 20, 960, 600, true}.toString()), "fs 10 20 960 600");
    EXPECT_EQ((WindowPlace{-5, 40, 1200, 800, false}.toString()), "-5 40 1200 800");
}

}  // namespace

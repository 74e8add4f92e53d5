#include <gtest/gtest.h>

#include "kv/base/Decimals.h"
#include "kv/base/Json.h"

namespace {

// Replies carry rounded figures as JSON numbers: the value must be the nearest double to the
// decimal, or the page shows digits such as 0.30000000000000004.
TEST(Decimals, RoundsHalvesAwayFromZeroToTheNearestDecimal) {
    struct Case {
        double value;
        double step;
        char const* printed;
    };
    Case const cases[] = {
        {0.12345, 0.001, "0.123"}, {0.9996, 0.001, "1.0"},  {0.29, 0.1, "0.3"},     {0.7, 0.1, "0.7"},
        {-0.25, 0.1, "-0.3"},      {2.5, 1.0, "3.0"},       {-2.5, 1.0, "-3.0"},    {1.23456, 0.0001, "1.2346"},
        {-100.0, 0.1, "-100.0"},   {119.995, 0.01, "120.0"}, {0.0, 0.001, "0.0"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(kv::json(kv::roundTo(c.value, c.step)).dump(), c.printed) << c.value << " to " << c.step;
    }
}

}  // namespace

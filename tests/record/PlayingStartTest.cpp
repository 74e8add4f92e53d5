/*
 * Checks the search for the first value that stands out from the noise in a list of levels. The
 * rows build their input with levels, a quiet stretch followed by a louder one, and compare the
 * index found. The input is also compared with a copy, as the search must leave it unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "kv/record/PlayingStart.h"

namespace {

using kv::record::playingStart;

/// `count` values of `level`, then the rest of `total` at `then`.
std::vector<float> levels(std::size_t total, std::size_t count, float level, float then) {
    // `count` must not exceed `total`, or the fill would run past the end.
    std::vector<float> values(total, then);
    std::fill_n(values.begin(), count, level);
    return values;
}

TEST(PlayingStart, FindsTheFirstWindowAboveTheNoise) {
    struct Case {
        char const* what;
        std::vector<float> values;
        std::optional<std::size_t> start;
    };
    std::vector<float> shuffled = levels(1000, 300, 0.001f, 0.1f);
    std::swap(shuffled[0], shuffled[999]);  // the selection must not depend on the order
    std::vector<float> withNaN = levels(200, 100, 0.0f, 0.05f);
    withNaN[50] = std::numeric_limits<float>::quiet_NaN();
    // The limit is 4 times the quiet level but at least 0.00316: hiss at 0.0001 would give 0.0004,
    // so the floor applies and 0.0032 passes while 0.003 does not. With 100 values, five zeros are
    // too few to set the quiet level, which becomes 0.02 and counts as playing from index 0; with
    // six it is 0, and playing starts at 6. Multiplying by 4 is exact in floating point, so the
    // row at exactly 4x tests the very edge.
    for (Case const& test : {
             Case{"3 s of hiss at 0.001, then playing at 0.1", levels(1000, 300, 0.001f, 0.1f), 300},
             Case{"the same with the loud window first", shuffled, 0},
             Case{"playing just over 4x the hiss", levels(1000, 300, 0.001f, 0.00401f), 300},
             Case{"playing at exactly 4x the hiss is no playing", levels(1000, 300, 0.001f, 0.004f), std::nullopt},
             Case{"quiet hiss: the floor of 0.00316 counts", levels(100, 50, 0.0001f, 0.0032f), 50},
             Case{"playing below the floor is no playing", levels(100, 50, 0.0001f, 0.003f), std::nullopt},
             Case{"loud from the first window", levels(100, 10, 0.01f, 0.5f), 0},
             Case{"the quietest twentieth decides", levels(100, 5, 0.0f, 0.02f), 0},
             Case{"one window fewer quiet makes it loud", levels(100, 6, 0.0f, 0.02f), 6},
             Case{"silence", std::vector<float>(500, 0.0f), std::nullopt},
             Case{"no values", {}, std::nullopt},
             Case{"a NaN counts as loud", withNaN, 50},
         }) {
        SCOPED_TRACE(test.what);
        std::vector<float> const before = test.values;
        EXPECT_EQ(playingStart(test.values), test.start);
        // Bit for bit, as a NaN equals nothing.
        ASSERT_EQ(test.values.size(), before.size());
        // An empty vector's data() may be null, which memcmp must not be given even for a length
        // of 0.
        if (!before.empty()) {
            EXPECT_EQ(std::memcmp(test.values.data(), before.data(), before.size() * sizeof(float)), 0);
        }
    }
}

}  // namespace

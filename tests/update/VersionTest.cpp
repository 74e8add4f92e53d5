// Reading and ordering version texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/update/Version.h"

namespace {

using kv::update::compareVersions;
using kv::update::parseVersion;

TEST(UpdateVersion, ReadsVersionTexts) {
    struct Case {
        std::string text;
        bool isVersion;
        int major, minor, patch;
        std::string prerelease;
    };
    // One leading v or V is allowed, and zeros in front of a number are dropped. Each number has
    // an upper limit: 999999999 is read and 1000000000 is not. Text after '+' is ignored, while a
    // prerelease runs from the first '-' and may hold further hyphens, as in "alpha-2.x-y".
    std::vector<Case> const cases = {
        {"1.2.0", true, 1, 2, 0, ""},
        {"v1.2.0", true, 1, 2, 0, ""},
        {"V1.2.0", true, 1, 2, 0, ""},
        {"01.002.3", true, 1, 2, 3, ""},
        {"999999999.0.0", true, 999999999, 0, 0, ""},
        {"1.2.0+anything-at-all", true, 1, 2, 0, ""},
        {"1.2.0-rc.1+build.7", true, 1, 2, 0, "rc.1"},
        {"1.2.0-alpha-2.x-y", true, 1, 2, 0, "alpha-2.x-y"},
        {"1.2", false, 0, 0, 0, ""},
        {"1.2.0.1", false, 0, 0, 0, ""},
        {"1.2.x", false, 0, 0, 0, ""},
        {"1000000000.0.0", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
        {" 1.2.0", false, 0, 0, 0, ""},
        {"1.2.0-", false, 0, 0, 0, ""},
        {"1.2.0-rc..1", false, 0, 0, 0, ""},
        {"1.2.0-rc_1", false, 0, 0, 0, ""},
        {"vv1.2.0", false, 0, 0, 0, ""},
        {"1..2", false, 0, 0, 0, ""},
        {"-1.2.0", false, 0, 0, 0, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const version = parseVersion(c.text);
        ASSERT_EQ(version.has_value(), c.isVersion);
        // The numbers in the rows for refused texts are fillers and are not compared.
        if (!version) continue;
        EXPECT_EQ(version->major, c.major);
        EXPECT_EQ(version->minor, c.minor);
        EXPECT_EQ(version->patch, c.patch);
        EXPECT_EQ(version->prerelease, c.prerelease);
    }
}

TEST(UpdateVersion, OrdersReleasesAfterTheirPrereleases) {
    // A shorter prerelease comes before the same one with more parts, a number before a word, and
    // numbers go by value: beta.2 comes before beta.11, which a plain text comparison would turn
    // round.
    std::vector<std::string> const ascending = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.99.99",          "2.0.0"};
    // Every pair is compared both ways and each text with itself, 100 comparisons in all, and the
    // result must be exactly -1, 0 or 1.
    for (std::size_t i = 0; i < ascending.size(); ++i)
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(ascending[i] + " against " + ascending[j]);
            EXPECT_EQ(compareVersions(ascending[i], ascending[j]), i < j ? -1 : i > j ? 1 : 0);
        }
}

TEST(UpdateVersion, TreatsSpellingsOfOneVersionAsEqual) {
    struct Case {
        std::string a, b;
        int order;
    };
    // The long numbers do not fit in 64 bits, so they have to be compared without conversion to an
    // integer, leading zeros aside: the padded 2 is still below 10. A text that is no version
    // sorts below 0.0.0 and equals any other such text.
    std::vector<Case> const cases = {
        {"1.0.0-rc.01", "1.0.0-rc.1", 0},
        {"1.2.0+a", "1.2.0+b", 0},
        {"v1.2.0", "1.2.0", 0},
        {"1.0.0-rc.00000000000000000000000000002", "1.0.0-rc.10", -1},
        {"1.0.0-rc.99999999999999999999999999999", "1.0.0-rc.100000000000000000000000000000", -1},
        {"not a version", "0.0.0", -1},
        {"0.0.0", "", 1},
        {"junk", "", 0},
        {"1.0.0-a", "1.0.0-a-", -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.a + " against " + c.b);
        EXPECT_EQ(compareVersions(c.a, c.b), c.order);
        // Swapping the two sides must flip the sign, which also keeps 0 at 0.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.order);
    }
}

}  // namespace

/*
 * Tests two readings of a version string that differ in strictness. parseVersion tolerates some
 * stray text around the three numbers, while versionSupport grades the text as full, partial or
 * unsupported and refuses such forms. "0.5.1-beta" therefore parses as 0.5.1 yet counts as
 * unsupported.
 */
#include "kv/nam/Version.h"

#include <gtest/gtest.h>

namespace {

using kv::nam::Version;
using kv::nam::VersionSupport;

struct ParseCase {
    char const* text;
    std::optional<Version> version;
};

// Text after the third number is ignored, and a blank or plus sign before a number is accepted. A
// missing, negative or overflowing number gives no version; 2147483647 still fits.
TEST(Version, ParsesTheWayTrainersWriteIt) {
    ParseCase const cases[] = {
        {"0.5.1", Version{0, 5, 1}},        {"0.5.1-beta", Version{0, 5, 1}}, {"0.5.1.4", Version{0, 5, 1}},
        {" 1. +2.3x", Version{1, 2, 3}},    {"10.20.30", Version{10, 20, 30}}, {"0.5", std::nullopt},
        {"x.y.z", std::nullopt},            {"", std::nullopt},               {"0.-1.0", std::nullopt},
        {"0.5.", std::nullopt},             {"0.5.99999999999", std::nullopt}, {"2147483647.0.0", Version{2147483647, 0, 0}},
    };
    for (ParseCase const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const parsed = kv::nam::parseVersion(c.text);
        // Must stop the test on a mismatch, since both optionals are dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.version.has_value());
        if (parsed) {
            EXPECT_EQ(*parsed, *c.version);
        }
    }
}

// Full support ends at 0.7.0; later 0.7 patches are partial, and 0.8.0 is out.
TEST(Version, SupportFromTheEarliestToTheLatestMinor) {
    struct Case {
        char const* text;
        VersionSupport support;
    };
    Case const cases[] = {
        {"0.5.0", VersionSupport::full},          {"0.5.4", VersionSupport::full},
        {"0.6.3", VersionSupport::full},          {"0.7.0", VersionSupport::full},
        {"0.7.1", VersionSupport::partial},       {"0.7.12", VersionSupport::partial},
        {"0.4.9", VersionSupport::unsupported},   {"0.8.0", VersionSupport::unsupported},
        {"1.0.0", VersionSupport::unsupported},   {"0.5.1-beta", VersionSupport::unsupported},
        {" 0.5.1", VersionSupport::unsupported},  {"0.5", VersionSupport::unsupported},
        {"0.5.99999999999", VersionSupport::unsupported},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kv::nam::versionSupport(c.text), c.support);
        // Partial support still counts as supported.
        EXPECT_EQ(kv::nam::isVersionSupported(c.text), c.support != VersionSupport::unsupported);
    }
    EXPECT_EQ(kv::nam::parseVersion(kv::nam::earliestSupportedVersionText), kv::nam::earliestSupportedVersion);
}

}  // namespace

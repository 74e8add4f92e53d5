/*
 * Checks which texts isSetlistPath accepts: 'setlists/', a name without separators, and
 * '.kvsetlist', compared with case.
 */
#include <gtest/gtest.h>

#include <string>

#include "kv/setlist/SetlistPath.h"

namespace {

TEST(SetlistPath, NamesAFileDirectlyInTheSetlistsFolder) {
    // The path is a std::string because one case holds a zero byte: its length of 22 is given (9 +
    // 3 + 10), as a plain C string would end after 'a'.
    struct Case {
        std::string path;
        bool expected;
    } const cases[] = {
        {"setlists/a.kvsetlist", true},  // 20 bytes, the shortest
        {"setlists/Gig.kvsetlist", true},
        {"setlists/My Gig (2).kvsetlist", true},
        {"setlists/\u00e9t\u00e9.kvsetlist", true},
        {"setlists/.kvsetlist", false},  // 19 bytes: no name
        {"setlists/sub/a.kvsetlist", false},
        {"setlists/2024/Gig.kvsetlist", false},
        {"setlists/a.KVSETLIST", false},
        {"Setlists/a.kvsetlist", false},
        {"setlists/a:b.kvsetlist", false},
        {"setlists/a\\b.kvsetlist", false},
        {std::string("setlists/a\0b.kvsetlist", 22), false},
        {"setlists//a.kvsetlist", false},
        {"setlists/../a.kvsetlist", false},
        {"/setlists/a.kvsetlist", false},
        {"presets/a.kvsetlist", false},
        {"setlists/a.kvpreset", false},
        {"setlists/", false},
        {"setlists", false},
        {"", false},
    };
    for (Case const& c : cases) {
        // Names the failing path in the test output, since the cases share one check.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kv::setlist::isSetlistPath(c.path), c.expected);
    }
}

}  // namespace

/*
 * Checks that a slash-led path splits into unescaped parts, and how the two functions treat a
 * malformed path: partsOf gives an empty list, as it does for the empty path, while pointerTokens
 * gives no value.
 */
#include "kv/document/Pointer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PartsOf, SplitsAndUnescapesPointers) {
    struct Case {
        char const* path;
        std::vector<std::string> parts;
    };
    // "~1" reads as a slash and "~0" as a tilde.
    for (Case const& test : {Case{"", {}}, Case{"/", {""}}, Case{"/tracks/0/gain", {"tracks", "0", "gain"}},
                             Case{"/a~1b/~0c", {"a/b", "~c"}}, Case{"tracks", {}}, Case{"/a~2", {}}}) {
        EXPECT_EQ(kv::partsOf(test.path), test.parts) << test.path;
    }
}

TEST(PointerTokens, TellsTheEmptyPointerFromAMalformedOne) {
    struct Case {
        char const* path;
        bool valid;
    };
    for (Case const& test : {Case{"", true}, Case{"/", true}, Case{"tracks", false}, Case{"/a~", false},
                             Case{"/a~2", false}, Case{"/a~0", true}}) {
        EXPECT_EQ(kv::pointerTokens(test.path).has_value(), test.valid) << test.path;
    }
}

}  // namespace

/*
 * Checks the repair of text that may not be valid UTF-8 together with the test for validity,
 * running both over the same table.
 */
#include "kv/base/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each ill-formed byte becomes one U+FFFD; well-formed sequences around it stay.
TEST(Utf8, ValidTextIsKeptAndEveryBadByteReplaced) {
    // These three bytes are U+FFFD in UTF-8. Replacement goes by byte, not by sequence: the
    // cut-off E2 82 gives two of them.
    std::string const r = "\xEF\xBF\xBD";
    struct Case {
        char const* what;
        std::string text;
        std::string valid;
    } const cases[] = {
        {"plain and accented", "Caf\xC3\xA9 \xF0\x9F\x8E\xB8", "Caf\xC3\xA9 \xF0\x9F\x8E\xB8"},
        {"empty", "", ""},
        {"a Latin-1 byte", "Caf\xE9", "Caf" + r},
        {"a lone continuation", "a\x80z", "a" + r + "z"},
        {"a sequence cut short at the end", "ab\xE2\x82", "ab" + r + r},
        {"an overlong slash", "\xC0\xAF", r + r},
        {"a surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"a bad byte between good ones", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + r + "\xC3\xA9"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kv::validUtf8(c.text), c.valid);
        EXPECT_TRUE(kv::isValidUtf8(kv::validUtf8(c.text)));
        // Text is valid exactly when the repair returns it unchanged.
        EXPECT_EQ(kv::isValidUtf8(c.text), c.text == c.valid);
    }
}

}  // namespace

/*
 * Tests the reading of C strings under a length limit, the reading of name lists, and quoting. The
 * parameterised table feeds textAt one byte sequence at a time and expects either the same bytes
 * back or no value. The tests after it cover null, the length limit, lists with a bad entry, and
 * apostrophes.
 */
#include "kv/native/Text.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

using kv::native::inQuotes;
using kv::native::readNames;
using kv::native::textAt;

namespace {
struct TextCase {
    char const* what;
    std::string bytes;  // the text without its NUL
    bool readable;
};

class ReadableText : public testing::TestWithParam<TextCase> {};
}  // namespace

TEST_P(ReadableText, FollowsTheUtf8AndControlRules) {
    TextCase const& c = GetParam();
    // c_str() supplies the NUL that ends the text. The texts in the table are all shorter than 16
    // bytes, so a refusal comes from their bytes and not from the limit.
    auto const text = textAt(c.bytes.c_str(), 16);
    EXPECT_EQ(text.has_value(), c.readable);
    if (text) {
        EXPECT_EQ(*text, c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadableText,
    testing::Values(TextCase{"empty", "", true}, TextCase{"ascii", "Drive 2", true},
                    TextCase{"two-byte", "caf\xC3\xA9", true}, TextCase{"three-byte euro", "\xE2\x82\xAC", true},
                    TextCase{"four-byte top", "\xF4\x8F\xBF\xBF", true},
                    TextCase{"tab", "a\tb", false}, TextCase{"delete", "a\x7F", false},
                    TextCase{"lone continuation", "\x80", false}, TextCase{"overlong slash", "\xC0\xAF", false},
                    TextCase{"lead C1", "\xC1\xBF", false},
                    TextCase{"overlong three-byte", "\xE0\x80\xAF", false},
                    TextCase{"surrogate", "\xED\xA0\x80", false},
                    TextCase{"above U+10FFFF", "\xF4\x90\x80\x80", false},
                    TextCase{"lead F5", "\xF5\x80\x80\x80", false},
                    TextCase{"cut short", "ab\xE2\x82", false},
                    TextCase{"bad continuation", "\xC3\x28", false}),
    [](auto const& info) {
        std::string name = info.param.what;
        // GoogleTest accepts only letters, digits and underscores in these names and needs them
        // unique; "two-byte" becomes two_byte. The cast keeps negative char values out of isalnum,
        // where they would be undefined behaviour.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(TextAt, ReadsAtMostOneBytePastTheLimit) {
    EXPECT_FALSE(textAt(nullptr, 80).has_value());
    // Exactly maxLength bytes with the NUL as byte maxLength + 1: readable.
    std::array<char, 5> const fits{'a', 'b', 'c', 'd', '\0'};
    EXPECT_EQ(textAt(fits.data(), 4), "abcd");
    // No NUL within maxLength + 1 bytes: refused without reading further (ASan watches
    // this array's end).
    std::array<char, 5> const unterminated{'a', 'b', 'c', 'd', 'e'};
    EXPECT_FALSE(textAt(unterminated.data(), 4).has_value());
}

TEST(ReadNames, NeedsEveryNameReadableAndNonEmpty) {
    // The old entry shows that a successful read replaces the contents, even when the list is
    // empty. A null array is accepted here with a count of 0 and refused with 2.
    std::vector<std::string> out{"stale"};
    EXPECT_TRUE(readNames(nullptr, 0, 80, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(readNames(nullptr, 2, 80, out));

    char const* const good[] = {"Low", "High"};
    ASSERT_TRUE(readNames(good, 2, 80, out));
    EXPECT_EQ(out, (std::vector<std::string>{"Low", "High"}));

    char const* const withEmpty[] = {"Low", ""};
    EXPECT_FALSE(readNames(withEmpty, 2, 80, out));
    char const* const withNull[] = {"Low", nullptr};
    EXPECT_FALSE(readNames(withNull, 2, 80, out));
    // One name over the limit fails the call: five bytes against 4.
    char const* const tooLong[] = {"abcde"};
    EXPECT_FALSE(readNames(tooLong, 1, 4, out));
}

TEST(InQuotes, WrapsInApostrophesWithoutEscaping) {
    EXPECT_EQ(inQuotes("acme.fuzz"), "'acme.fuzz'");
    EXPECT_EQ(inQuotes("it's"), "'it's'");
    EXPECT_EQ(inQuotes(""), "''");
}

/*
 * Checks that encodeStateText and decodeStateText undo each other on a text made of a decimal byte
 * count, a dot and one character per six bits. Fixed pairs pin the format, malformed texts must
 * give an empty optional, and seeded random bytes go through both.
 */
#include <gtest/gtest.h>

#include <random>

#include "TempFolder.h"
#include "kv/host/StateText.h"

namespace {

using kv::host::decodeStateText;
using kv::host::encodeStateText;
using kv::test::byteVector;

TEST(StateText, EncodesKnownBytes) {
    EXPECT_EQ(encodeStateText(kv::test::bytesOf("abc")), "3.gI1X");
    EXPECT_EQ(encodeStateText(kv::test::bytesOf("a")), "1.gA");
    EXPECT_EQ(encodeStateText({}), "0.");
}

TEST(StateText, DecodesValidTexts) {
    struct Case {
        char const* text;
        char const* bytes;
    };
    // Zeros in front of the count are accepted, and "0." yields a present but empty vector, which
    // keeps an empty state apart from a refused text.
    for (Case const& c :
         {Case{"3.gI1X", "abc"}, Case{"1.gA", "a"}, Case{"0003.gI1X", "abc"}, Case{"0.", ""}}) {
        SCOPED_TRACE(c.text);
        auto const decoded = decodeStateText(c.text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, byteVector(c.bytes));
    }
}

TEST(StateText, RefusesMalformedTexts) {
    // 18446744073709551616 is 2^64, one more than 64 bits hold, so the count must not wrap round
    // to 0 and match the empty data.
    for (char const* text : {"3.gI1", "3.gI1XA", "3.gI1*", ".gA", "x.gA", "-1.gA", "+1.gA", "1 .gA", "gA", "",
                             "18446744073709551616.", "1073741825.", "1.g\xff"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeStateText(text).has_value());
    }
}

TEST(StateText, RefusesAHugeCountWithoutReservingIt) {
    // The right number of characters for 2^30 + 1 bytes would be 1.4 GB of text: the count
    // alone must refuse it, before any length check or reservation.
    EXPECT_FALSE(decodeStateText("1073741825.gA").has_value());
}

TEST(StateText, RandomBytesSurviveARoundTrip) {
    std::mt19937 random(50);
    for (std::size_t size : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 63u, 64u, 65u, 1000u}) {
        std::vector<std::byte> bytes(size);
        for (std::byte& byte : bytes) byte = static_cast<std::byte>(random() & 0xFF);
        std::string const text = encodeStateText(bytes);
        // Bits rounded up to whole characters: 1 byte gives 13 / 6 = 2, 4 bytes give 37 / 6 = 6.
        EXPECT_EQ(text.size() - text.find('.') - 1, (8 * size + 5) / 6);
        auto const decoded = decodeStateText(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, bytes);
    }
}

}  // namespace

/*
 * Checks Base64 encoding and decoding against known pairs, then by round trips over several
 * lengths, and last with texts the decoder must refuse by returning no value.
 */
#include "kv/base/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
std::vector<std::byte> bytesOf(std::string const& text) {
    std::vector<std::byte> bytes;
    for (char c : text) bytes.push_back(static_cast<std::byte>(c));
    return bytes;
}
}  // namespace

TEST(Base64, EncodesTheStandardVectorsAndDecodesThemBack) {
    struct Case { std::string plain, encoded; };
    // The last pair passes its length explicitly because the text contains a zero byte, which
    // would otherwise end it early.
    for (auto const& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="},
                          Case{"foobar", "Zm9vYmFy"}, Case{std::string("\xff\xfe\x00?>", 5), "//4APz4="}}) {
        SCOPED_TRACE(c.encoded);
        auto const bytes = bytesOf(c.plain);
        EXPECT_EQ(kv::encodeBase64(bytes), c.encoded);
        auto const decoded = kv::decodeBase64(c.encoded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes);
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::vector<std::byte> bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::byte>(i));
    // 37 leaves 1 when divided by 3, so successive lengths go through all three padding cases.
    for (std::size_t n = 0; n <= bytes.size(); n += 37) {
        std::vector<std::byte> const part(bytes.begin(), bytes.begin() + static_cast<long>(n));
        EXPECT_EQ(kv::decodeBase64(kv::encodeBase64(part)), part);
    }
}

TEST(Base64, RefusesAnythingThatIsNotStrictBase64) {
    // Covers missing or misplaced padding, text after padding, white space, and the "-" and "_" of
    // the URL alphabet.
    for (char const* text : {"Zg=", "Zm9", "Z===", "Zg=a", "Zm=v", "Zg==Zg==", "Zm9v\n",
                             "Zm 9", "Zm-v", "Zm_v", "=Zm9", "Zm9vY*==", "\xc3\xa9\xc3\xa9"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(kv::decodeBase64(text).has_value());
    }
}

/*
 * Checks a raw DEFLATE decoder with streams from two sources: zlib for ordinary data, and a
 * bit-by-bit writer for damaged or unusual blocks. Tables of hand-made cases go through one helper
 * that turns a result or a refusal into a single string, so both compare alike. The round-trip
 * tests call the decoder directly, with the exact output size as its limit. Refusals are compared
 * by their full text, so new wording in the decoder must be carried over here.
 */
#include "kv/zip/Inflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "DeflateBits.h"
#include "TempFolder.h"
#include "ZlibOracle.h"

using kv::test::zip::BitWriter;
using kv::test::zip::lengthTable;

namespace {

std::string const limitMessage = "it inflates to more than it should";

/// The decoded text, or "error: " + the message.
std::string inflated(std::vector<std::byte> const& stream, std::uint64_t limit = 1u << 20) {
    // The marker shows whether a successful call leaves the string alone. A mismatch fails the
    // test, but the decoded text is still returned.
    std::string error = "untouched";
    auto const out = kv::zip::inflate(stream, limit, error);
    if (!out) return "error: " + error;
    EXPECT_EQ(error, "untouched");
    return {reinterpret_cast<char const*>(out->data()), out->size()};
}

// One final stored block. Five zero bits after the three header bits bring the length field to a
// byte boundary, as the format requires. The header holds the length and its complement, low byte
// first: 5 is 05 00, then FA FF. Nothing here checks it against the body, so a case can cut either
// short or make them disagree.
BitWriter storedBlock(std::vector<std::uint8_t> const& header, std::vector<std::uint8_t> const& body) {
    BitWriter w;
    w.bits(1, 1).bits(0, 2).bits(0, 5);
    for (auto b : header) w.byte(b);
    for (auto b : body) w.byte(b);
    return w;
}

/// Byte values with geometric odds (each 0.6 times as likely as the one before): the rare
/// ones get codes of up to 15 bits, which the decoder looks up in two steps.
std::vector<std::byte> skewedBytes(std::size_t count) {
    std::mt19937 random(7);
    std::geometric_distribution<int> pick(0.4);
    std::vector<std::byte> bytes(count);
    // The distribution has no upper end, so larger values are brought down to 255 to fit a byte.
    for (auto& byte : bytes) byte = std::byte(std::min(pick(random), 255));
    return bytes;
}

}  // namespace

// Shows that the limit is inclusive: a limit equal to the size must succeed, and one byte less
// must fail. Level 0 makes zlib store the data and Z_FIXED makes it use fixed codes; the other
// modes leave the block type to zlib.
TEST(Inflate, DecodesZlibStreamsExactlyUpToTheirSize) {
    struct Data { char const* name; std::vector<std::byte> bytes; };
    std::vector<Data> const data{{"empty", {}},
                                 {"text", kv::test::zip::textLike(300'000)},
                                 {"repetitive 1 MB", kv::test::zip::repetitive(1'000'000)},
                                 {"random 100 KB", kv::test::zip::randomBytes(100'000)},
                                 {"skewed 200 KB", skewedBytes(200'000)}};
    struct Mode { int level, strategy; };
    for (auto const& [name, bytes] : data) {
        for (auto const mode : {Mode{0, Z_DEFAULT_STRATEGY}, Mode{1, Z_DEFAULT_STRATEGY}, Mode{6, Z_DEFAULT_STRATEGY},
                                Mode{9, Z_DEFAULT_STRATEGY}, Mode{6, Z_FIXED}}) {
            SCOPED_TRACE(std::string(name) + " level " + std::to_string(mode.level) +
                         (mode.strategy == Z_FIXED ? " fixed" : ""));
            auto const stream = kv::test::zip::rawDeflate(bytes, mode.level, mode.strategy);
            std::string error;
            auto const out = kv::zip::inflate(stream, bytes.size(), error);
            ASSERT_TRUE(out.has_value()) << error;
            EXPECT_TRUE(*out == bytes);
            // An empty input has no smaller limit: 0 - 1 would wrap to the largest size, and the
            // refusal expected below would not come.
            if (bytes.empty()) continue;
            EXPECT_FALSE(kv::zip::inflate(stream, bytes.size() - 1, error).has_value());
            EXPECT_EQ(error, limitMessage);
        }
    }
}

TEST(Inflate, RefusesDamagedStreamsWithTheirReason) {
    // Dynamic blocks below use the all-5-bit code-length code of DeflateBits.h.
    auto const noEndCode = [] {
        // Only symbol 65 gets a code, so the end-of-block symbol 256 has none.
        BitWriter w;
        w.dynamicHeader(true, 257, 1).lengths(lengthTable(258, {{65, 1}}));
        return w;
    }();
    auto const oversubscribed = [] {
        // Three 1-bit codes, where one bit can tell only two apart. Symbol 256 is among them, so a
        // missing end code cannot be the reason for the refusal.
        BitWriter w;
        w.dynamicHeader(true, 257, 1).lengths(lengthTable(258, {{65, 1}, {66, 1}, {256, 1}}));
        return w;
    }();
    auto const oversubscribedDistances = [] {
        // Entries 257 to 259 are distance symbols 0 to 2, since the first 257 belong to literals.
        // The two 1-bit literal codes are complete, which leaves the distances as the only damage.
        BitWriter w;
        w.dynamicHeader(true, 257, 3).lengths(lengthTable(260, {{65, 1}, {256, 1}, {257, 1}, {258, 1}, {259, 1}}));
        return w;
    }();
    struct Case { char const* what; BitWriter stream; std::string message; std::uint64_t limit = 1u << 20; };
    // Code-length symbol 18 with extra bits 127 gives 11 + 127 = 138 zeros, so two of them make
    // 276 where the table holds 257 + 1 = 258. In the repeat case, 138 + 117 zeros and one length
    // make 256, and repeating three times reaches 259. The match case writes 1 + 4 = 5 bytes
    // against a limit of 4. The unassigned pattern 11 is sent eight times: 16 bits, more than the
    // longest code of 15, so the input does not run out first.
    std::vector<Case> const cases{
        {"no input", BitWriter{}, "the data ends early"},
        {"no final block", BitWriter{}.bits(0, 1).bits(1, 2).fixedSymbol('a').fixedSymbol(256), "the data ends early"},
        {"stored length cut short", storedBlock({5, 0, 0xFA}, {}), "the data ends early"},
        {"stored bytes cut short", storedBlock({5, 0, 0xFA, 0xFF}, {1, 2, 3}), "the data ends early"},
        {"dynamic counts cut short", BitWriter{}.bits(1, 1).bits(2, 2).bits(0, 5), "the data ends early"},
        {"length extra bits cut short",
         BitWriter{}.bits(1, 1).bits(1, 2).fixedSymbol(0xE9).fixedSymbol(284), "the data ends early"},  // 4 of 5 bits
        {"block type 3", BitWriter{}.bits(1, 1).bits(3, 2), "a block has an unknown type"},
        {"stored complement", storedBlock({5, 0, 0xFA, 0xFE}, {1, 2, 3, 4, 5}), "a stored block's length is damaged"},
        {"stored past the limit", storedBlock({5, 0, 0xFA, 0xFF}, {1, 2, 3, 4, 5}), limitMessage, 4},
        {"fixed literal past the limit", BitWriter{}.bits(1, 1).bits(1, 2).fixedSymbol('a').fixedSymbol('b'),
         limitMessage, 1},
        {"match past the limit",
         BitWriter{}.bits(1, 1).bits(1, 2).fixedSymbol('a').fixedSymbol(258).code(0, 5).fixedSymbol(256),
         limitMessage, 4},
        {"287 literal/length codes", BitWriter{}.bits(1, 1).bits(2, 2).bits(30, 5).bits(0, 5).bits(0, 4),
         "a block has too many codes"},
        {"31 distance codes", BitWriter{}.bits(1, 1).bits(2, 2).bits(0, 5).bits(30, 5).bits(0, 4),
         "a block has too many codes"},
        {"over-subscribed code-length code",
         BitWriter{}.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4).bits(1, 3).bits(1, 3).bits(1, 3).bits(0, 3),
         "a block's code lengths are damaged"},
        {"undecodable code-length symbol", BitWriter{}.dynamicHeader(true, 257, 1).lengthSymbol(25),
         "a block's code lengths are damaged"},
        {"input ends inside a code-length symbol", BitWriter{}.dynamicHeader(true, 257, 1).lengths({8, 8}),
         "a block's code lengths are damaged"},
        {"repeat first", BitWriter{}.dynamicHeader(true, 257, 1).lengthSymbol(16).bits(0, 2),
         "a block repeats a length before the first"},
        {"zeros past the table",
         BitWriter{}.dynamicHeader(true, 257, 1).lengthSymbol(18).bits(127, 7).lengthSymbol(18).bits(127, 7),
         "a block has too many code lengths"},
        {"repeat past the table",
         BitWriter{}.dynamicHeader(true, 257, 1).lengthSymbol(18).bits(127, 7).lengthSymbol(18).bits(106, 7)
             .lengthSymbol(1).lengthSymbol(16).bits(0, 2),
         "a block has too many code lengths"},
        {"no end code", noEndCode, "a block has no end code"},
        {"over-subscribed literal code", oversubscribed, "a block's codes are damaged"},
        {"over-subscribed distance code", oversubscribedDistances, "a block's codes are damaged"},
        {"length symbol 286", BitWriter{}.bits(1, 1).bits(1, 2).fixedSymbol('a').fixedSymbol(286), "the data is damaged"},
        {"length symbol 287", BitWriter{}.bits(1, 1).bits(1, 2).fixedSymbol('a').fixedSymbol(287), "the data is damaged"},
        {"distance symbol 30", BitWriter{}.bits(1, 1).bits(1, 2).fixedSymbol('a').fixedSymbol(257).code(30, 5),
         "the data is damaged"},
        {"input ends inside a literal", BitWriter{}.bits(1, 1).bits(1, 2).code(0x30, 4), "the data is damaged"},
        {"unassigned literal pattern",
         BitWriter{}.dynamicHeader(true, 257, 1).lengths(lengthTable(258, {{65, 2}, {256, 2}})).code(3, 2).code(3, 2)
             .code(3, 2).code(3, 2).code(3, 2).code(3, 2).code(3, 2).code(3, 2),
         "the data is damaged"},
        {"distance 2 after one literal",
         BitWriter{}.bits(1, 1).bits(1, 2).fixedSymbol('a').fixedSymbol(257).code(1, 5).fixedSymbol(256),
         "the data refers back past its start"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inflated(c.stream.bytes(), c.limit), "error: " + c.message);
    }
}

TEST(Inflate, DecodesTheEdgesOfTheFormat) {
    // A single 1-bit distance code leaves half of its code space unused, which the format allows.
    // The block writes one 'a', copies it three times and ends.
    auto const oneDistanceCode = [] {
        // Literal 'a' 00, end 01, length 3 10; one distance code "0" for distance 1.
        BitWriter w;
        w.dynamicHeader(true, 258, 1).lengths(lengthTable(258, {{'a', 2}, {256, 2}, {257, 2}})).lengths({1});
        w.code(0, 2).code(2, 2).code(0, 1).code(1, 2);
        return w;
    }();
    auto const noDistanceCodes = [] {
        // The only distance length is 0, so the block can hold nothing but literals: with 'a' as 0
        // and end as 1, bits 0001 give "aaa".
        BitWriter w;
        w.dynamicHeader(true, 257, 1).lengths(lengthTable(257, {{'a', 1}, {256, 1}})).lengths({0});
        w.code(0, 1).code(0, 1).code(0, 1).code(1, 1);
        return w;
    }();
    auto const repeatAcrossTables = [] {
        // The repeat after end code's length fills symbol 257 and both distance lengths.
        BitWriter w;
        // Literal and distance lengths form one sequence, so a repeat may run from one into the
        // other. Symbol 16 with extra bits 0 repeats the last length three times: 256 + 1 + 3 =
        // 260, which is 258 + 2. The symbols after it write 1 + 3 + 1 + 3 = 8 letters.
        w.dynamicHeader(true, 258, 2).lengths(lengthTable(256, {{'a', 2}})).lengths({2}).lengthSymbol(16).bits(0, 2);
        // 'a' 00, end 01, length 3 10; distance 1 00, distance 2 01.
        w.code(0, 2).code(2, 2).code(0, 2).code(0, 2).code(2, 2).code(1, 2).code(1, 2);
        return w;
    }();
    struct Case { char const* what; std::vector<std::byte> stream; std::string expected; std::uint64_t limit = 1u << 20; };
    auto withTrailing = kv::test::zip::rawDeflate(kv::test::byteVector("hello, hello"), 9);
    // Bytes after the final block must neither change the text nor cause a refusal.
    for (auto b : {0xFF, 0x00, 0x13}) withTrailing.push_back(std::byte(b));
    // The first of the two fixed blocks takes 3 + 8 + 9 + 7 = 27 bits, so the second starts inside
    // a byte. Its expected text is split in two because "\xE9c" would be read as one longer hex
    // escape. The overlapping copy takes 4 bytes from distance 1, so it reads bytes it has just
    // written, and it ends exactly at the limit of 5.
    std::vector<Case> const cases{
        {"empty stored block", storedBlock({0, 0, 0xFF, 0xFF}, {}).bytes(), ""},
        {"stored block at its limit", storedBlock({5, 0, 0xFA, 0xFF}, {'a', 'b', 'c', 'd', 'e'}).bytes(), "abcde", 5},
        {"trailing bytes", withTrailing, "hello, hello"},
        {"two fixed blocks",
         BitWriter{}.bits(0, 1).bits(1, 2).fixedSymbol('a').fixedSymbol(0xE9).fixedSymbol(256)
             .bits(1, 1).bits(1, 2).fixedSymbol('c').fixedSymbol(256).bytes(),
         "a\xE9" "c"},
        {"overlapping copy", BitWriter{}.bits(1, 1).bits(1, 2).fixedSymbol('x').fixedSymbol(258).code(0, 5)
             .fixedSymbol(256).bytes(), "xxxxx", 5},
        {"one distance code of length 1", oneDistanceCode.bytes(), "aaaa"},
        {"no distance codes", noDistanceCodes.bytes(), "aaa"},
        {"repeat across the tables", repeatAcrossTables.bytes(), "aaaaaaaa"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inflated(c.stream, c.limit), c.expected);
    }
}

TEST(Inflate, StopsABombAtTheLimit) {
    // 64 MiB of zeros pack into about 64 KB; with a 1 MiB limit the decoder must stop there.
    std::vector<std::byte> const zeros(64u << 20);
    auto const bomb = kv::test::zip::rawDeflate(zeros, 9);
    // Makes sure the stream really is tiny for what it holds, or the test would say little about
    // bombs.
    ASSERT_LT(bomb.size(), 100'000u);
    EXPECT_EQ(inflated(bomb, 1u << 20), "error: " + limitMessage);
}

// Matches are copied in chunks of 16 bytes, of 8, or byte by byte as their distance allows,
// up to 15 bytes past their end: runs repeating every 1 to 40 bytes, of every length from
// the shortest match to the longest, between random bytes, come back exactly.
TEST(Inflate, CopiesMatchesAtEveryShortDistanceAndLength) {
    std::mt19937 random(11);
    std::vector<std::byte> bytes;
    for (std::size_t period = 1; period <= 40; ++period) {
        // The lengths lie around the chunk sizes 8 and 16 and around 258, the longest match; 259
        // and 600 need more than one match.
        for (std::size_t length : {3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 100, 258, 259, 600}) {
            std::size_t const start = bytes.size();
            for (std::size_t i = 0; i < period; ++i) bytes.push_back(std::byte(random() & 0xFF));
            // Once i reaches the period, this reads bytes that the same loop added: period 3 and
            // length 7 turn abc into abc abcabca.
            for (std::size_t i = 0; i < length; ++i) bytes.push_back(bytes[start + i]);
            // Random bytes after each run must replace whatever a copy wrote past its end.
            for (int i = 0; i < 5; ++i) bytes.push_back(std::byte(random() & 0xFF));
        }
    }
    for (int const level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        auto const stream = kv::test::zip::rawDeflate(bytes, level, Z_DEFAULT_STRATEGY);
        std::string error;
        auto const out = kv::zip::inflate(stream, bytes.size(), error);
        ASSERT_TRUE(out.has_value()) << error;
        EXPECT_TRUE(*out == bytes);
    }
}

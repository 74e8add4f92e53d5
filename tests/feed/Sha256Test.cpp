/*
 * Checks SHA-256 against known digests, and then the piecewise way against the one-call way. The
 * messages are literals or come from alphabetRun, which gives a text of the wanted length. A
 * Sha256 object takes its message through add calls and ends with finish, whose raw bytes hexOf
 * turns into the text form that sha256Hex gives, so the two can be compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempFolder.h"
#include "kv/feed/Sha256.h"

namespace {

using kv::test::bytesOf;

/// The first `length` bytes of "abc…zabc…", the message the sha256sum figures were made of.
std::string alphabetRun(std::size_t length) {
    std::string text;
    // The letters start again after 26, so a run of 65 ends with 'm', since 64 % 26 is 12.
    for (std::size_t at = 0; at < length; ++at) text.push_back(static_cast<char>('a' + at % 26));
    return text;
}

std::string hexOf(std::array<std::byte, 32> const& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // The high half of a byte comes first: 0xba gives 'b', then 'a'. The digits are lower case, as
    // in the expected digests.
    for (std::byte const b : digest) {
        hex.push_back(digits[std::to_integer<unsigned>(b) >> 4]);
        hex.push_back(digits[std::to_integer<unsigned>(b) & 15]);
    }
    return hex;
}

// The middle message has 56 bytes, so its padding and length no longer fit in the first block. The
// empty message is padding alone.
TEST(Sha256, GivesTheStandardsExampleDigests) {
    struct Case {
        std::string message, digest;
    } const cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(kv::feed::sha256Hex(bytesOf(c.message)), c.digest);
    }
}

// 55 bytes leave room for the padding and length in the last block; 56 to 63 need one
// more block, and 64 and 65 start a new one. The digests are sha256sum's.
TEST(Sha256, MatchesSha256sumAroundTheBlockEdge) {
    struct Case {
        std::size_t length;
        std::string digest;
    } const cases[] = {
        {55, "595615dbe4f0f407ae397d08b4c2cb870cb9b0e11937416f950c5160acf9c005"},
        {56, "784f623b787495078e93ff28a25b581df0584055a7e71d8cd90c454716b92f51"},
        {63, "5ca3e1ef5207490eac01a795e5cc94d59582a5118bf9534665c8668d87aa647c"},
        {64, "2fcd5a0d60e4c941381fcc4e00a4bf8be422c3ddfafb93c809e8d1e2bfffae8e"},
        {65, "1b3cd1877ab2f2f19f7be001722554f336cb799df0329de0bb4c118dc6abc06d"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(kv::feed::sha256Hex(bytesOf(alphabetRun(c.length))), c.digest);
    }
}

TEST(Sha256, GivesTheSameDigestForAnyPieces) {
    std::string const whole65 = alphabetRun(65);
    std::string const whole64 = alphabetRun(64);
    // The pieces of a case must add up to its message. With 63 then 2, the second piece fills the
    // first block with one byte and leaves one for the next; the zero pieces must change nothing,
    // before the data or after a full block.
    struct Case {
        std::string name, message;
        std::vector<std::size_t> pieces;
    } const cases[] = {
        {"one byte at a time", whole65, std::vector<std::size_t>(65, 1)},
        {"63 then 2", whole65, {63, 2}},
        {"64 then 0", whole64, {64, 0}},
        {"0 then all", whole64, {0, 64}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        kv::feed::Sha256 hash;
        std::size_t at = 0;
        for (std::size_t const piece : c.pieces) {
            hash.add(bytesOf(std::string_view(c.message).substr(at, piece)));
            at += piece;
        }
        // Guards the table itself: pieces that stop short would compare digests of different
        // messages.
        ASSERT_EQ(at, c.message.size());
        EXPECT_EQ(hexOf(hash.finish()), kv::feed::sha256Hex(bytesOf(c.message)));
    }
}

TEST(Sha256, MovedHashGoesOnWhereItWas) {
    kv::feed::Sha256 first;
    first.add(bytesOf("ab"));
    kv::feed::Sha256 second = std::move(first);
    // The expected digest is that of "abc", so the two bytes added before the move must have come
    // along.
    second.add(bytesOf("c"));
    EXPECT_EQ(hexOf(second.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace

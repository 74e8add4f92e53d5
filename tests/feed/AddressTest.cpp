/*
 * Exercises the address helpers of the feed code: which web addresses are accepted, how a
 * reference inside a feed document becomes a full address, how percent escapes are undone, and
 * which paths and bytes count as odd. The tests run tables of inputs and expected results, usually
 * with the input as trace text so that a failure names its row. Refusals are compared as whole
 * strings, so rewording a message in the feed code means changing it here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "kv/base/FileNames.h"
#include "kv/feed/Address.h"

namespace {

using kv::feed::percentDecoded;
using kv::feed::resolve;
using kv::feed::urlProblem;

std::string notHttps(std::string const& address) {
    return "'" + address + "' does not start with https://: feeds are fetched over HTTPS only";
}
std::string notUsable(std::string const& address) {
    return "'" + address + "' is not a usable web address";
}

TEST(UrlProblem, AcceptsOnlyPlainHttpsAddresses) {
    std::string const host = "https://feeds.example/";
    // The host part is 22 characters, so 1978 letters bring the address to exactly 2000, the
    // longest one accepted; one more letter is refused.
    std::string const longest = host + std::string(2000 - host.size(), 'a');
    std::string const tooLong = longest + "a";
    // 8 + 1993 = 2001 characters, with a wrong scheme and a space besides. Expecting the length
    // text pins that the length is checked before anything else.
    std::string const tooLongAndBad = "http:// " + std::string(1993, 'a');
    struct Case {
        std::string address, problem;
    } const cases[] = {
        {longest, ""},
        {tooLong, "the address is too long"},
        {tooLongAndBad, "the address is too long"},
        {"HTTPS://feeds.example/index.json", notHttps("HTTPS://feeds.example/index.json")},
        {"http://feeds.example/index.json", notHttps("http://feeds.example/index.json")},
        {"https:/x", notHttps("https:/x")},
        {"https:/feeds.example/x", notHttps("https:/feeds.example/x")},
        {"https:/", notHttps("https:/")},
        {"", notHttps("")},
        {"https://", notUsable("https://")},
        {"https:///index.json", notUsable("https:///index.json")},
        {"https://?q", notUsable("https://?q")},
        {"https://user@feeds.example/index.json", notUsable("https://user@feeds.example/index.json")},
        {"https://feeds.example/people/@me/index.json", ""},
        {"https://feeds.example:8443/index.json", ""},
        {"https://feeds.example", ""},
        {"https://feeds.example/index.json?at=1#top", ""},
        {"https://feeds.example/my feed.json", notUsable("https://feeds.example/my feed.json")},
        {"https://feeds.example/my\tfeed.json", notUsable("https://feeds.example/my\tfeed.json")},
        {"https://feeds.example/caf\xC3\xA9.json", notUsable("https://feeds.example/caf\xC3\xA9.json")},
        {"https://feeds.example/a\x7f", notUsable("https://feeds.example/a\x7f")},
    };
    // An empty problem means the address is accepted. The scheme matches in either case, and an
    // '@' is refused only before the first slash of the path, where it would mark a user name.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(urlProblem(c.address), c.problem);
    }
    // These characters are tried one at a time inside the query, so the rule covers the whole
    // address and not just its host or path.
    for (char const refused : std::string("\"<>\\^`{|}")) {
        std::string const address = "https://feeds.example/index.json?q=" + std::string(1, refused);
        SCOPED_TRACE(address);
        EXPECT_EQ(urlProblem(address), notUsable(address));
    }
}

// The base loses its query and fragment before its last slash is looked for: with
// "index.json?from=/x/y" the folder is still "/feeds/", not "/x/". A base without a path gets a
// slash added.
TEST(Resolve, ReadsRelativePathsAgainstTheDocumentsFolder) {
    struct Case {
        std::string base, reference, resolved;
    } const cases[] = {
        {"https://feeds.example/feeds/index.json", "a/b.json", "https://feeds.example/feeds/a/b.json"},
        {"https://feeds.example", "a/b.json", "https://feeds.example/a/b.json"},
        {"https://feeds.example/feeds/", "a/b.json", "https://feeds.example/feeds/a/b.json"},
        {"https://feeds.example/feeds/index.json?from=/x/y", "a", "https://feeds.example/feeds/a"},
        {"https://feeds.example?from=/x/y", "a", "https://feeds.example/a"},
        {"https://feeds.example/feeds/index.json#/x/", "a", "https://feeds.example/feeds/a"},
        {"https://feeds.example/feeds/index.json", "x:y", "https://feeds.example/feeds/x:y"},
        {"https://feeds.example/feeds/index.json", "https://cdn.example/p/a.kvpack?v=2",
         "https://cdn.example/p/a.kvpack?v=2"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.reference);
        // A preset text shows that success leaves the caller's error string alone, so callers must
        // judge by the returned optional and not by the string.
        std::string error = "untouched";
        EXPECT_EQ(resolve(c.base, c.reference, error), c.resolved);
        EXPECT_EQ(error, "untouched");
    }
}

TEST(Resolve, RefusesWhatCouldLeaveTheFolderOrTheScheme) {
    auto const relative = [](std::string const& reference) {
        return "'" + reference + "' is not a usable relative address";
    };
    auto const scheme = [](std::string const& reference) {
        return "'" + reference + "' is not https: only https addresses are fetched";
    };
    struct Case {
        std::string reference, error;
    } const cases[] = {
        {"../x", relative("../x")},
        {"./x", relative("./x")},
        {"a//b", relative("a//b")},
        {"a/", relative("a/")},
        {"/a", relative("/a")},
        {"//cdn.example/a", relative("//cdn.example/a")},
        {"a?b", relative("a?b")},
        {"a#b", relative("a#b")},
        {"a b", relative("a b")},
        {"a|b", relative("a|b")},
        {"", "'' is not a usable relative address"},
        {std::string(2001, 'a'), relative(std::string(2001, 'a'))},
        {"ftp://x", scheme("ftp://x")},
        {"http://x/a", scheme("http://x/a")},
        {"data:x", scheme("data:x")},
        {"file:a", scheme("file:a")},
        {"HTTPS://cdn.example/a", scheme("HTTPS://cdn.example/a")},
        {"https://user@cdn.example/a", notUsable("https://user@cdn.example/a")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.reference);
        std::string error;
        // Each refusal gives both an empty optional and a text; the error string is fresh for each
        // row, so no text can carry over from the row before.
        EXPECT_EQ(resolve("https://feeds.example/feeds/index.json", c.reference, error), std::nullopt);
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    // The limit of 2000 applies to the relative reference alone: 2000 letters pass although the
    // joined address has 2022 characters, while 2001 letters are refused in the table above.
    EXPECT_EQ(resolve("https://feeds.example/", std::string(2000, 'a'), error),
              "https://feeds.example/" + std::string(2000, 'a'));
}

// Hex digits count in either case, and '+' stays a plus sign instead of becoming a space. Decoding
// may yield ".." or a zero byte, so callers have to test the decoded text, not the escaped one.
TEST(PercentDecoded, UndoesEscapesAndRefusesBrokenOnes) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    } const cases[] = {
        {"a%41%2fb", "aA/b"},
        {"a+b", "a+b"},
        {"My%20Tone", "My Tone"},
        {"%2E%2e", ".."},
        {"a%00b", std::string("a\0b", 3)},
        {"", ""},
        {"%", std::nullopt},
        {"a%4", std::nullopt},
        {"%4g", std::nullopt},
        {"%%41", std::nullopt},
    };
    // "%%41" fails because the two characters after the first '%' are "%4", which is not a hex
    // pair.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percentDecoded(c.text), c.decoded);
    }
}

TEST(HasOddSegment, FindsEmptyAndDotSegments) {
    // Only segments that are exactly "." or ".." are odd; dots at the start or end of a longer
    // name are fine.
    for (std::string const path : {"a", "a/b", "...", ".a/b.", "a/..b"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(kv::feed::hasOddSegment(path));
    }
    // The empty path counts as one empty segment, and a leading or trailing slash makes an empty
    // one too.
    for (std::string const path : {"", "/", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b", "a/.."}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(kv::feed::hasOddSegment(path));
    }
}

TEST(HasControlByte, FindsBytesBelowSpaceAndDelete) {
    // '~' is the last byte before DEL, and the two bytes after it are above 0x7f. They must not
    // count as control bytes, which a comparison on signed characters would get wrong.
    EXPECT_FALSE(kv::hasControlByte("My Tone~\xC3\xA9"));
    // The first string is given its length of 3, since otherwise it would end at the zero byte it
    // is meant to hold.
    for (std::string const& text :
         {std::string("a\0b", 3), std::string("\x1f"), std::string("a\x7f"), std::string("\n")}) {
        EXPECT_TRUE(kv::hasControlByte(text));
    }
}

}  // namespace

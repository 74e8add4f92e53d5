/*
 * Exercises the checks that text and CBOR bytes pass before the program works with them as JSON: a
 * nesting limit, strict syntax and limits on list lengths. The first tests call the parse
 * functions directly, and two more measure values that are already built. The last one feeds very
 * deep nesting to several readers and expects each to refuse it. Work on hostile depths runs on a
 * small stack, so code that recurses once per level would overflow there instead of passing by
 * luck.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SmallStack.h"
#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/feed/Index.h"
#include "kv/pack/PackFolder.h"
#include "kv/pack/ScanCache.h"
#include "kv/preset/Library.h"
#include "kv/record/CatcherSettings.h"
#include "kv/record/Takes.h"

namespace {

using kv::json;
using kv::test::nestedArraysText;

// About 300 KB of text: the nesting that crashed the optimised build.
constexpr std::size_t hostileLevels = 150000;

TEST(JsonParse, TakesNestingUpToTheLimitAndNoDeeper) {
    ASSERT_TRUE(kv::parseJson(nestedArraysText(kv::maxJsonDepth)).has_value());
    EXPECT_FALSE(kv::parseJson(nestedArraysText(kv::maxJsonDepth + 1)).has_value());
    // The second argument replaces the default limit, and it too is inclusive: three levels pass a
    // limit of 3 and four do not.
    EXPECT_TRUE(kv::parseJson(nestedArraysText(3), 3).has_value());
    EXPECT_FALSE(kv::parseJson(nestedArraysText(4), 3).has_value());
    std::string objects;
    // Each pass opens one more object, and the next statement puts a 1 in the innermost and closes
    // them all. The text is therefore valid JSON one level past the limit, which shows that
    // objects count towards it as arrays do.
    for (std::size_t i = 0; i < kv::maxJsonDepth + 1; ++i) objects += R"({"k":)";
    objects += "1" + std::string(kv::maxJsonDepth + 1, '}');
    EXPECT_FALSE(kv::parseJson(objects).has_value());
}

TEST(JsonParse, IsStrictJson) {
    EXPECT_EQ(*kv::parseJson(R"({"a": [1, 2.5, "x", null, true]})"),
              json({{"a", {1, 2.5, "x", nullptr, true}}}));
    // These cover empty and unfinished input, a trailing comma, a second value after the first, a
    // comment, a cut-off literal and an escaped lone surrogate. The two parse functions must agree
    // on all of them, one by an empty optional and the other by a discarded value.
    for (char const* text : {"", "{", "[1,]", "{} {}", "/* c */ 1", "nul", "\"\\ud800\""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(kv::parseJson(text).has_value());
        EXPECT_TRUE(kv::parseJsonOrDiscarded(text).is_discarded());
    }
}

TEST(JsonParse, CountLimitsStopTheParseAtTheFirstElementTooMany) {
    // The star stands for any element of the list at that place. In the second limit, "track" is
    // the word put before the element's id when the message can name it.
    std::vector<kv::JsonCountLimit> const limits{
        {{"rig", "nodes"}, 2, "a rig holds at most 2 nodes", {}, 0},
        {{"tracks", "*", "rig", "nodes"}, 1, "a rig holds at most 1 node", "track", 1},
    };
    struct Case {
        char const* what;
        std::string text;
        char const* problem;  ///< empty: taken whole
        json value;           ///< what was built (whole, or up to the stop)
    };
    // Each refused text ends in bytes that are no JSON: a parse that went on past the
    // limit would find them and give nothing at all.
    std::string const broken = ", ]]]} ?garbage";
    // In "one past it" the list already holds 1 and 2 when a third element begins. The parse stops
    // there, so the expected value keeps [1,2] and the object with id "c" is absent.
    std::vector<Case> const cases = {
        {"at the limit", R"({"rig":{"nodes":[1,2]}})", "", json{{"rig", {{"nodes", {1, 2}}}}}},
        {"one past it", R"({"rig":{"nodes":[1,2,{"id":"c"})" + broken, "a rig holds at most 2 nodes",
         json{{"rig", {{"nodes", {1, 2}}}}}},
        {"a list elsewhere is not bound", R"({"other":{"nodes":[1,2,3]},"rig":{"nodes":[]}})", "",
         json{{"other", {{"nodes", {1, 2, 3}}}}, {"rig", {{"nodes", json::array()}}}}},
        {"any element of a list, named by its id",
         R"({"tracks":[{"rig":{"nodes":[1]}},{"id":"two","rig":{"nodes":[1,2)" + broken,
         "track 'two': a rig holds at most 1 node",
         json{{"tracks", {{{"rig", {{"nodes", {1}}}}}, {{"id", "two"}, {"rig", {{"nodes", {1}}}}}}}}},
        {"an id read after the list names nothing", R"({"tracks":[{"rig":{"nodes":[1,2]},"id":"x"}]})",
         "a rig holds at most 1 node", json{{"tracks", {{{"rig", {{"nodes", {1}}}}}}}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string problem;
        std::optional<json> const value = kv::parseJsonWithin(c.text, limits, problem);
        EXPECT_EQ(problem, c.problem);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, c.value);
        // A value built without a parse is judged alike.
        std::optional<std::string> const judged = kv::countProblem(c.value, limits);
        // The stopped cases pass here as well, because the value they kept leaves out the element
        // that was one too many.
        EXPECT_FALSE(judged.has_value()) << *judged;
    }
    std::string problem;
    // One node is within the limit, so the parse goes on to the stray question mark and gives no
    // value. The problem stays empty, which separates malformed text from a crossed limit, where a
    // value and a message both come back.
    EXPECT_FALSE(kv::parseJsonWithin(R"({"rig":{"nodes":[1]}} ?)", limits, problem).has_value());
    EXPECT_EQ(problem, "");
    EXPECT_EQ(kv::countProblem(json{{"tracks", {{{"id", "t"}, {"rig", {{"nodes", {1, 2}}}}}}}}, limits),
              "track 't': a rig holds at most 1 node");
    EXPECT_EQ(kv::countProblem(json{{"rig", {{"nodes", {1, 2, 3}}}}}, limits), "a rig holds at most 2 nodes");
}

TEST(JsonParse, CborFollowsTheSameRules) {
    std::vector<std::uint8_t> deep(hostileLevels, 0x81);  // arrays of one element
    // The integer 0 fills the innermost array, so the bytes are complete CBOR and only their depth
    // is left to refuse.
    deep.push_back(0x00);
    // 0x61 announces a text of one byte, and 0xFF can never occur in UTF-8.
    std::vector<std::uint8_t> const badText{0x61, 0xFF};
    std::vector<std::uint8_t> const one{0x01};
    std::vector<std::uint8_t> const oneAndMore{0x01, 0x02};
    EXPECT_FALSE(kv::parseCbor(deep, true).has_value());
    EXPECT_FALSE(kv::parseCbor(badText, true).has_value());
    EXPECT_EQ(kv::parseCbor(one, true), json(1));
    EXPECT_FALSE(kv::parseCbor(oneAndMore, true).has_value());
    // With false as the second argument the bytes after the first item are left alone, so 01 02
    // gives 1. With true the same input is refused.
    EXPECT_EQ(kv::parseCbor(oneAndMore, false), json(1));
}

TEST(JsonParse, MeasuresNestingWithoutRecursion) {
    kv::test::runOnSmallStack([] {
        json const deep = kv::test::nestedArrays<json>(hostileLevels);
        EXPECT_FALSE(kv::isNestedWithin(deep, kv::maxJsonDepth));
        EXPECT_TRUE(kv::isNestedWithin(deep, hostileLevels));
        // A scalar has depth 0, while an array counts as one level even when it is empty.
        EXPECT_TRUE(kv::isNestedWithin(json(5), 0));
        EXPECT_FALSE(kv::isNestedWithin(json::array(), 0));
    });
}

TEST(JsonParse, MeasuresTheTextFormFromBelow) {
    // {"ab":"xyz"}: the key counts 2 + 3, the text 3 + 2, the object 1.
    json const member = {{"ab", "xyz"}};
    // 5 + 5 + 1 = 11, so a size limit of 11 is just enough and 10 is one short.
    EXPECT_EQ(kv::extentOf(member, 1, 11), kv::JsonExtent::within);
    EXPECT_EQ(kv::extentOf(member, 1, 10), kv::JsonExtent::tooLarge);
    // The object itself is one level, so a depth limit of 0 fails however generous the size limit
    // is.
    EXPECT_EQ(kv::extentOf(member, 0, 100), kv::JsonExtent::tooDeep);
    EXPECT_EQ(kv::extentOf(json("xyz"), 0, 4), kv::JsonExtent::tooLarge);
    // The number would take five characters as text yet passes a limit of 1. The measure is a
    // lower bound and must not be taken for the exact length.
    EXPECT_EQ(kv::extentOf(json(12345), 0, 1), kv::JsonExtent::within);
}

TEST(JsonParse, EveryReaderOfOutsideTextRefusesDeepNesting) {
    kv::test::TempFolder folder;
    std::string const deep = nestedArraysText(hostileLevels);
    // The deep part sits beside ordinary members and is valid JSON itself, so its nesting is what
    // sets this text apart.
    std::string const deepMember = R"({"format": 1, "kind": "rig", "meta": )" + deep + "}";
    struct Case {
        char const* reader;
        std::function<bool()> refused;
    };
    Case const cases[] = {
        {"feed index",
         [&] {
             // The message is compared too, so a refusal for another reason, such as a wrong
             // member type, would not count.
             std::string error;
             return !kv::feed::readIndex(R"({"format": 1, "items": )" + deep + "}", "https://a.example/", error) &&
                    error == "the feed is not valid JSON";
         }},
        {"pack file",
         [&] {
             std::string message;
             return !kv::pack::readJsonText(deep, message) && message == "is not valid JSON";
         }},
        {"pack scan cache", [&] { return !kv::pack::detail::scanFromCacheText(deepMember, folder.path(), "f"); }},
        {"preset index", [&] { return !kv::preset::readIndex(R"({"version": 1, "entries": )" + deep + "}"); }},
        {"take.json",
         [&] {
             kv::test::writeFile(folder / "takes/t1/take.json", deepMember);
             return !kv::record::Takes(folder / "takes").find("t1");
         }},
        {"RiffCatcher.json",
         [&] {
             kv::test::writeFile(folder / "RiffCatcher.json", R"({"seconds": 30, "x": )" + deep + "}");
             kv::record::CatcherSettings defaults;
             // The file says 30 and the defaults say 12. Getting 12 back proves that nothing was
             // taken from the file, not even the member that stands before the deep one.
             defaults.seconds = 12;
             return kv::record::readCatcherSettings(folder / "RiffCatcher.json", defaults).seconds == 12;
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.reader);
        bool refused = false;
        kv::test::runOnSmallStack([&] { refused = c.refused(); });
        EXPECT_TRUE(refused);
    }
}

}  // namespace

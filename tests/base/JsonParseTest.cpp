#include <gtest/gtest.h>

#include <functional>
#include <string>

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
    EXPECT_TRUE(kv::parseJson(nestedArraysText(3), 3).has_value());
    EXPECT_FALSE(kv::parseJson(nestedArraysText(4), 3).has_value());
    std::string objects;
    for (std::size_t i = 0; i < kv::maxJsonDepth + 1; ++i) objects += R"({"k":)";
    objects += "1" + std::string(kv::maxJsonDepth + 1, '}');
    EXPECT_FALSE(kv::parseJson(objects).has_value());
}

TEST(JsonParse, IsStrictJson) {
    EXPECT_EQ(*kv::parseJson(R"({"a": [1, 2.5, "x", null, true]})"),
              json({{"a", {1, 2.5, "x", nullptr, true}}}));
    for (char const* text : {"", "{", "[1,]", "{} {}", "/* c */ 1", "nul", "\"\\ud800\""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(kv::parseJson(text).has_value());
        EXPECT_TRUE(kv::parseJsonOrDiscarded(text).is_discarded());
    }
}

TEST(JsonParse, CborFollowsTheSameRules) {
    std::vector<std::uint8_t> deep(hostileLevels, 0x81);  // arrays of one element
    deep.push_back(0x00);
    std::vector<std::uint8_t> const badText{0x61, 0xFF};
    std::vector<std::uint8_t> const one{0x01};
    std::vector<std::uint8_t> const oneAndMore{0x01, 0x02};
    EXPECT_FALSE(kv::parseCbor(deep, true).has_value());
    EXPECT_FALSE(kv::parseCbor(badText, true).has_value());
    EXPECT_EQ(kv::parseCbor(one, true), json(1));
    EXPECT_FALSE(kv::parseCbor(oneAndMore, true).has_value());
    EXPECT_EQ(kv::parseCbor(oneAndMore, false), json(1));
}

TEST(JsonParse, MeasuresNestingWithoutRecursion) {
    kv::test::runOnSmallStack([] {
        json const deep = kv::test::nestedArrays<json>(hostileLevels);
        EXPECT_FALSE(kv::isNestedWithin(deep, kv::maxJsonDepth));
        EXPECT_TRUE(kv::isNestedWithin(deep, hostileLevels));
        EXPECT_TRUE(kv::isNestedWithin(json(5), 0));
        EXPECT_FALSE(kv::isNestedWithin(json::array(), 0));
    });
}

TEST(JsonParse, MeasuresTheTextFormFromBelow) {
    // {"ab":"xyz"}: the key counts 2 + 3, the text 3 + 2, the object 1.
    json const member = {{"ab", "xyz"}};
    EXPECT_EQ(kv::extentOf(member, 1, 11), kv::JsonExtent::within);
    EXPECT_EQ(kv::extentOf(member, 1, 10), kv::JsonExtent::tooLarge);
    EXPECT_EQ(kv::extentOf(member, 0, 100), kv::JsonExtent::tooDeep);
    EXPECT_EQ(kv::extentOf(json("xyz"), 0, 4), kv::JsonExtent::tooLarge);
    EXPECT_EQ(kv::extentOf(json(12345), 0, 1), kv::JsonExtent::within);
}

TEST(JsonParse, EveryReaderOfOutsideTextRefusesDeepNesting) {
    kv::test::TempFolder folder;
    std::string const deep = nestedArraysText(hostileLevels);
    std::string const deepMember = R"({"format": 1, "kind": "rig", "meta": )" + deep + "}";
    struct Case {
        char const* reader;
        std::function<bool()> refused;
    };
    Case const cases[] = {
        {"feed index",
         [&] {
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

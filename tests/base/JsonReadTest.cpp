/*
 * Checks helpers that look up members in parsed JSON and answer with a null pointer, an empty
 * value or a given fallback when the member is absent or of the wrong type. Callers can thus chain
 * lookups without testing each step. Two smaller tests cover the exception raised when the JSON
 * library is misused, and the engine's version.
 */
#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/base/EngineVersion.h"

#include <gtest/gtest.h>

#include <limits>

using kv::json;
namespace jsonRead = kv::jsonRead;

TEST(JsonRead, FindsMembersOfObjectsOnly) {
    json const doc = json::parse(R"({"rig": {"nodes": [1, 2]}, "name": "x", "null": null})");
    ASSERT_NE(jsonRead::find(doc, "name"), nullptr);
    EXPECT_EQ(*jsonRead::find(doc, "name"), "x");
    EXPECT_NE(jsonRead::find(doc, "null"), nullptr);  // present, even though null
    EXPECT_EQ(jsonRead::find(doc, "missing"), nullptr);
    // The text "rig" equals the key searched for, but it is still no object and so has no members.
    for (json const& notObject : {json::array({1}), json(3), json(nullptr), json("rig")})
        EXPECT_EQ(jsonRead::find(notObject, "rig"), nullptr);
}

TEST(JsonRead, ObjectAndArrayFallBackToSharedEmptyValues) {
    json const doc = json::parse(R"({"rig": {"nodes": [1, 2]}, "list": [], "scalar": 4})");
    EXPECT_EQ(jsonRead::array(jsonRead::object(doc, "rig"), "nodes").size(), 2u);
    // The member exists but is an array, so the empty object is returned in its place.
    EXPECT_TRUE(jsonRead::object(doc, "list").is_object());
    EXPECT_TRUE(jsonRead::object(doc, "list").empty());
    EXPECT_TRUE(jsonRead::array(doc, "rig").is_array());
    EXPECT_TRUE(jsonRead::array(doc, "scalar").empty());
    // Both calls return the same object, so the fallback is no temporary and does not belong to
    // the document. The reference stays good after json(1) is gone.
    EXPECT_EQ(&jsonRead::object(doc, "x"), &jsonRead::object(json(1), "y"));
}

TEST(Json, LibraryAssertionsBecomeLogicErrorsWithOurText) {
    json const doc = json::object();
    try {
        // Reading a missing key through the const subscript is an assertion in the library.
        (void)doc["missing"];
        FAIL() << "no exception";
    } catch (std::logic_error const& error) {
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(std::string(error.what()).rfind("JSON was read in a way its content does not allow: ", 0), 0u)
            << error.what();
    }
}

TEST(EngineVersion, IsOneZeroZero) {
    EXPECT_EQ(kv::engineVersionString(), "1.0.0");
    EXPECT_EQ(kv::engineVersion().major, 1);
}

TEST(JsonRead, FloatOrClampsToTheFloatRangeAndFallsBack) {
    json const doc = json::parse(R"({"a": 0.25, "huge": 1e300, "tiny": -1e300, "text": "1", "whole": 3})");
    EXPECT_EQ(jsonRead::floatOr(doc, "a", -1.0f), 0.25f);
    EXPECT_EQ(jsonRead::floatOr(doc, "whole", -1.0f), 3.0f);
    // 1e300 is far above the largest float, about 3.4e38. The result is the largest finite value,
    // not infinity and not the fallback.
    EXPECT_EQ(jsonRead::floatOr(doc, "huge", 0.0f), std::numeric_limits<float>::max());
    EXPECT_EQ(jsonRead::floatOr(doc, "tiny", 0.0f), -std::numeric_limits<float>::max());
    // Text is not converted, even when it spells a number.
    EXPECT_EQ(jsonRead::floatOr(doc, "text", -1.0f), -1.0f);
    EXPECT_EQ(jsonRead::floatOr(doc, "missing", -1.0f), -1.0f);
    EXPECT_EQ(jsonRead::floatOr(json::array(), "a", 7.0f), 7.0f);
}

TEST(JsonRead, AbsentOrNumberWithinIncludesBothEnds) {
    json const doc = json::parse(R"({"low": 0, "high": 1, "over": 1.0000001, "text": "0.5"})");
    // An absent member passes, but one that is present must be a number: the text "0.5" fails
    // below although its digits lie in the range.
    EXPECT_TRUE(jsonRead::absentOrNumberWithin(doc, "missing", 0.0, 1.0));
    EXPECT_TRUE(jsonRead::absentOrNumberWithin(doc, "low", 0.0, 1.0));
    EXPECT_TRUE(jsonRead::absentOrNumberWithin(doc, "high", 0.0, 1.0));
    EXPECT_FALSE(jsonRead::absentOrNumberWithin(doc, "over", 0.0, 1.0));
    EXPECT_FALSE(jsonRead::absentOrNumberWithin(doc, "low", 0.5, 1.0));
    EXPECT_FALSE(jsonRead::absentOrNumberWithin(doc, "text", 0.0, 1.0));
}

TEST(JsonRead, IsWholeInTakesIntegersOnlyWithinBothEnds) {
    // 1.0 is refused because it is stored as a floating-point number. 18446744073709551615 exceeds
    // INT64_MAX, so it must fail even the widest upper end instead of wrapping to -1. The last
    // value is INT64_MIN itself and is accepted as the lower end.
    json const values = json::parse(R"([0, 7, -1, 8, 1.0, "3", 18446744073709551615, -9223372036854775808])");
    struct Case { std::size_t index; std::int64_t low, high; bool whole; };
    for (auto const c : {Case{0, 0, 7, true}, Case{1, 0, 7, true}, Case{2, 0, 7, false}, Case{3, 0, 7, false},
                         Case{4, 0, 7, false}, Case{5, 0, 7, false}, Case{6, 0, INT64_MAX, false},
                         Case{7, INT64_MIN, 0, true}, Case{2, -1, -1, true}, Case{0, 1, 5, false}}) {
        SCOPED_TRACE(values[c.index].dump());
        EXPECT_EQ(jsonRead::isWholeIn(values[c.index], c.low, c.high), c.whole);
    }
    json const text = "rig";
    EXPECT_TRUE(jsonRead::isText(&text, "rig"));
    EXPECT_FALSE(jsonRead::isText(&text, "Rig"));
    // A null pointer is accepted and answers false, so the result of find can be passed on without
    // a check.
    EXPECT_FALSE(jsonRead::isText(nullptr, "rig"));
}

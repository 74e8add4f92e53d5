/*
 * Checks how a parameter's value is written to JSON for a session and how a boolean flag is read
 * back from a JSON document. The parameter's kind picks the form: a number for continuous, an
 * integer for integer and choice, a boolean for toggle. Flags are read strictly, and anything that
 * is not a boolean member gives the caller's fallback.
 */
#include "kv/module/SessionValue.h"

#include "kv/base/Json.h"
#include "kv/module/Param.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using kv::ParamKind;
using kv::ParamSpec;

struct ValueCase {
    char const* what;
    ParamSpec spec;
    float value;
    std::string text;  // the stored value as the document writes it
};

class SessionValue : public testing::TestWithParam<ValueCase> {};

TEST_P(SessionValue, StoresTheValueInTheKindsJsonForm) {
    auto const& c = GetParam();
    kv::Param p(c.spec);
    p.setValue(c.value);
    // Comparing the dumped text also catches a change of JSON type, such as 2.0 in place of 2.
    EXPECT_EQ(kv::sessionValue(p).dump(), c.text) << c.what;
}

constexpr std::string_view three[] = {"A", "B", "C"};

// Widening 0.1f to double unchanged would print 0.10000000149011612, so the short text has to be
// made on purpose. The -2.5 and 0.49 rows set no step, so the parameter stores them as they are
// and the rounding is left to sessionValue.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionValue,
    testing::Values(
        ValueCase{"continuous keeps the float's shortest text", ParamSpec{.max = 1}, 0.1f, "0.1"},
        ValueCase{"continuous 0.35", ParamSpec{.max = 1}, 0.35f, "0.35"},
        ValueCase{"continuous negative", ParamSpec{.min = -24, .max = 24}, -3.75f, "-3.75"},
        ValueCase{"integer rounds halves away from zero",
                  ParamSpec{.kind = ParamKind::integer, .min = -10, .max = 10}, -2.5f, "-3"},
        ValueCase{"integer", ParamSpec{.kind = ParamKind::integer, .max = 10, .step = 1}, 7.0f, "7"},
        ValueCase{"choice is an integer",
                  ParamSpec{.kind = ParamKind::choice, .max = 2, .step = 1, .choices = three}, 2.0f, "2"},
        ValueCase{"toggle at one half is on", ParamSpec{.kind = ParamKind::toggle}, 0.5f, "true"},
        ValueCase{"toggle below one half is off", ParamSpec{.kind = ParamKind::toggle}, 0.49f, "false"}));

TEST(SessionValue, WholeKindsAreJsonIntegers) {
    kv::ChoiceParam choice({.id = "c", .name = "C", .choices = three});
    choice.setValue(1.0f);
    EXPECT_TRUE(kv::sessionValue(choice).is_number_integer());
}

struct FlagCase {
    char const* what;
    char const* json;
    bool fallback;
    bool expected;
};

class FlagOr : public testing::TestWithParam<FlagCase> {};

// The document is parsed from text, so the root can be any JSON type, including an array or null.
TEST_P(FlagOr, TakesOnlyABooleanMember) {
    auto const& c = GetParam();
    EXPECT_EQ(kv::flagOr(kv::json::parse(c.json), "bypass", c.fallback), c.expected) << c.what;
}

// The first two rows use a fallback opposite to the member, which proves that the member was read.
// The number and text rows use false, so converting 1 or "true" to a flag would show up as true.
INSTANTIATE_TEST_SUITE_P(Cases, FlagOr,
                         testing::Values(FlagCase{"true member", R"({"bypass": true})", false, true},
                                         FlagCase{"false member", R"({"bypass": false})", true, false},
                                         FlagCase{"missing", R"({"other": true})", true, true},
                                         FlagCase{"a number is not a flag", R"({"bypass": 1})", false, false},
                                         FlagCase{"a text is not a flag", R"({"bypass": "true"})", false,
                                                  false},
                                         FlagCase{"not an object", R"([true])", true, true},
                                         FlagCase{"null", "null", false, false}));

}  // namespace

/*
 * Checks how a single parameter turns a written value or a 0 to 1 position into the value it
 * stores, and how it reads back. A write is snapped to the step grid and then clamped; a position
 * is first clamped and mapped through the linear, logarithmic or skewed range. Tables of cases
 * drive most tests, with the calls under test made inside an audio thread scope. The later tests
 * cover press counting on triggers and the fields that the kind types override whatever the spec
 * says.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/module/Param.h"

namespace {

using kv::ParamSpec;

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// The stored value is compared exactly. Expected results on a grid are multiples of a quarter,
// which a float holds without error.
struct SetCase {
    char const* what;
    ParamSpec spec;
    float input;
    float stored;
};

class ParamSetValue : public testing::TestWithParam<SetCase> {};

// The rounding is of the distance from min, so -1.25 (45.5 steps above -24) goes up.
TEST_P(ParamSetValue, SnapsToTheStepThenClamps) {
    auto const& c = GetParam();
    kv::Param p(c.spec);
    {
        // The scope covers only the write. Building the parameter and reporting through gtest,
        // which may allocate, stay outside it.
        kv::test::AudioThreadScope audio("Param::setValue");
        p.setValue(c.input);
    }
    EXPECT_EQ(p.get(), c.stored) << c.what;
}

ParamSpec const halfDb{.id = "g", .name = "G", .min = -24, .max = 24, .step = 0.5f};
// The grid is 0.25, 1.25, 2.25 and so on, so max itself is not on it.
ParamSpec const offGrid{.id = "o", .name = "O", .min = 0.25f, .max = 2, .step = 1};
ParamSpec const emptyRange{.id = "e", .name = "E", .min = 5, .max = 1};

// 1.3 is 50.6 steps above -24, which rounds to 51 and gives 1.5. -24.25 is -0.5 steps, which
// rounds to -1 and gives -24.5, then clamps to -24. On the other grid 1.9 is 1.65 steps up, rounds
// to 2 and gives 2.25, then clamps to 2. Clamping first would leave that 2.25 outside the range.
INSTANTIATE_TEST_SUITE_P(Cases, ParamSetValue,
                         testing::Values(SetCase{"rounds up to the nearer step", halfDb, 1.3f, 1.5f},
                                         SetCase{"a half step from min goes up", halfDb, -1.25f, -1.0f},
                                         SetCase{"clamped to max", halfDb, 100.0f, 24.0f},
                                         SetCase{"clamped to min", halfDb, -100.0f, -24.0f},
                                         SetCase{"negative half step away from zero", halfDb, -24.25f,
                                                 -24.0f},
                                         SetCase{"the grid starts at min", offGrid, 1.0f, 1.25f},
                                         SetCase{"snapped past max is clamped back", offGrid, 1.9f, 2.0f},
                                         SetCase{"min wins an empty range", emptyRange, 3.0f, 5.0f},
                                         SetCase{"unsnapped values pass", ParamSpec{.max = 10}, 3.3f, 3.3f}));

TEST(Param, NewParameterRestsAtItsDefault) {
    kv::Param const p(ParamSpec{.min = -10, .max = 10, .defaultValue = 3, .smoothingSeconds = 0.02});
    EXPECT_EQ(p.get(), 3.0f);
    EXPECT_EQ(p.ramp.current, 3.0f);
    EXPECT_EQ(p.ramp.target, 3.0f);
    EXPECT_EQ(p.ramp.remaining, 0u);
    // The spec asks for 0.02 seconds of smoothing, but a length in samples needs a sample rate,
    // which a new parameter has not been given.
    EXPECT_EQ(p.ramp.length, 0u);
    EXPECT_EQ(p.pressCount(), 0);
    EXPECT_FALSE(p.fixed);
}

TEST(Param, NanAndFixedParametersIgnoreEveryWrite) {
    kv::Param p(halfDb);
    p.setValue(2.0f);
    // The setters return the value now stored, so an ignored write returns the old one. NaN has to
    // be caught before clamping, since comparisons with it are false and would not bring it into
    // the range.
    EXPECT_EQ(p.setValue(notANumber), 2.0f);
    EXPECT_EQ(p.setNormalizedValue(notANumber), 2.0f);
    EXPECT_EQ(p.get(), 2.0f);
    p.fixed = true;
    // 5 is on the grid and in range, and position 1 would give 24, so only the fixed flag can hold
    // the value at 2.
    EXPECT_EQ(p.setValue(5.0f), 2.0f);
    EXPECT_EQ(p.setNormalizedValue(1.0f), 2.0f);
    EXPECT_EQ(p.get(), 2.0f);
}

// A tolerance of 0 demands equality; it is used where clamping or snapping fixes the result. The
// logarithmic rows allow for rounding in the power function.
struct NormalCase {
    char const* what;
    ParamSpec spec;
    float position;
    float expected;
    float tolerance;
};

class ParamNormalized : public testing::TestWithParam<NormalCase> {};

TEST_P(ParamNormalized, MapsThePositionIntoTheRange) {
    auto const& c = GetParam();
    kv::Param p(c.spec);
    {
        kv::test::AudioThreadScope audio("Param::setNormalizedValue");
        p.setNormalizedValue(c.position);
    }
    EXPECT_NEAR(p.get(), c.expected, c.tolerance) << c.what;
}

ParamSpec const frequency{
    .min = 20, .max = 20000, .mapping = kv::ParamMapping::logarithmic, .defaultValue = 20};
ParamSpec const skewed{.min = 0, .max = 1, .mapping = kv::ParamMapping::skewed, .skew = 2};

// The logarithmic midpoint is 20 * 1000^0.5 = 632.456, and the linear row is -24 + 0.75 * 48 = 12.
// The last row maps 0.53 to 1.44, which is 50.88 steps above -24 and snaps to 1.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamNormalized,
    testing::Values(
        NormalCase{"logarithmic midpoint is the geometric mean", frequency, 0.5f, 632.456f, 0.01f},
        NormalCase{"logarithmic top", frequency, 1.0f, 20000.0f, 0.01f},
        NormalCase{"skew 2 takes the square root", skewed, 0.25f, 0.5f, 1e-6f},
        NormalCase{"linear", ParamSpec{.min = -24, .max = 24}, 0.75f, 12.0f, 1e-6f},
        NormalCase{"positions above 1 are clamped", ParamSpec{.min = -24, .max = 24}, 3.0f, 24.0f, 0},
        NormalCase{"positions below 0 are clamped", ParamSpec{.min = -24, .max = 24}, -1.0f, -24.0f, 0},
        NormalCase{"then snapped", halfDb, 0.53f, 1.5f, 0}));

// The position a host or controller sees for a value: the inverse of the mapping.
TEST(Param, ValuesReadBackAsTheirPositions) {
    struct Case {
        char const* what;
        ParamSpec spec;
        float value;
        float position;
    };
    // The skewed row is 0.5^2 = 0.25 and the linear one (12 + 24) / 48 = 0.75. An empty range has
    // a width of 0 to divide by, so it needs its own answer.
    Case const cases[] = {
        {"logarithmic geometric mean", frequency, 632.456f, 0.5f},
        {"skew 2 squares", skewed, 0.5f, 0.25f},
        {"linear", ParamSpec{.min = -24, .max = 24}, 12.0f, 0.75f},
        {"an empty range reads 0", ParamSpec{.min = 3, .max = 3, .defaultValue = 3}, 3.0f, 0.0f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        kv::Param p(c.spec);
        p.setValue(c.value);
        kv::test::AudioThreadScope audio("Param::normalizedValue");
        EXPECT_NEAR(p.normalizedValue(), c.position, 1e-5f);
    }
}

// A logarithmic mapping needs the ratio max / min, which does not exist for a minimum of 0. The
// write is dropped and the default of 100 stays.
TEST(Param, LogarithmicRangeFromZeroIgnoresPositions) {
    ParamSpec spec = frequency;
    spec.min = 0.0f;
    spec.defaultValue = 100.0f;
    kv::Param p(spec);
    p.setNormalizedValue(0.5f);
    EXPECT_EQ(p.get(), 100.0f);
}

struct PressCase {
    char const* what;
    std::vector<float> writes;
    int presses;
};

class TriggerPresses : public testing::TestWithParam<PressCase> {};

// A trigger starts at 0, so a first write of 1 already counts as a press. Holding at 1 adds
// nothing until the value has gone back to 0.
TEST_P(TriggerPresses, CountsOnlyRisesThroughOneHalf) {
    kv::TriggerParam p({.id = "record", .name = "Record"});
    {
        kv::test::AudioThreadScope audio("TriggerParam::setValue");
        for (float v : GetParam().writes) p.setValue(v);
    }
    EXPECT_EQ(p.pressCount(), GetParam().presses) << GetParam().what;
}

// In the last row the writes snap to 0, 1, 0, 1, which is two rises.
INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerPresses,
    testing::Values(PressCase{"two rises", {0, 1, 1, 0, 1}, 2},
                    PressCase{"0.4 then 0.6 snaps to a rise", {0.4f, 0.6f}, 1},
                    PressCase{"falling edges count nothing", {1, 0, 0}, 1},
                    PressCase{"fractions snap before the edge is judged", {0, 0.9f, 0.1f, 0.7f}, 2}));

// Writes by position must go through the same edge detection as plain values.
TEST(Param, PressesCountNormalisedRisesAsWell) {
    kv::TriggerParam p({.id = "t", .name = "T"});
    p.setNormalizedValue(1.0f);
    p.setNormalizedValue(0.0f);
    p.setNormalizedValue(1.0f);
    EXPECT_EQ(p.pressCount(), 2);
}

// The specs carry deliberately conflicting fields, to show which ones each kind type replaces and
// which it keeps.
TEST(Param, KindTypesSetTheFieldsTheirKindShares) {
    static constexpr std::string_view modes[] = {"A", "B", "C"};
    kv::ChoiceParam choice({.id = "mode",
                            .name = "Mode",
                            .min = 7,
                            .max = 99,
                            .step = 0.1f,
                            .defaultValue = 1,
                            .choices = modes});
    EXPECT_EQ(choice.kind, kv::ParamKind::choice);
    EXPECT_EQ(choice.min, 0.0f);
    // Three choices give the indices 0 to 2, so the range comes from the choices and not from the
    // 7 and 99 in the spec.
    EXPECT_EQ(choice.max, 2.0f);
    EXPECT_EQ(choice.step, 1.0f);
    // These store 0, 0, 2, 2 and 2: whole indices within the choices, even for input outside the
    // range.
    for (float v : {-3.0f, 0.4f, 1.5f, 2.2f, 9.0f}) {
        float const stored = choice.setValue(v);
        EXPECT_EQ(stored, std::round(stored)) << v;
        EXPECT_GE(stored, 0.0f);
        EXPECT_LE(stored, 2.0f);
    }

    kv::TriggerParam trigger({.id = "t", .name = "T", .min = 3, .max = 9, .defaultValue = 1});
    EXPECT_EQ(trigger.kind, kv::ParamKind::toggle);
    EXPECT_EQ(trigger.min, 0.0f);
    EXPECT_EQ(trigger.max, 1.0f);
    // A default of 1 would leave the trigger resting as pressed, and the next write of 1 would not
    // be a rise.
    EXPECT_EQ(trigger.defaultValue, 0.0f);
    EXPECT_EQ(trigger.get(), 0.0f);
    EXPECT_TRUE(trigger.flags.momentary);

    kv::BoolParam toggle({.id = "b", .name = "B", .max = 5, .defaultValue = 1});
    EXPECT_EQ(toggle.kind, kv::ParamKind::toggle);
    EXPECT_EQ(toggle.max, 1.0f);
    EXPECT_EQ(toggle.step, 1.0f);
    EXPECT_FALSE(toggle.flags.momentary);

    kv::IntParam integer({.id = "i", .name = "I", .min = 1, .max = 8, .step = 0.25f, .defaultValue = 2});
    EXPECT_EQ(integer.kind, kv::ParamKind::integer);
    EXPECT_EQ(integer.step, 1.0f);
    EXPECT_EQ(integer.setValue(3.6f), 4.0f);

    // The kind is overridden, while the step of a continuous parameter stays as the spec gave it.
    kv::FloatParam knob({.kind = kv::ParamKind::choice, .max = 10, .step = 0.5f});
    EXPECT_EQ(knob.kind, kv::ParamKind::continuous);
    EXPECT_EQ(knob.step, 0.5f);
}

}  // namespace

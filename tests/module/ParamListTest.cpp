/*
 * Builds parameter lists in two ways, from a record of parameter fields and by appending pointers
 * one at a time, and checks what the list holds, finds and complains about. The record tests
 * compare addresses, so they show that the list refers to the caller's own fields. The problem
 * tests are a table: each row's specs become parameters, go into an empty list in order, and the
 * list's messages are compared as a whole.
 */
#include "kv/module/ParamList.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kv::ParamSpec;

constexpr std::string_view shapes[] = {"Sine", "Square"};

// One field of every kind, in an order that is not alphabetical.
struct Params {
    kv::FloatParam mixer{{.id = "mixer", .name = "Mixer"}};
    kv::ChoiceParam shape{{.id = "shape", .name = "Shape", .choices = shapes}};
    kv::IntParam voices{{.id = "voices", .name = "Voices", .min = 1, .max = 8, .defaultValue = 1}};
    kv::BoolParam bright{{.id = "bright", .name = "Bright"}};
    kv::TriggerParam tap{{.id = "tap", .name = "Tap"}};
    kv::FloatParam mix{{.id = "mix", .name = "Mix", .defaultValue = 1}};
};

TEST(ParamList, WalksTheRecordInDeclarationOrder) {
    Params params;
    kv::ParamList const list(params);
    std::vector<kv::Param*> const expected{&params.mixer,  &params.shape, &params.voices,
                                           &params.bright, &params.tap,   &params.mix};
    // ASSERT stops the test on a size mismatch, so the loop below cannot index past the end of a
    // shorter list.
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list[i], expected[i]) << i;
    EXPECT_TRUE(list.problems().empty());
}

// A record with no fields is still a valid argument and yields zero entries.
TEST(ParamList, AnEmptyRecordGivesAnEmptyList) {
    struct None {};
    None none;
    EXPECT_TRUE(kv::ParamList(none).empty());
}

TEST(ParamList, FindMatchesTheWholeIdOnly) {
    Params params;
    kv::ParamList const list(params);
    EXPECT_EQ(list.find("mix"), &params.mix);  // "mixer" comes first and must not match
    EXPECT_EQ(list.find("mixer"), &params.mixer);
    // "mi" is a prefix of both "mixer" and "mix", so a prefix match would return one of them
    // instead of null.
    EXPECT_EQ(list.find("mi"), nullptr);
    EXPECT_EQ(list.find(""), nullptr);
}

struct ProblemCase {
    char const* what;
    std::vector<ParamSpec> specs;
    std::vector<std::string> problems;
};

class ParamListProblems : public testing::TestWithParam<ProblemCase> {};

// The whole message vector is compared, so an extra, missing or reordered message fails the row.
TEST_P(ParamListProblems, ReportsEveryMistakeInOrder) {
    auto const& c = GetParam();
    // The list is given raw pointers, so the parameters are owned here. Each has its own heap
    // allocation, which keeps its address fixed when this vector grows.
    std::vector<std::unique_ptr<kv::Param>> owned;
    kv::ParamList list;
    for (auto const& spec : c.specs) {
        owned.push_back(std::make_unique<kv::Param>(spec));
        list.append(owned.back().get());
    }
    EXPECT_EQ(list.problems(), c.problems) << c.what;
}

// Every ordered comparison with NaN is false. A check written as min >= max would therefore let it
// through; only a check that demands min < max and rejects the rest reports it.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
ParamSpec const gain{.id = "gain", .name = "Gain", .min = -24, .max = 24};

// In the empty range row 1 < 1 is false and the default 0 lies below 1, so two messages follow.
// The last row breaks six rules at once: a repeated id, no name, -1 above -2, a logarithmic range
// starting at -1, a default of 3 above both bounds, and no choices. That fixes the order of the
// checks; the missing id has a row of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamListProblems,
    testing::Values(
        ProblemCase{"sound", {gain}, {}},
        ProblemCase{"duplicate reported once, at the second",
                    {gain, ParamSpec{.id = "x", .name = "X"}, gain},
                    {"'gain' is used by more than one parameter"}},
        ProblemCase{"no id", {ParamSpec{.name = "N"}}, {"a parameter has no id"}},
        ProblemCase{"no name", {ParamSpec{.id = "n"}}, {"'n' has no name"}},
        ProblemCase{"empty range and default outside it",
                    {ParamSpec{.id = "r", .name = "R", .min = 1, .max = 1, .defaultValue = 0}},
                    {"'r' has a range whose minimum is not below its maximum",
                     "'r' has a default outside its range"}},
        ProblemCase{
            "logarithmic from zero",
            {ParamSpec{
                .id = "f", .name = "F", .min = 0, .max = 100, .mapping = kv::ParamMapping::logarithmic}},
            {"'f' has a logarithmic range that does not start above zero"}},
        ProblemCase{"choice without options",
                    {ParamSpec{.id = "c", .name = "C", .kind = kv::ParamKind::choice}},
                    {"'c' is a choice with no options"}},
        ProblemCase{"NaN bounds fail the range and default checks",
                    {ParamSpec{.id = "q", .name = "Q", .min = nan}},
                    {"'q' has a range whose minimum is not below its maximum",
                     "'q' has a default outside its range"}},
        ProblemCase{"every check for one parameter, in order",
                    {gain, ParamSpec{.id = "gain",
                                     .kind = kv::ParamKind::choice,
                                     .min = -1,
                                     .max = -2,
                                     .mapping = kv::ParamMapping::logarithmic,
                                     .defaultValue = 3}},
                    {"'gain' is used by more than one parameter", "'gain' has no name",
                     "'gain' has a range whose minimum is not below its maximum",
                     "'gain' has a logarithmic range that does not start above zero",
                     "'gain' has a default outside its range", "'gain' is a choice with no options"}}));

}  // namespace

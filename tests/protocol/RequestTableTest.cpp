// The request table: exact lookups, one refusal for what is not bound, and the check that
// no request is answered by two owners.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/protocol/RequestTable.h"

namespace kv::protocol {
namespace {

using Table = RequestTable<int>;

TEST(RequestTable, FindsOnlyTheExactNameAndKeepsTheFirstBinding) {
    Table table("owner");
    // The first two calls bind three names, two of them sharing the value 2. The last call repeats
    // "preset.list": it neither replaces the value 1 nor adds a fourth binding.
    table.bind("preset.list", 1).bind({"preset.open", "preset.save"}, 2).bind("preset.list", 3);
    ASSERT_NE(table.find("preset.list"), nullptr);
    EXPECT_EQ(*table.find("preset.list"), 1);
    EXPECT_EQ(*table.find("preset.save"), 2);
    for (char const* near : {"Preset.list", "preset.list ", "preset.", ""})
        EXPECT_EQ(table.find(near), nullptr) << near;
    OwnerBindings const bound = table.bound();
    // Bindings keep the order in which they were made, so index 2 is "preset.save". The repeated
    // name is reported in doubled instead.
    ASSERT_EQ(bound.bindings.size(), 3u);
    EXPECT_EQ(bound.bindings[2].name, "preset.save");
    EXPECT_EQ(bound.doubled, std::vector<std::string_view>{"preset.list"});
    EXPECT_EQ(unknownRequest("preset.List"), "unknown request 'preset.List'");
}

// One set of owners and the complete list of faults expected from it, in order. The label also
// becomes part of the test's name.
struct FaultCase {
    char const* label;
    std::vector<OwnerBindings> owners;
    std::vector<std::string> faults;
};

class BindingFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BindingFaults, AreFoundAcrossOwners) {
    EXPECT_EQ(bindingFaults(GetParam().owners), GetParam().faults);
}

Binding answers(std::string_view name) {
    return {name, Role::answers};
}
Binding standsIn(std::string_view name) {
    return {name, Role::standsIn};
}
Binding passesOn(std::string_view name) {
    return {name, Role::passesOn};
}

// A name may have one owner that answers it; a second one is a fault. Passing a name on needs
// somebody who answers it, as "recorder" does in the first case. Standing in is no fault, neither
// beside an answering owner nor alone, even twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindingFaults,
    ::testing::Values(
        FaultCase{"agreeing",
                  {{"app", {answers("audio.get"), passesOn("recorder.get")}, {}},
                   {"recorder", {answers("recorder.get")}, {}},
                   {"engine", {standsIn("audio.get"), standsIn("recorder.get"), answers("preset.list")}, {}}},
                  {}},
        FaultCase{"answered twice",
                  {{"app", {answers("preset.list")}, {}}, {"engine", {answers("preset.list")}, {}}},
                  {"'preset.list' is answered by app and by engine"}},
        FaultCase{"bound twice by one owner",
                  {{"engine", {answers("preset.list")}, {"preset.list"}}},
                  {"'preset.list' is bound twice by engine"}},
        FaultCase{"handed on to nobody",
                  {{"session", {passesOn("match.get")}, {}}, {"engine", {}, {}}},
                  {"session hands 'match.get' on, but nobody answers it"}},
        FaultCase{"only stood in for", {{"engine", {standsIn("audio.get"), standsIn("audio.get")}, {}}}, {}}),
    [](auto const& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "answered
        // twice" becomes "answered_twice". Labels must stay distinct after this change and hold no
        // other punctuation.
        std::string name = info.param.label;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

}  // namespace
}  // namespace kv::protocol

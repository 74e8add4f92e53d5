/*
 * Tests the steps that bring old preset documents up to date, and the clean-up of version marks on
 * single nodes. runSteps takes a document from one version to a target and returns an error text
 * or nothing; wrapBare turns a bare rig or session into a preset document; migrateNode works on
 * one node against the module registry. All three change the given JSON in place, and runSteps and
 * migrateNode also add lines to notes, so the tests compare both.
 */
#include <gtest/gtest.h>

#include "TestRegistry.h"
#include "kv/base/Json.h"
#include "kv/preset/Migrations.h"

namespace {

using kv::json;
namespace preset = kv::preset;
using Notes = std::vector<std::string>;

// Shared by the migrateNode tests, which rely on its module versions: test.one is at 1,
// test.packed at 2 and test.four at 4.
kv::ModuleRegistry const registry = kv::test::presetTestRegistry();

TEST(RunSteps, RunsTheBuiltInFileStepAndNothingPastTheTarget) {
    auto const steps = preset::builtInMigrations().fileSteps;
    json document = {{"nodes", json::array()}};
    Notes notes;
    // From 1 to 1 there is nothing to do, so document and notes stay as they are even though a
    // step from version 0 is at hand.
    EXPECT_EQ(preset::detail::runSteps(document, 1, 1, steps, notes, "file"), std::nullopt);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(document, json({{"nodes", json::array()}}));

    EXPECT_EQ(preset::detail::runSteps(document, 0, 1, steps, notes, "file"), std::nullopt);
    EXPECT_EQ(notes, Notes{"Updated the file from version 0 (bare rigs and sessions became preset files)"});
    EXPECT_EQ(document["format"], 1);
}

TEST(RunSteps, AMissingStepNamesTheVersion) {
    json document = json::object();
    Notes notes;
    // A version without a step ends the run with an error. A negative version gets the same answer
    // and is not taken as 0.
    EXPECT_EQ(preset::detail::runSteps(document, 0, 1, {}, notes, "session"),
              "no way to update a session from version 0");
    EXPECT_EQ(preset::detail::runSteps(document, -3, 1, {}, notes, "session"),
              "no way to update a session from version -3");
    EXPECT_TRUE(notes.empty());
}

TEST(RunSteps, TheLastOfTwoStepsFromOneVersionWins) {
    // Both start at version 0. The single note proves that the first was not run and then
    // overwritten, but left out.
    preset::Step const steps[] = {
        {0, "first", [](json& d) { d["by"] = "first"; }},
        {0, "second", [](json& d) { d["by"] = "second"; }},
    };
    json document = json::object();
    Notes notes;
    EXPECT_EQ(preset::detail::runSteps(document, 0, 1, steps, notes, "file"), std::nullopt);
    EXPECT_EQ(document["by"], "second");
    EXPECT_EQ(notes, Notes{"Updated the file from version 0 (second)"});
}

TEST(WrapBare, RigKeepsOnlyNodesAndConnections) {
    json document = {
        {"nodes", {1}}, {"connections", {2}}, {"name", "Old"}, {"tags", "x"}, {"scenes", json::array()}};
    preset::detail::wrapBare(document);
    // Name and tags move into meta as they are, even though tags is a string here and not a list;
    // the missing description becomes empty. The scenes are dropped.
    EXPECT_EQ(document, json({{"format", 1},
                              {"kind", "rig"},
                              {"meta", {{"name", "Old"}, {"description", ""}, {"tags", "x"}}},
                              {"rig", {{"nodes", {1}}, {"connections", {2}}}}}));
}

TEST(WrapBare, SessionIsKeptWhole) {
    json const bare = {{"tracks", json::array()}, {"version", 1}, {"name", "Gig"}};
    json document = bare;
    preset::detail::wrapBare(document);
    EXPECT_EQ(document["kind"], "session");
    EXPECT_EQ(document["meta"], json({{"name", "Gig"}, {"description", ""}}));
    // The whole bare document goes under session, name and version included, so the name is now in
    // both places.
    EXPECT_EQ(document["session"], bare);
}

TEST(MigrateNode, NewerNodesGetANoteAndKeepTheirSettings) {
    struct Case {
        json node;
        json expected;
        Notes notes;
    } const cases[] = {
        {{{"module", "test.one"}, {"moduleVersion", 3}, {"params", {{"g", 1}}}},
         {{"module", "test.one"}, {"params", {{"g", 1}}}},
         {"The preset was made with version 3 of test.one; version 1 is installed, so settings it does not "
          "know "
          "are left out"}},
        {{{"module", "test.packed"}, {"moduleVersion", 5}, {"pack", "tones"}},
         {{"module", "test.packed"}},
         {"The preset was made with version 5 of test.packed (pack 'tones'); version 2 is installed, so "
          "settings "
          "it does not know are left out"}},
        {{{"module", "test.one"}, {"moduleVersion", -2}}, {{"module", "test.one"}}, {}},
        {{{"module", "test.one"}, {"moduleVersion", 2.0}}, {{"module", "test.one"}}, {}},
        {{{"module", "gone"}, {"moduleVersion", 3}, {"pack", "p"}},
         {{"module", "gone"}, {"moduleVersion", 3}, {"pack", "p"}},
         {}},
        {{{"module", 7}, {"pack", "p"}}, {{"module", 7}, {"pack", "p"}}, {}},
        {json::array(), json::array(), {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.node.dump());
        json node = c.node;
        Notes notes;
        // No steps are passed, so notes come from comparing versions alone. A note needs a whole
        // number above the installed version: -2 and 2.0 give none, yet their moduleVersion is
        // still removed. A node with an unknown module, a module that is not a string, or a node
        // that is no object stays untouched.
        preset::migrateNode(node, registry, {}, notes);
        EXPECT_EQ(node, c.expected);
        EXPECT_EQ(notes, c.notes);
    }
}

TEST(MigrateNode, OlderNodesRunEveryStepInVersionOrder) {
    preset::ModuleStep const steps[] = {
        {"test.four", 3, "renamed drive", [](json& n) { n["params"]["order"].push_back(3); }},
        {"test.other", 1, "not ours", [](json& n) { n["params"]["order"].push_back(-1); }},
        {"test.four", 1, "split tone", [](json& n) { n["params"]["order"].push_back(1); }},
    };
    // No moduleVersion means version 1. From there to the installed 4 the steps run by version,
    // not by place in the list: 1 first, then 3. Version 2 has no step, which is no error here,
    // unlike in runSteps. The step for test.other would leave a -1 in the list.
    json node = {{"module", "test.four"}, {"params", {{"order", json::array()}}}};
    Notes notes;
    preset::migrateNode(node, registry, steps, notes);
    EXPECT_EQ(node["params"]["order"], json({1, 3}));
    EXPECT_EQ(notes, (Notes{"Updated test.four from version 1 (split tone)",
                            "Updated test.four from version 3 (renamed drive)"}));
}

}  // namespace

/*
 * Checks what happens when a preset is settled on an installed module: values are clamped and
 * rounded to the module's parameters, settings and files it lacks are dropped, and notes tell the
 * user what changed. Most tests go through settleOn, which builds a preset and settles it against
 * the test registry with the built-in migrations. The result holds either the settled params,
 * assets and notes, or an error text. The last tests cover a module that is missing, one that
 * cannot be made and one without a display name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestModules.h"
#include "kv/base/Json.h"
#include "kv/modulepreset/Settle.h"

namespace {

using kv::json;
namespace modulepreset = kv::modulepreset;

// Shares one way of building and settling a preset, so that a test states only the params, files
// and version it is about.
class ModulePresetSettle : public testing::Test {
protected:
    kv::ModuleRegistry const registry = kv::test::modulePresetTestRegistry();

    // The default version 1 is older than the 3 of test.tone, and the cases below still expect no
    // note about it. A version note is expected only where a test passes a version above the
    // installed one.
    modulepreset::SettleResult settleOn(std::string module, json params, json assets = json::object(),
                                        std::uint32_t version = 1) const {
        modulepreset::ModulePreset const preset{.name = "P",
                                                .module = std::move(module),
                                                .moduleVersion = version,
                                                .params = std::move(params),
                                                .assets = std::move(assets)};
        return modulepreset::settle(preset, registry, kv::preset::builtInMigrations());
    }
};

// A value is clamped first and rounded second, and only one of the two is reported. For example
// 9.6 voices is clamped to 8, already whole, and gets the range note alone. Halves go away from
// zero: 2.5 gives 3, where rounding to even would give 2.
TEST_F(ModulePresetSettle, ClampsAndRoundsEachValueWithOneNoteAtMost) {
    struct Case {
        char const* what;
        json params;
        json settled;  // as dumped: integers stay integers
        std::vector<std::string> notes;
    } const cases[] = {
        {"12 on 0..10", {{"gain", 12}}, {{"gain", 10}}, {"'Gain' was 12, outside 0 to 10: set to 10"}},
        {"exactly 10", {{"gain", 10.0}}, {{"gain", 10}}, {}},
        {"exactly 0", {{"gain", 0}}, {{"gain", 0}}, {}},
        {"a fraction on a continuous one", {{"gain", 2.25}}, {{"gain", 2.25}}, {}},
        {"2.5 on an integer",
         {{"voices", 2.5}},
         {{"voices", 3}},
         {"'Voices' was 2.5, not a whole number: set to 3"}},
        {"-2.5 rounds away from zero",
         {{"pitch", -2.5}},
         {{"pitch", -3}},
         {"'Pitch' was -2.5, not a whole number: set to -3"}},
        {"9.6 is clamped before it is rounded",
         {{"voices", 9.6}},
         {{"voices", 8}},
         {"'Voices' was 9.6, outside 1 to 8: set to 8"}},
        {"a toggle at true", {{"bright", true}}, {{"bright", 1}}, {}},
        {"a toggle at 0.5",
         {{"bright", 0.5}},
         {{"bright", 1}},
         {"'Bright' was 0.5, not a whole number: set to 1"}},
        {"a choice at -0.4",
         {{"shape", -0.4}},
         {{"shape", 0}},
         {"'Shape' was -0.4, outside 0 to 3: set to 0"}},
        {"a single-precision bound of 0.1",
         {{"fine", 0.05}},
         {{"fine", 0.1}},
         {"'Fine' was 0.05, outside 0.1 to 1: set to 0.1"}},
        {"exactly 0.1 is inside a bound of 0.1", {{"fine", 0.1}}, {{"fine", 0.1}}, {}},
        {"1e15 stays a double", {{"span", 1e15}}, {{"span", 1e15}}, {}},
        {"a whole double becomes an integer", {{"span", -3.0}}, {{"span", -3}}, {}},
        {"mix settles on a module with a mix control",
         {{"mix", 1.5}},
         {{"mix", 1}},
         {"'Mix' was 1.5, outside 0 to 1: set to 1"}},
        {"a momentary one is dropped silently", {{"tap", 1}}, json::object(), {}},
        {"a text value is dropped silently", {{"gain", "loud"}}, json::object(), {}},
        {"null and lists are dropped silently",
         {{"gain", nullptr}, {"voices", json::array()}},
         json::object(),
         {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        modulepreset::SettleResult const result = settleOn("test.tone", c.params);
        // Stops the test here on a refusal, since the lines below read through the optional.
        ASSERT_TRUE(result.settled.has_value()) << result.error;
        EXPECT_EQ(result.error, "");
        // Compares text so that a result stored as 10.0 fails where 10 is expected; JSON equality
        // would accept both.
        EXPECT_EQ(result.settled->params.dump(), c.settled.dump());
        EXPECT_EQ(result.settled->notes, c.notes);
    }
}

TEST_F(ModulePresetSettle, StoresWholeValuesAsIntegersAndOthersAsDoubles) {
    // 1e15 is whole but lies at the limit from which values stay doubles, so it must not be stored
    // as an integer like 3.0 is.
    modulepreset::SettleResult const result =
        settleOn("test.tone", {{"gain", 3.0}, {"span", 1e15}, {"fine", 0.5}});
    ASSERT_TRUE(result.settled.has_value());
    json const& params = result.settled->params;
    EXPECT_TRUE(params["gain"].is_number_integer());
    EXPECT_TRUE(params["span"].is_number_float());
    EXPECT_TRUE(params["fine"].is_number_float());
}

TEST_F(ModulePresetSettle, ListsWhatTheModuleLacksInOneNote) {
    // 'tap' is missing from the note because the module does have it, even though its value is
    // dropped. 'bypass' is listed with the unknown ones. The names come sorted, whatever order
    // they were given in.
    modulepreset::SettleResult const tone =
        settleOn("test.tone", {{"zeta", 1}, {"bypass", 1}, {"alpha", 2}, {"tap", 1}, {"mix", 0.5}});
    ASSERT_TRUE(tone.settled.has_value());
    EXPECT_EQ(tone.settled->params, (json{{"mix", 0.5}}));
    EXPECT_EQ(tone.settled->notes,
              std::vector<std::string>{"Left out what Tone does not have: 'alpha', 'bypass', 'zeta'"});

    // 'mix' was accepted for test.tone above, but test.plain has no mix control, so here it is a
    // foreign setting.
    modulepreset::SettleResult const plain = settleOn("test.plain", {{"mix", 0.5}, {"gain", 3}});
    ASSERT_TRUE(plain.settled.has_value());
    EXPECT_EQ(plain.settled->params, (json{{"gain", 3}}));
    EXPECT_EQ(plain.settled->notes, std::vector<std::string>{"Left out what Plain does not have: 'mix'"});
}

TEST_F(ModulePresetSettle, KeepsOnlyTheModulesSlots) {
    // 'cab' holds a usable path and earns a note; 'num' holds a number and is dropped without one.
    modulepreset::SettleResult const result =
        settleOn("test.tone", json::object(), {{"ir", "irs/a.wav"}, {"cab", "cabs/b.json"}, {"num", 5}});
    ASSERT_TRUE(result.settled.has_value());
    EXPECT_EQ(result.settled->assets, (json{{"ir", "irs/a.wav"}}));
    EXPECT_EQ(result.settled->notes,
              std::vector<std::string>{"Left out the file for slot 'cab', which Tone does not have"});
}

TEST_F(ModulePresetSettle, WritesTheNotesInTheOrderOfTheChanges) {
    // One preset that sets off the several kinds of note at once. Its params and slots are written
    // out of order, so that the expected list shows the order settle produces and not the order of
    // input.
    modulepreset::SettleResult const result =
        settleOn("test.tone", {{"voices", 2.5}, {"aa", 1}, {"gain", 12}, {"zz", 0}},
                 {{"zz", "z.wav"}, {"cab", "cabs/b.json"}, {"ir", "irs/a.wav"}}, 5);
    ASSERT_TRUE(result.settled.has_value());
    // The version comes first, then changed values, then a single note for the unknown settings,
    // then one note for each unknown slot.
    std::vector<std::string> const expected{
        "The preset was made with version 5 of test.tone; version 3 is installed, so settings it does not "
        "know are left out",
        "'Gain' was 12, outside 0 to 10: set to 10",
        "'Voices' was 2.5, not a whole number: set to 3",
        "Left out what Tone does not have: 'aa', 'zz'",
        "Left out the file for slot 'cab', which Tone does not have",
        "Left out the file for slot 'zz', which Tone does not have",
    };
    EXPECT_EQ(result.settled->notes, expected);

    // Only the two given params come back. Settling does not fill in defaults, unlike capture,
    // which stores the module's other values as well.
    modulepreset::SettleResult const clean =
        settleOn("test.tone", {{"gain", 4}, {"voices", 2}}, json::object(), 3);
    ASSERT_TRUE(clean.settled.has_value());
    EXPECT_EQ(clean.settled->notes, std::vector<std::string>{})
        << "matching versions and valid values: no notes";
    EXPECT_EQ(clean.settled->params, (json{{"gain", 4}, {"voices", 2}})) << "no parameter is added";
}

TEST_F(ModulePresetSettle, RefusesAModuleThatIsNotHereOrCannotBeMade) {
    modulepreset::SettleResult const missing = settleOn("core.amp.neural", {{"gain", 1}});
    EXPECT_FALSE(missing.settled.has_value());
    EXPECT_EQ(missing.error, "there is no module 'core.amp.neural' here");

    // The registry makes one instance to check a module; later ones fail.
    kv::ModuleRegistry flaky;
    // The counter is shared through a pointer so that copies of the function below count together,
    // and so that a lambda that is not mutable can still change it.
    auto made = std::make_shared<int>(0);
    kv::ModuleInfo const info{.id = "test.flaky", .name = "Flaky", .category = "utility"};
    // The first call sees 0 and makes the instance that add needs; the next sees 1 and gives null.
    // An empty list from add means the module was accepted, so the failure tested below comes from
    // settle.
    ASSERT_EQ(flaky.add(kv::ModuleFactory(
                  info,
                  [info, made]() -> std::unique_ptr<kv::ModuleInstance> {
                      if ((*made)++ > 0) return nullptr;
                      return std::make_unique<kv::test::ParamsModule<kv::test::GainOnlyParams>>(info);
                  })),
              std::vector<std::string>{});
    modulepreset::ModulePreset const preset{.name = "F", .module = "test.flaky", .params = {{"gain", 1}}};
    modulepreset::SettleResult const unmade =
        modulepreset::settle(preset, flaky, kv::preset::builtInMigrations());
    EXPECT_FALSE(unmade.settled.has_value());
    EXPECT_EQ(unmade.error, "the module 'test.flaky' could not be made");
}

TEST_F(ModulePresetSettle, NamesAModuleWithoutADisplayNameByItsId) {
    // The registry refuses nameless modules, so the description is handed over directly.
    kv::ModuleInfo const nameless{.id = "test.nameless", .category = "utility", .mixControl = true};
    modulepreset::ModulePreset const preset{
        .name = "N", .module = "test.nameless", .params = {{"drive", 1}}, .assets = {{"ir", "irs/a.wav"}}};
    // Takes the factory as an argument, so the module need not be in the registry that is passed
    // along.
    modulepreset::SettleResult const result =
        modulepreset::detail::settleOnto(preset, kv::test::paramsFactory<kv::test::GainOnlyParams>(nameless),
                                         registry, kv::preset::builtInMigrations());
    ASSERT_TRUE(result.settled.has_value());
    std::vector<std::string> const expected{
        "Left out what test.nameless does not have: 'drive'",
        "Left out the file for slot 'ir', which test.nameless does not have"};
    EXPECT_EQ(result.settled->notes, expected);
}

}  // namespace

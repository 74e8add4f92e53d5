/*
 * Checks how a module preset is read from JSON, written back and captured from a graph node. The
 * small helpers build input from one valid file and change a key at a time, so that a case is
 * refused or accepted for a known reason. The read tests compare exact error texts and the largest
 * accepted sizes, the JSON tests send presets through toJson and read again, and the capture tests
 * run against the registry from TestModules.h. Several checks compare dumped text instead of JSON
 * values, because JSON equality does not tell 1 from 1.0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "TestModules.h"
#include "kv/base/Json.h"
#include "kv/modulepreset/ModulePreset.h"

namespace {

using kv::json;
namespace modulepreset = kv::modulepreset;

// The four keys read insists on. 'moduleVersion', 'description' and 'assets' are optional, so they
// are absent here and the tests can check what stands in for them.
json validFile() {
    return {{"format", 1}, {"name", "Edge"}, {"module", "core.amp.neural"}, {"params", {{"gain", 0.5}}}};
}

// Adds the key or replaces its value in a fresh valid file, so cases never affect each other. A
// braced value made of pairs that begin with text, such as {{"gain", 1}}, arrives as a JSON object
// and not as a list.
json with(std::string const& key, json value) {
    json file = validFile();
    file[key] = std::move(value);
    return file;
}

// Removes one key from a fresh valid file, to show that read does not fill in a required key by
// itself.
json without(std::string const& key) {
    json file = validFile();
    file.erase(key);
    return file;
}

// The running number keeps the keys distinct, so the object really holds `count` entries: 257
// gives k0 to k256. Repeated keys would overwrite each other and the limit under test would not be
// reached.
json manyEntries(std::size_t count, json const& value) {
    json object = json::object();
    for (std::size_t i = 0; i < count; ++i) object["k" + std::to_string(i)] = value;
    return object;
}

// Besides the texts, this fixes the order of the checks: a newer format is reported before an
// unknown key, and an unknown key before a bad name. Adding a check to read at another place can
// change which text a file with several faults gets.
TEST(ModulePresetRead, RefusesWithTheTextOfTheFirstFailingCheck) {
    std::string const formatText = "a module preset needs a 'format' (a whole number from 1)";
    std::string const nameText = "'name' is text of 1 to 120 bytes";
    std::string const moduleText = "'module' names a module (lowercase letters, digits, dots and dashes)";
    std::string const versionText = "'moduleVersion' is a whole number from 1";
    std::string const descriptionText = "'description' is text of at most 2000 bytes";
    std::string const paramsText =
        "'params' holds at most 256 settings by parameter id, each a number (or true or false)";
    std::string const assetsText = "'assets' names at most 16 files inside the asset folders, by slot";

    // Three faults in one file: an empty name and two unknown keys. 'b' is added first, yet the
    // expected text names 'a', because a JSON object is walked in key order and not in the order
    // of insertion.
    json unknownAndBadName = with("name", "");
    unknownAndBadName["b"] = 1;
    unknownAndBadName["a"] = 1;
    // A file from a newer format may well carry keys this reader does not know, so the version
    // message has to win over "unknown setting 'zz'".
    json unknownAndNewer = with("format", 2);
    unknownAndNewer["zz"] = 1;

    // Whole numbers are judged by their JSON type too: 1.0 is no 'format' and 2.0 is no
    // 'moduleVersion'. The largest uint64 value does not fit a signed 64-bit integer, so its case
    // fails if the format is narrowed to one before it is compared or printed.
    struct Case {
        char const* what;
        json file;
        std::string expected;
    } const cases[] = {
        {"not an object", json::array(), "a module preset is a JSON object"},
        {"no format", without("format"), formatText},
        {"format 1.0", with("format", 1.0), formatText},
        {"format 0", with("format", 0), formatText},
        {"format -1", with("format", -1), formatText},
        {"format as text", with("format", "1"), formatText},
        {"format 2", with("format", 2),
         "this module preset was written by a newer version of Korvel (format 2)"},
        {"format past int64", with("format", std::numeric_limits<std::uint64_t>::max()),
         "this module preset was written by a newer version of Korvel (format 18446744073709551615)"},
        {"newer format before an unknown key", unknownAndNewer,
         "this module preset was written by a newer version of Korvel (format 2)"},
        {"unknown keys b and a before a bad name", unknownAndBadName, "unknown setting 'a'"},
        {"no name", without("name"), nameText},
        {"empty name", with("name", ""), nameText},
        {"name of 121 bytes", with("name", std::string(121, 'n')), nameText},
        {"name not text", with("name", 7), nameText},
        {"no module", without("module"), moduleText},
        {"module not an id", with("module", "Core.amp"), moduleText},
        {"module not text", with("module", json::array()), moduleText},
        {"moduleVersion 1000001", with("moduleVersion", 1000001), versionText},
        {"moduleVersion 0", with("moduleVersion", 0), versionText},
        {"moduleVersion -1", with("moduleVersion", -1), versionText},
        {"moduleVersion 2.0", with("moduleVersion", 2.0), versionText},
        {"description of 2001 bytes", with("description", std::string(2001, 'd')), descriptionText},
        {"description not text", with("description", nullptr), descriptionText},
        {"no params", without("params"), paramsText},
        {"params a list", with("params", json::array()), paramsText},
        {"257 params", with("params", manyEntries(257, 1)), paramsText},
        {"a param with an empty id", with("params", {{"", 1}}), paramsText},
        {"a param id of 65 bytes", with("params", {{std::string(65, 'p'), 1}}), paramsText},
        {"a param given as text", with("params", {{"gain", "5"}}), paramsText},
        {"a param given as null", with("params", {{"gain", nullptr}}), paramsText},
        {"an infinite param", with("params", {{"gain", std::numeric_limits<double>::infinity()}}),
         paramsText},
        {"a NaN param", with("params", {{"gain", std::nan("")}}), paramsText},
        {"assets a list", with("assets", json::array()), assetsText},
        {"an asset path beginning with /", with("assets", {{"ir", "/x"}}), assetsText},
        {"an asset path with ..", with("assets", {{"ir", "irs/../x.wav"}}), assetsText},
        {"an asset path with a colon", with("assets", {{"ir", "c:x.wav"}}), assetsText},
        {"an empty asset path", with("assets", {{"ir", ""}}), assetsText},
        {"an unsafe path inside a pack", with("assets", {{"ir", "@tones/../x.wav"}}), assetsText},
        {"an asset path as a number", with("assets", {{"ir", 1}}), assetsText},
        {"an asset slot id of 65 bytes", with("assets", {{std::string(65, 's'), "x.wav"}}), assetsText},
        {"17 assets", with("assets", manyEntries(17, "irs/a.wav")), assetsText},
    };
    // A refused file must give both halves of the result: no preset, and the exact text. Checking
    // the text alone would miss a preset that is returned along with an error.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        modulepreset::ReadResult const result = modulepreset::read(c.file);
        EXPECT_FALSE(result.preset.has_value());
        EXPECT_EQ(result.error, c.expected);
    }
}

// The counterpart of the refusals above: 120 bytes of name pass where 121 fail, 256 params where
// 257 fail, 16 assets where 17 fail. Together the two tests catch a limit that moves by one in
// either direction.
TEST(ModulePresetRead, AcceptsEveryLimitItself) {
    struct Case {
        char const* what;
        json file;
    } const cases[] = {
        {"the smallest file", validFile()},
        {"empty params", with("params", json::object())},
        {"a name of 120 bytes", with("name", std::string(120, 'n'))},
        {"a description of 2000 bytes", with("description", std::string(2000, 'd'))},
        {"an empty description", with("description", "")},
        {"moduleVersion 1000000", with("moduleVersion", 1000000)},
        {"256 params with ids of 64 bytes", with("params", manyEntries(256, -2.5))},
        {"a param id of 64 bytes", with("params", {{std::string(64, 'p'), 1}})},
        {"16 assets", with("assets", manyEntries(16, "irs/a.wav"))},
        {"a pack-qualified asset path", with("assets", {{"ir", "@tones/irs/a.wav"}})},
        {"an at-sign without a pack path", with("assets", {{"ir", "@a.wav"}})},
        {"empty assets", with("assets", json::object())},
    };
    // The error has to stay empty on success, so a caller may show it without first looking at the
    // preset.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        modulepreset::ReadResult const result = modulepreset::read(c.file);
        EXPECT_TRUE(result.preset.has_value());
        EXPECT_EQ(result.error, "");
    }
}

TEST(ModulePresetRead, GivesTheSettingsWithTrueAndFalseAsWholeNumbers) {
    // The keys are given out of order and with four sorts of value. true and false must come out
    // as 1 and 0, while 0.5 and 1e300 must pass unchanged, which shows that read does not clamp to
    // a module's range.
    json file = with("params", {{"gain", true}, {"drive", false}, {"level", 0.5}, {"big", 1e300}});
    file["assets"] = {{"ir", "@tones/irs/a.wav"}};
    file["description"] = "Bright";
    modulepreset::ReadResult const result = modulepreset::read(file);
    ASSERT_TRUE(result.preset.has_value()) << result.error;
    modulepreset::ModulePreset const& preset = *result.preset;
    EXPECT_EQ(preset.name, "Edge");
    EXPECT_EQ(preset.module, "core.amp.neural");
    EXPECT_EQ(preset.moduleVersion, 1u) << "a missing moduleVersion reads as 1";
    // The dump would show 1.0 or true where a plain comparison with 1 could hide the difference,
    // so it fixes both the values and their stored types.
    EXPECT_EQ(preset.params.dump(), R"({"big":1e+300,"drive":0,"gain":1,"level":0.5})");
    EXPECT_TRUE(preset.params["gain"].is_number_integer());
    EXPECT_TRUE(preset.params["drive"].is_number_integer());
    EXPECT_EQ(preset.assets, (json{{"ir", "@tones/irs/a.wav"}}));
    EXPECT_EQ(preset.description, "Bright");

    // Missing assets read as an empty object and not as null, so code that walks the assets needs
    // no special case.
    modulepreset::ReadResult const bare = modulepreset::read(validFile());
    ASSERT_TRUE(bare.preset.has_value());
    EXPECT_EQ(bare.preset->assets, json::object());
    EXPECT_EQ(bare.preset->description, "");
    EXPECT_EQ(modulepreset::read(with("moduleVersion", 1000000)).preset->moduleVersion, 1000000u);
}

// Comparing the optional result with a preset also fails when read refuses the file, since an
// empty optional equals no preset.
TEST(ModulePresetJson, WritesOnlyWhatThePresetHoldsAndReadsBackEqual) {
    modulepreset::ModulePreset plain{.name = "Edge", .module = "core.amp.neural", .params = {{"gain", 3}}};
    json const plainFile = modulepreset::toJson(plain);
    // The version is written even though the preset never set it, while the empty assets and
    // description are left out. Keys appear in alphabetical order, as the JSON object keeps them.
    EXPECT_EQ(plainFile.dump(), R"({"format":1,"module":"core.amp.neural","moduleVersion":1,"name":"Edge",)"
                                R"("params":{"gain":3}})");
    EXPECT_EQ(modulepreset::read(plainFile).preset, plain);

    modulepreset::ModulePreset full{.name = "Lead",
                                    .module = "my_pack.fx-1",
                                    .moduleVersion = 7,
                                    .params = {{"mix", 0.25}, {"on", 1}},
                                    .assets = {{"ir", "irs/a.wav"}},
                                    .description = "Warm"};
    json const fullFile = modulepreset::toJson(full);
    EXPECT_EQ(fullFile.dump(), R"({"assets":{"ir":"irs/a.wav"},"description":"Warm","format":1,)"
                               R"("module":"my_pack.fx-1","moduleVersion":7,"name":"Lead",)"
                               R"("params":{"mix":0.25,"on":1}})");
    // Looks at the type, because a signed 7 would dump to the same text.
    EXPECT_TRUE(fullFile["moduleVersion"].is_number_unsigned());
    EXPECT_EQ(modulepreset::read(fullFile).preset, full);

    // A list is not a valid 'params' for read, so toJson replaces it with an empty object and the
    // written file can still be read.
    modulepreset::ModulePreset odd = plain;
    odd.params = json::array();
    EXPECT_EQ(modulepreset::toJson(odd)["params"], json::object()) << "params that are no object write as {}";
}

// Equality between presets has to survive a change of number type: 3 and 3.0 are the same setting,
// 3.5 is not.
TEST(ModulePresetJson, ComparesNumbersByValue) {
    modulepreset::ModulePreset a{.name = "A", .module = "m", .params = {{"gain", 3}}};
    modulepreset::ModulePreset b = a;
    b.params["gain"] = 3.0;
    EXPECT_EQ(a, b);
    b.params["gain"] = 3.5;
    EXPECT_NE(a, b);
    // Starting again from `a` restores the gain, so only the version can make the two differ.
    b = a;
    b.moduleVersion = 2;
    EXPECT_NE(a, b);
}

// A new fixture object, and with it a new registry, is made for each test.
class ModulePresetCapture : public testing::Test {
protected:
    kv::ModuleRegistry const registry = kv::test::modulePresetTestRegistry();
};

TEST_F(ModulePresetCapture, KeepsTheModulesParametersButNeverBypass) {
    // modulePresetTestRegistry drops what add returns, so a module that failed to register would
    // only show here.
    ASSERT_EQ(registry.factories().size(), 3u) << "every test module was registered";
    // Each param takes another path: 'bypass' is left out, 3.0 becomes the integer 3, and 'drive'
    // goes because test.level has no such parameter. 'mix' is absent from the node and comes out
    // at its default, 1.
    json const node = {{"id", "n1"},
                       {"module", "test.level"},
                       {"moduleVersion", 9},
                       {"params", {{"bypass", 1}, {"gain", 3.0}, {"drive", 4}}}};
    std::optional<modulepreset::ModulePreset> const preset =
        modulepreset::capture(node, registry, "Loud", "Up");
    ASSERT_TRUE(preset.has_value());
    EXPECT_EQ(preset->name, "Loud");
    EXPECT_EQ(preset->description, "Up");
    EXPECT_EQ(preset->module, "test.level");
    EXPECT_EQ(preset->moduleVersion, 1u) << "the installed version, not the node's";
    EXPECT_EQ(preset->params.dump(), R"({"gain":3,"mix":1})");
    EXPECT_TRUE(preset->params["gain"].is_number_integer());
    EXPECT_EQ(preset->assets, json::object());
}

TEST_F(ModulePresetCapture, TakesDefaultsTogglesAndTheModulesSlots) {
    json const node = {{"module", "test.tone"},
                       {"params", {{"bright", true}, {"gain", 2.25}, {"tap", 1}, {"span", 1e15}}},
                       {"assets", {{"ir", "irs/a.wav"}, {"cab", "cabs/b.json"}, {"x", 3}}}};
    std::optional<modulepreset::ModulePreset> const preset = modulepreset::capture(node, registry, "T", "");
    ASSERT_TRUE(preset.has_value());
    EXPECT_EQ(preset->moduleVersion, 3u);
    // No "tap" (momentary); fine's single-precision default 0.1 is exactly the double 0.1.
    EXPECT_EQ(preset->params.dump(),
              R"({"bright":1,"fine":0.1,"gain":2.25,"mix":1,"pitch":0,"shape":0,"span":1e+15,"voices":1})");
    // Simply widening 0.1f to double gives about 0.1000000015, which would fail here, so the value
    // must be converted by way of its short decimal form or to the same effect.
    EXPECT_EQ(preset->params["fine"].get<double>(), 0.1);
    EXPECT_TRUE(preset->params["span"].is_number_float()) << "1e15 and above stay doubles";
    // 'cab' is a proper path, but test.tone has no such slot; 'x' is neither a slot nor a path.
    EXPECT_EQ(preset->assets, (json{{"ir", "irs/a.wav"}}));

    json const emptyPath = {{"module", "test.tone"}, {"params", "loud"}, {"assets", {{"ir", ""}}}};
    std::optional<modulepreset::ModulePreset> const defaults =
        modulepreset::capture(emptyPath, registry, "D", "");
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->params["gain"], 5) << "params that are no object give every default";
    EXPECT_EQ(defaults->assets, json::object()) << "an empty path is no file";
}

TEST_F(ModulePresetCapture, GivesNothingWithoutAModule) {
    // In turn: not an object, no module key, a module that is not text, and an id the registry
    // does not hold. None of them may throw or give a half-filled preset.
    json const nodes[] = {json::array(), json::object(), json{{"module", 3}},
                          json{{"module", "test.missing"}}};
    for (json const& node : nodes) {
        SCOPED_TRACE(node.dump());
        EXPECT_FALSE(modulepreset::capture(node, registry, "N", "").has_value());
    }
}

}  // namespace

/*
 * Checks the JSON form of a setlist in both directions, and the equality of steps that those
 * checks rely on. read takes a parsed document and returns either a setlist or the text of the
 * first check that failed, and toJson writes one out. The helpers build small valid documents and
 * change one thing in them, so a refusal can be put down to that change. Cases with two faults fix
 * the order in which the checks run.
 */
#include <gtest/gtest.h>

#include "kv/base/Json.h"
#include "kv/setlist/Setlist.h"

namespace {

using kv::json;
namespace setlist = kv::setlist;

json stepWith(json extra) {
    json step = {{"preset", "presets/Clean.kvpreset"}};
    // update overwrites keys that exist and adds the others, so an extra 'preset' replaces the
    // valid one. It can't take a key away; tests that need a missing key build or erase it
    // themselves.
    step.update(extra);
    return step;
}

/// A valid document whose third step takes `third`'s keys over its own.
json thirdStepWith(json third) {
    // Two valid steps go ahead of the changed one, so a message has to count its way to 'step 3'
    // and can't simply say 1.
    json const plain = stepWith(json::object());
    return {{"format", 1}, {"steps", {plain, plain, stepWith(std::move(third))}}};
}

json withSteps(std::size_t count) {
    // array_t(count, value) makes `count` copies of one step. Nothing requires the steps of a
    // setlist to differ.
    return {{"format", 1}, {"steps", json::array_t(count, stepWith(json::object()))}};
}

json documentWith(json extra) {
    // An empty step list is valid, so a refusal can only come from `extra`.
    json document = {{"format", 1}, {"steps", json::array()}};
    document.update(extra);
    return document;
}

/// A document of one step: its preset, and `key` set to null.
json nullInStep(char const* key) {
    json step = stepWith(json::object());
    // The key is present and null, which is refused, whereas leaving out an optional key such as
    // 'tempo' is fine.
    step[key] = nullptr;
    return {{"format", 1}, {"steps", json::array({step})}};
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Shared by the cases whose first step has a bad preset. The check gives one text for a missing,
// null or misplaced preset alike.
constexpr char const* presetText = "step 1: 'preset' names a preset in the library (presets/\u2026.kvpreset)";

TEST(SetlistRead, RefusesWithTheTextOfTheFirstFailingCheck) {
    // 'format' and 'steps' are part of the base document, so they have to be erased to be missing.
    json noFormat = documentWith(json::object());
    noFormat.erase("format");
    json noSteps = documentWith(json::object());
    noSteps.erase("steps");
    // Index 1 is step 2 and index 2 is step 3, both bad in different ways. The answer has to name
    // step 2, so reading goes step by step and stops at the first fault.
    json badStepsAfterGood = withSteps(3);
    badStepsAfterGood["steps"][1]["preset"] = "Clean.kvpreset";
    badStepsAfterGood["steps"][2]["scene"] = 8;

    // Listed in the order of the checks: the document's kind, the format, unknown keys, name,
    // programChange, steps, and then each step in the same manner. A newer format wins over an
    // unknown key, because a newer version may well have added that key.
    struct Case {
        char const* what;
        json document;
        // Compared in full, so changing a message means changing it here too. The limits in the
        // texts are the ones tested: a name of 60 two-byte characters and an 'a' has 121 bytes,
        // and 'presets/.kvpreset' has 17, one short of a name.
        std::string expected;
    } const cases[] = {
        {"a list", json::array(), "a setlist is a JSON object"},
        {"a text", "setlist", "a setlist is a JSON object"},
        {"format 1.0", documentWith({{"format", 1.0}}), "a setlist needs a 'format' (a whole number from 1)"},
        {"format 0", documentWith({{"format", 0}}), "a setlist needs a 'format' (a whole number from 1)"},
        {"format 0 as a file gives it", json::parse(R"({"format": 0, "steps": []})"),
         "a setlist needs a 'format' (a whole number from 1)"},
        {"format -1", documentWith({{"format", -1}}), "a setlist needs a 'format' (a whole number from 1)"},
        {"format missing", noFormat, "a setlist needs a 'format' (a whole number from 1)"},
        {"format null", documentWith({{"format", nullptr}}),
         "a setlist needs a 'format' (a whole number from 1)"},
        {"format text", documentWith({{"format", "1"}}),
         "a setlist needs a 'format' (a whole number from 1)"},
        {"format 2 before an unknown key", documentWith({{"format", 2}, {"zeta", 1}}),
         "this setlist was written by a newer version of Korvel (format 2)"},
        {"largest format", documentWith({{"format", 18446744073709551615u}}),
         "this setlist was written by a newer version of Korvel (format 18446744073709551615)"},
        {"zeta and alpha", documentWith({{"zeta", 1}, {"alpha", 1}}), "unknown setting 'alpha'"},
        {"a known key in another case", documentWith({{"Name", "Gig"}}), "unknown setting 'Name'"},
        {"unknown key before a bad name", documentWith({{"zeta", 1}, {"name", 5}}), "unknown setting 'zeta'"},
        {"name null", documentWith({{"name", nullptr}}), "'name' is text of at most 120 bytes"},
        {"name a number", documentWith({{"name", 5}}), "'name' is text of at most 120 bytes"},
        {"name of 121 bytes", documentWith({{"name", repeated("\u00e9", 60) + "a"}}),
         "'name' is text of at most 120 bytes"},
        {"name before programChange", documentWith({{"name", nullptr}, {"programChange", 1}}),
         "'name' is text of at most 120 bytes"},
        {"programChange null", documentWith({{"programChange", nullptr}}),
         "'programChange' is true or false"},
        {"programChange 1", documentWith({{"programChange", 1}}), "'programChange' is true or false"},
        {"steps missing", noSteps, "'steps' is a list of at most 200 steps"},
        {"steps null", documentWith({{"steps", nullptr}}), "'steps' is a list of at most 200 steps"},
        {"steps an object", documentWith({{"steps", json::object()}}),
         "'steps' is a list of at most 200 steps"},
        {"201 steps", withSteps(201), "'steps' is a list of at most 200 steps"},
        {"a step that is a text", documentWith({{"steps", json::array({"presets/Clean.kvpreset"})}}),
         "step 1 is not an object"},
        {"step key in another case", documentWith({{"steps", json::array({stepWith({{"Key", "E"}})})}}),
         "step 1: unknown setting 'Key'"},
        {"unknown step key before a bad preset",
         documentWith({{"steps", json::array({json{{"preset", 1}, {"zeta", 1}}})}}),
         "step 1: unknown setting 'zeta'"},
        {"preset missing", documentWith({{"steps", json::array({json::object()})}}), presetText},
        {"preset null", nullInStep("preset"), presetText},
        {"preset of 17 bytes",
         documentWith({{"steps", json::array({stepWith({{"preset", "presets/.kvpreset"}})})}}), presetText},
        {"preset in Presets/",
         documentWith({{"steps", json::array({stepWith({{"preset", "Presets/a.kvpreset"}})})}}), presetText},
        {"preset climbing out",
         documentWith({{"steps", json::array({stepWith({{"preset", "presets/../a.kvpreset"}})})}}),
         presetText},
        {"preset of another kind",
         documentWith({{"steps", json::array({stepWith({{"preset", "presets/a.kvmodule"}})})}}), presetText},
        {"preset as a file path",
         documentWith({{"steps", json::array({stepWith({{"preset", "/home/me/presets/a.kvpreset"}})})}}),
         presetText},
        {"preset of a pack",
         documentWith({{"steps", json::array({stepWith({{"preset", "@pack/presets/a.kvpreset"}})})}}),
         presetText},
        {"scene 8 in the third step", thirdStepWith({{"scene", 8}}),
         "step 3: 'scene' is a whole number from 0 to 7"},
        {"scene 2.0 in the third step", thirdStepWith({{"scene", 2.0}}),
         "step 3: 'scene' is a whole number from 0 to 7"},
        {"scene -1 in the third step", thirdStepWith({{"scene", -1}}),
         "step 3: 'scene' is a whole number from 0 to 7"},
        {"scene null", nullInStep("scene"), "step 1: 'scene' is a whole number from 0 to 7"},
        {"scene before tempo", thirdStepWith({{"scene", 8}, {"tempo", 10}}),
         "step 3: 'scene' is a whole number from 0 to 7"},
        {"tempo 19.99", thirdStepWith({{"tempo", 19.99}}), "step 3: 'tempo' runs from 20 to 300"},
        {"tempo 300.5", thirdStepWith({{"tempo", 300.5}}), "step 3: 'tempo' runs from 20 to 300"},
        {"tempo null", nullInStep("tempo"), "step 1: 'tempo' runs from 20 to 300"},
        {"tempo a text", thirdStepWith({{"tempo", "120"}}), "step 3: 'tempo' runs from 20 to 300"},
        {"key null", nullInStep("key"), "step 1: 'key' is text of at most 40 bytes"},
        {"key of 41 bytes", thirdStepWith({{"key", std::string(41, 'E')}}),
         "step 3: 'key' is text of at most 40 bytes"},
        {"notes null", nullInStep("notes"), "step 1: 'notes' is text of at most 2000 bytes"},
        {"notes of 2001 bytes", thirdStepWith({{"notes", std::string(2001, 'n')}}),
         "step 3: 'notes' is text of at most 2000 bytes"},
        {"the first bad step wins", badStepsAfterGood,
         "step 2: 'preset' names a preset in the library (presets/\u2026.kvpreset)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        setlist::ReadResult const result = setlist::read(c.document);
        // A refused document yields no setlist at all, not even the steps before the bad one.
        EXPECT_FALSE(result.setlist.has_value());
        EXPECT_EQ(result.error, c.expected);
    }
}

TEST(SetlistRead, TakesWhatLiesOnTheLimits) {
    // The smallest document accepted. With 'name' and 'programChange' left out, the result has to
    // equal a default Setlist.
    setlist::ReadResult const bare = setlist::read(json{{"format", 1}, {"steps", json::array()}});
    ASSERT_TRUE(bare) << bare.error;
    EXPECT_EQ(*bare.setlist, setlist::Setlist{});

    // Limits on text count bytes: 60 characters already fill the 120 that a name may take.
    std::string const twoByteName = repeated("\u00e9", 60);  // 60 characters, 120 bytes
    struct Case {
        char const* what;
        // Each document sits on the accepted side of a limit whose other side is refused above,
        // such as 200 steps against 201. A tempo may be written 20 or 20.0, while a scene has to
        // be a whole number in form as well, since 2.0 is refused.
        json document;
    } const cases[] = {
        {"200 steps", withSteps(200)},
        {"name of 120 two-byte bytes", documentWith({{"name", twoByteName}})},
        {"programChange false", documentWith({{"programChange", false}})},
        {"scene 0", thirdStepWith({{"scene", 0}})},
        {"scene 7", thirdStepWith({{"scene", 7}})},
        {"tempo 20", thirdStepWith({{"tempo", 20}})},
        {"tempo 300", thirdStepWith({{"tempo", 300}})},
        {"tempo 20.0", thirdStepWith({{"tempo", 20.0}})},
        {"tempo 300.0", thirdStepWith({{"tempo", 300.0}})},
        {"key of 40 bytes", thirdStepWith({{"key", std::string(40, 'E')}})},
        {"notes of 2000 bytes", thirdStepWith({{"notes", std::string(2000, 'n')}})},
        {"preset of 18 bytes", thirdStepWith({{"preset", "presets/a.kvpreset"}})},
        {"preset in a subfolder", thirdStepWith({{"preset", "presets/Live/Clean.kvpreset"}})},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        setlist::ReadResult const result = setlist::read(c.document);
        // Prints the refusal when a document is turned down, which tells more than a bare false.
        EXPECT_TRUE(result) << result.error;
        EXPECT_EQ(result.error, "");
    }
    // Being accepted is not enough: the longest list and the longest name have to arrive whole,
    // not cut short.
    EXPECT_EQ(setlist::read(withSteps(200)).setlist->steps.size(), 200u);
    EXPECT_EQ(setlist::read(documentWith({{"name", twoByteName}})).setlist->name, twoByteName);
}

TEST(SetlistRead, TakesEveryFieldOfAStep) {
    // The first step sets all five keys and the second leaves out three, so one document covers
    // given and absent values.
    json const document = {{"format", 1},
                           {"name", "Friday"},
                           {"programChange", true},
                           {"steps",
                            {{{"preset", "presets/Live/Lead.kvpreset"},
                              {"scene", 3},
                              {"tempo", 120},
                              {"key", "E minor"},
                              {"notes", "capo 2"}},
                             {{"preset", "presets/Clean.kvpreset"}, {"tempo", 96.5}}}}};
    setlist::ReadResult const result = setlist::read(document);
    ASSERT_TRUE(result) << result.error;
    // Built by position: name, programChange, steps, and in a step preset, scene, tempo, key and
    // notes. The {} in the second step is an absent scene, which is not scene 0, while absent
    // texts become empty ones. The whole number 120 is stored as 120.0.
    setlist::Setlist const expected{"Friday",
                                    true,
                                    {{"presets/Live/Lead.kvpreset", 3, 120.0, "E minor", "capo 2"},
                                     {"presets/Clean.kvpreset", {}, 96.5, "", ""}}};
    EXPECT_EQ(*result.setlist, expected);
}

TEST(SetlistJson, WritesABareStepWithItsThreeTexts) {
    // Neither scene nor tempo is set. Both are left out of the JSON, while empty key and notes are
    // still written.
    setlist::Setlist const bare{"", false, {setlist::Step{"presets/a.kvpreset", {}, {}, "", ""}}};
    json const document = setlist::toJson(bare);
    EXPECT_EQ(
        document,
        (json{{"format", 1},
              {"name", ""},
              {"programChange", false},
              {"steps", json::array({{{"key", ""}, {"notes", ""}, {"preset", "presets/a.kvpreset"}}})}}));
    // Needed beside the comparison above, because this JSON library counts 1 and 1.0 as equal. A
    // format written as 1.0 would pass there and then be refused by read.
    EXPECT_TRUE(document.at("format").is_number_integer());
    std::vector<std::string> keys;
    for (auto const& item : document.at("steps").at(0).items()) keys.push_back(item.key());
    // Lists the keys to show that no 'scene' or 'tempo' is there, not even as null, which read
    // would refuse.
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "notes", "preset"}));
}

TEST(SetlistJson, WritesATempoAsAFloatingPointNumber) {
    // A tempo without a fraction is the telling value, since it could pass for a whole number.
    setlist::Setlist const full{"Gig", true, {setlist::Step{"presets/a.kvpreset", 2, 120.0, "A", "n"}}};
    json const step = setlist::toJson(full).at("steps").at(0);
    EXPECT_TRUE(step.at("scene").is_number_integer());
    EXPECT_TRUE(step.at("tempo").is_number_float());
    // Compares the text itself, as a file would hold it: 120.0 keeps its fraction, and the keys
    // come out sorted.
    EXPECT_EQ(step.dump(),
              R"({"key":"A","notes":"n","preset":"presets/a.kvpreset","scene":2,"tempo":120.0})");
}

TEST(SetlistJson, WrittenThenReadGivesAnEqualSetlist) {
    setlist::Setlist original{"Sunday \u00e9", true, {}};
    original.steps.push_back({"presets/Clean.kvpreset", {}, {}, "", ""});
    // Carries the upper limits, scene 7 and tempo 300, and a line break in the notes, which JSON
    // text has to escape.
    original.steps.push_back({"presets/Live/Lead.kvpreset", 7, 300.0, "F# minor", "long fade\nthen stop"});
    // Scene 0 is a real value at the lower limit. Writing it only when it is not zero would lose
    // it here.
    original.steps.push_back({"presets/a.kvpreset", 0, 20.0, "", ""});
    // 133.25 is exact in binary, so comparing the tempos with == is sound. The scene stays absent
    // beside a tempo that is given.
    original.steps.push_back({"presets/b.kvpreset", {}, 133.25, "", "notes"});

    // Stays within JSON values, so a failure here lies in toJson or read and not in writing or
    // parsing text.
    setlist::ReadResult const direct = setlist::read(setlist::toJson(original));
    ASSERT_TRUE(direct) << direct.error;
    EXPECT_EQ(*direct.setlist, original);

    // Through the text a library file holds, too.
    setlist::ReadResult const viaText = setlist::read(json::parse(setlist::toJson(original).dump(2)));
    ASSERT_TRUE(viaText) << viaText.error;
    EXPECT_EQ(*viaText.setlist, original);
}

TEST(SetlistStep, EqualityLooksAtEveryField) {
    setlist::Step const plain{"presets/a.kvpreset", {}, {}, "E", "n"};
    setlist::Step withTempo = plain;
    withTempo.tempo = 120.0;
    setlist::Step withScene = plain;
    // Set to 0 on purpose: comparing only the numbers, with 0 standing for an absent scene, would
    // call the two steps equal.
    withScene.scene = 0;
    setlist::Step otherKey = plain;
    // Differs from 'E' in case alone, so texts are compared exactly.
    otherKey.key = "e";

    struct Case {
        char const* what;
        // A reference to one of the steps above, which outlive the table, while `b` is a copy. A
        // step compared with itself is therefore still compared as two objects.
        setlist::Step const& a;
        setlist::Step b;
        bool equal;
    } const cases[] = {
        {"both optionals absent", plain, plain, true},
        {"one with tempo 120, one without", plain, withTempo, false},
        {"the same tempo", withTempo, withTempo, true},
        {"scene 0 against none", plain, withScene, false},
        {"key in another case", plain, otherKey, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Swapped as well, since an optional that is absent on one side could be missed from the
        // other.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

}  // namespace

/*
 * Drives readParam and readReading with records of the C interface and checks both the message
 * they return and the specs they fill. soundParam and soundReading build records that are
 * accepted; a case changes one copy and names the message it expects. Further tests compare the
 * filled spec and Texts with the record. The option and state names live at file scope because the
 * records hold only raw pointers to them, which must stay valid through the call.
 */
#include "kv/native/Definition.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using kv::native::readParam;
using kv::native::readReading;
using kv::native::Texts;

namespace {

// Ordering comparisons with NaN are false, so a check of the form "refuse when too small" would
// let it through. Infinity passes a test such as min <= max, so it needs a check of its own as
// well.
float const notANumber = std::numeric_limits<float>::quiet_NaN();
float const infinity = std::numeric_limits<float>::infinity();

// Sixty-five option names; a case lists as many of them as it needs.
std::vector<std::string> const optionTexts = [] {
    std::vector<std::string> texts;
    for (int i = 0; i < 65; ++i) texts.push_back("Option " + std::to_string(i));
    return texts;
}();
// Borrows the c_str() pointers of optionTexts, which therefore has to be defined first: these
// objects are initialised in order of definition. Being const, that vector never reallocates, and
// the pointers stay valid.
std::vector<char const*> const options = [] {
    std::vector<char const*> pointers;
    for (auto const& text : optionTexts) pointers.push_back(text.c_str());
    return pointers;
}();
// The parentheses matter: they ask for 65 copies of 'a', while braces would make a string of two
// characters, the one with code 65 and 'a'.
std::string const id65(65, 'a');

// Returned by value, so a case can change its copy without touching the next one's. The "sound"
// row proves that the unchanged record is accepted, so a refusal elsewhere comes from the change.
kv_param soundParam() {
    return {.id = "drive", .name = "Drive", .group = nullptr, .kind = KV_PARAM_CONTINUOUS,
            .unit = KV_UNIT_DECIBELS, .min = 0.0f, .max = 10.0f, .step = 0.0f, .default_value = 5.0f,
            .mapping = KV_MAPPING_LINEAR, .skew = 1.0f, .flags = 0, .decimals = -1, .choices = nullptr,
            .choice_count = 0};
}

// options holds 65 valid pointers whatever count claims, so 0 and 65 are refused for the count
// alone and not for a null array or an unreadable name.
kv_param choiceParam(std::uint32_t count) {
    kv_param p = soundParam();
    p.kind = KV_PARAM_CHOICE;
    p.choices = options.data();
    p.choice_count = count;
    p.default_value = 0.0f;
    return p;
}

struct ParamCase {
    char const* what;
    std::function<void(kv_param&)> change;
    std::string expected;  // empty: accepted
};

}  // namespace

// Two accepted values are easy to break: -0.0f equals zero, so it is not a negative step though
// its sign bit is set, and 1e-45f rounds to the smallest subnormal float, which is still above
// zero.
TEST(ReadParam, ChecksEveryFieldWithItsMessage) {
    std::string const drive = "has a parameter 'drive'";
    // Limits are tried on both sides: 64 options pass and 65 fail, a whole-number range of
    // -1000000 to 1000000 passes and a maximum of 2000000 fails. A field that the kind or mapping
    // does not use must not cause a refusal: NaN is accepted as a toggle's minimum and as a linear
    // knob's skew, but refused as a continuous knob's minimum and as a skewed knob's skew.
    ParamCase const cases[] = {
        {"sound", [](kv_param&) {}, ""},
        {"id of letters both cases, digits, '-', '_'", [](kv_param& p) { p.id = "Drive-2_x"; }, ""},
        {"id with a blank", [](kv_param& p) { p.id = "dr ive"; },
         "has a parameter whose id is not letters, digits, '-' and '_'"},
        {"empty id", [](kv_param& p) { p.id = ""; }, "has a parameter whose id is not letters, digits, '-' and '_'"},
        {"id of 65 bytes", [](kv_param& p) { p.id = id65.c_str(); },
         "has a parameter whose id is not letters, digits, '-' and '_'"},
        {"id mix", [](kv_param& p) { p.id = "mix"; }, "has a parameter 'mix', an id the app keeps for itself"},
        {"id Bypass", [](kv_param& p) { p.id = "Bypass"; }, ""},
        {"no name", [](kv_param& p) { p.name = ""; }, drive + " with no name"},
        {"unreadable group", [](kv_param& p) { p.group = "\xFF"; }, drive + " whose group cannot be read"},
        {"empty group", [](kv_param& p) { p.group = ""; }, ""},
        {"kind 4", [](kv_param& p) { p.kind = 4; }, drive + " of an unknown kind"},
        {"unit 10", [](kv_param& p) { p.unit = 10; }, drive + " with an unknown unit"},
        {"mapping 3", [](kv_param& p) { p.mapping = 3; }, drive + " with an unknown mapping"},
        {"flag 16", [](kv_param& p) { p.flags = 16; }, drive + " with flags this app does not know"},
        {"momentary knob", [](kv_param& p) { p.flags = KV_PARAM_MOMENTARY; },
         "has a momentary parameter 'drive' that is not a toggle"},
        {"7 decimals", [](kv_param& p) { p.decimals = 7; },
         drive + " showing a number of decimals that is not from -1 to 6"},
        {"-2 decimals", [](kv_param& p) { p.decimals = -2; },
         drive + " showing a number of decimals that is not from -1 to 6"},
        {"whole range", [](kv_param& p) { p.kind = KV_PARAM_INTEGER, p.min = -1000000, p.max = 1000000; }, ""},
        {"half in a whole range", [](kv_param& p) { p.kind = KV_PARAM_INTEGER, p.min = 0.5f; },
         "has a whole-number parameter 'drive' whose range is not whole numbers"},
        {"whole range too wide", [](kv_param& p) { p.kind = KV_PARAM_INTEGER, p.max = 2000000; },
         "has a whole-number parameter 'drive' whose range is not whole numbers"},
        {"whole range endless", [](kv_param& p) { p.kind = KV_PARAM_INTEGER, p.max = infinity; },
         "has a whole-number parameter 'drive' whose range is not whole numbers"},
        {"toggle ignores its range", [](kv_param& p) { p.kind = KV_PARAM_TOGGLE, p.min = notANumber, p.default_value = 0; },
         ""},
        {"64 options", [](kv_param& p) { p = choiceParam(64); }, ""},
        {"65 options", [](kv_param& p) { p = choiceParam(65); },
         "has a choice parameter 'drive' without 1 to 64 named options"},
        {"no options", [](kv_param& p) { p = choiceParam(0); },
         "has a choice parameter 'drive' without 1 to 64 named options"},
        {"options missing", [](kv_param& p) { p = choiceParam(2), p.choices = nullptr; },
         "has a choice parameter 'drive' without 1 to 64 named options"},
        {"one option", [](kv_param& p) { p = choiceParam(1); }, "has a choice parameter 'drive' with only one option"},
        {"step -0", [](kv_param& p) { p.step = -0.0f; }, ""},
        {"step -1", [](kv_param& p) { p.step = -1.0f; }, drive + " whose range is not numbers"},
        {"min NaN", [](kv_param& p) { p.min = notANumber; }, drive + " whose range is not numbers"},
        {"skew 0", [](kv_param& p) { p.mapping = KV_MAPPING_SKEWED, p.skew = 0.0f; },
         "has a skewed parameter 'drive' whose skew is not above zero"},
        {"skew NaN", [](kv_param& p) { p.mapping = KV_MAPPING_SKEWED, p.skew = notANumber; },
         "has a skewed parameter 'drive' whose skew is not above zero"},
        {"subnormal skew", [](kv_param& p) { p.mapping = KV_MAPPING_SKEWED, p.skew = 1e-45f; }, ""},
        {"skew unread when linear", [](kv_param& p) { p.skew = notANumber; }, ""},
        {"default NaN", [](kv_param& p) { p.default_value = notANumber; }, drive + " whose default is not a number"},
        // Range problems of the whole list are the parameter list's business, not this one's.
        {"default outside the range", [](kv_param& p) { p.default_value = 20.0f; }, ""},
    };
    for (ParamCase const& c : cases) {
        SCOPED_TRACE(c.what);
        kv_param param = soundParam();
        c.change(param);
        // Made anew for each row, so nothing left by an earlier record can influence or hide the
        // result of this one.
        Texts texts;
        kv::ParamSpec spec;
        EXPECT_EQ(readParam(param, texts, spec), c.expected);
    }
}

// Shows which fields the kind overrules. An integer given step 0.5, skew 3 and a skewed mapping
// comes out with step 1, skew 1 and a linear mapping; a toggle given -3 to 7 becomes 0 to 1; a
// choice of three options gets 0 to 2, the indexes of its options, though its record says 0 to 10.
TEST(ReadParam, FillsTheSpecByKind) {
    struct Case {
        char const* what;
        kv_param param;
        kv::ParamKind kind;
        float min, max, step, skew;
        kv::ParamMapping mapping;
        std::size_t choices;
    };
    kv_param skewed = soundParam();
    skewed.mapping = KV_MAPPING_SKEWED, skewed.skew = 0.25f, skewed.step = 0.5f;
    // Skew counts only for the skewed mapping, so the 3 is replaced by 1 here. The minimum of 20
    // lies above the maximum of 10, and both come back unchanged: readParam does not refuse a
    // reversed range.
    kv_param logarithmic = soundParam();
    logarithmic.mapping = KV_MAPPING_LOGARITHMIC, logarithmic.skew = 3.0f, logarithmic.min = 20.0f;
    kv_param integer = soundParam();
    integer.kind = KV_PARAM_INTEGER, integer.mapping = KV_MAPPING_SKEWED, integer.skew = 3.0f, integer.step = 0.5f;
    kv_param toggle = soundParam();
    toggle.kind = KV_PARAM_TOGGLE, toggle.min = -3.0f, toggle.max = 7.0f, toggle.mapping = KV_MAPPING_LOGARITHMIC;
    kv_param choice = choiceParam(3);
    choice.mapping = KV_MAPPING_SKEWED, choice.skew = 2.0f;
    kv_param notChoice = soundParam();
    notChoice.choices = options.data(), notChoice.choice_count = 3;  // ignored by a knob
    Case const cases[] = {
        {"skewed knob", skewed, kv::ParamKind::continuous, 0, 10, 0.5f, 0.25f, kv::ParamMapping::skewed, 0},
        {"logarithmic knob", logarithmic, kv::ParamKind::continuous, 20, 10, 0, 1, kv::ParamMapping::logarithmic, 0},
        {"integer", integer, kv::ParamKind::integer, 0, 10, 1, 1, kv::ParamMapping::linear, 0},
        {"toggle", toggle, kv::ParamKind::toggle, 0, 1, 1, 1, kv::ParamMapping::linear, 0},
        {"choice", choice, kv::ParamKind::choice, 0, 2, 1, 1, kv::ParamMapping::linear, 3},
        {"knob listing options", notChoice, kv::ParamKind::continuous, 0, 10, 0, 1, kv::ParamMapping::linear, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Texts texts;
        kv::ParamSpec spec;
        // The fields mean something only for an accepted record, so ASSERT ends the whole test at
        // the first refusal, later rows included.
        ASSERT_EQ(readParam(c.param, texts, spec), "");
        EXPECT_EQ(spec.kind, c.kind);
        EXPECT_EQ(spec.min, c.min);
        EXPECT_EQ(spec.max, c.max);
        EXPECT_EQ(spec.step, c.step);
        EXPECT_EQ(spec.skew, c.skew);
        EXPECT_EQ(spec.mapping, c.mapping);
        EXPECT_EQ(texts.names.size(), c.choices);
        EXPECT_EQ(texts.nameViews.size(), c.choices);
        EXPECT_EQ(spec.smoothingSeconds, 0.0);
    }
}

TEST(ReadParam, CopiesTextsUnitsAndFlags) {
    kv_param param = soundParam();
    param.group = "Tone";
    param.unit = KV_UNIT_HERTZ;
    param.decimals = 3;
    param.default_value = 7.5f;
    param.flags = KV_PARAM_NOT_AUTOMATABLE | KV_PARAM_HIDDEN | KV_PARAM_TEMPO_SYNCABLE;
    Texts texts;
    kv::ParamSpec spec;
    ASSERT_EQ(readParam(param, texts, spec), "");
    EXPECT_EQ(texts.id, "drive");
    EXPECT_EQ(texts.name, "Drive");
    EXPECT_EQ(texts.group, "Tone");
    EXPECT_EQ(spec.unit, kv::ParamUnit::hertz);
    EXPECT_EQ(spec.decimals, 3);
    EXPECT_EQ(spec.defaultValue, 7.5f);
    // This flag is inverted on the way: the C flag says what is not possible, the spec what is.
    // Setting KV_PARAM_NOT_AUTOMATABLE gives false, and leaving it out, as the button below does,
    // gives true.
    EXPECT_FALSE(spec.flags.automatable);
    EXPECT_TRUE(spec.flags.hidden);
    EXPECT_TRUE(spec.flags.tempoSyncable);
    EXPECT_FALSE(spec.flags.momentary);
    EXPECT_FALSE(spec.flags.shapesAssets);

    // The same texts and spec are filled a second time, so old flags have to be overwritten:
    // automatable and momentary were both false after the first call and must now be true. The
    // kind has to be a toggle, because a momentary knob is refused.
    kv_param button = soundParam();
    button.kind = KV_PARAM_TOGGLE, button.flags = KV_PARAM_MOMENTARY, button.default_value = 0.0f;
    ASSERT_EQ(readParam(button, texts, spec), "");
    EXPECT_TRUE(spec.flags.momentary);
    EXPECT_TRUE(spec.flags.automatable);
}

namespace {

std::array<char const*, 3> const stateNames{"Off", "On", "Held"};

// Size 1 is what a level needs. A case that switches the kind may have to change the size too:
// progress takes 2, a waveform at least 3.
kv_reading soundReading() {
    return {.id = "meter", .name = "Meter", .kind = KV_READING_LEVEL, .unit = KV_UNIT_DECIBELS, .min = -60.0f,
            .max = 0.0f, .size = 1, .value_names = nullptr, .value_name_count = 0};
}

struct ReadingCase {
    char const* what;
    std::function<void(kv_reading&)> change;
    std::string expected;
};

}  // namespace

TEST(ReadReading, ChecksEveryFieldWithItsMessage) {
    std::string const meter = "has a reading 'meter'";
    // Turns the baseline into an accepted state reading. The failing state rows call it first and
    // then spoil one field, so their message comes from that field.
    auto state = [](kv_reading& r) {
        r.kind = KV_READING_STATE, r.value_names = stateNames.data(), r.value_name_count = 3;
    };
    // A waveform's size is 1 + 2 x columns: 401 means 200 columns, 4 leaves an odd 3, and 1 means
    // no columns, which is refused too. The general limit of 1 to 512 is applied before the rule
    // of the kind: a level of size 0 gets the limit's message, a level of 2 the wrong-size one.
    // The row with 65 names claims more than stateNames holds, so the count must be refused before
    // the names are read.
    ReadingCase const cases[] = {
        {"sound", [](kv_reading&) {}, ""},
        {"bad id", [](kv_reading& r) { r.id = "me.ter"; },
         "has a reading whose id is not letters, digits, '-' and '_'"},
        {"no name", [](kv_reading& r) { r.name = nullptr; }, meter + " with no name"},
        {"kind 5", [](kv_reading& r) { r.kind = 5; },
         meter + " of an unknown kind (one from a later version of the module interface than 1.1?)"},
        {"unit 10", [](kv_reading& r) { r.unit = 10; }, meter + " with an unknown unit"},
        {"endless span", [](kv_reading& r) { r.max = infinity; }, meter + " whose span is not numbers"},
        {"size 0", [](kv_reading& r) { r.size = 0; }, meter + " whose size is not from 1 to 512"},
        {"size 513", [](kv_reading& r) { r.kind = KV_READING_SPECTRUM, r.size = 513; },
         meter + " whose size is not from 1 to 512"},
        {"spectrum of 512", [](kv_reading& r) { r.kind = KV_READING_SPECTRUM, r.size = 512; }, ""},
        {"level of 2", [](kv_reading& r) { r.size = 2; }, meter + " of the wrong size for its kind"},
        {"progress of 2", [](kv_reading& r) { r.kind = KV_READING_PROGRESS, r.size = 2; }, ""},
        {"progress of 1", [](kv_reading& r) { r.kind = KV_READING_PROGRESS; }, meter + " of the wrong size for its kind"},
        {"waveform of 401", [](kv_reading& r) { r.kind = KV_READING_WAVEFORM, r.size = 401; }, ""},
        {"waveform of 4", [](kv_reading& r) { r.kind = KV_READING_WAVEFORM, r.size = 4; },
         "has a waveform reading 'meter' whose size is not 1 + 2 x its columns"},
        {"waveform of 1", [](kv_reading& r) { r.kind = KV_READING_WAVEFORM; },
         "has a waveform reading 'meter' whose size is not 1 + 2 x its columns"},
        {"waveform with an empty span", [](kv_reading& r) { r.kind = KV_READING_WAVEFORM, r.size = 3, r.min = r.max = 0; },
         "has a waveform reading 'meter' whose span is empty"},
        {"state", state, ""},
        {"state of 2", [&](kv_reading& r) { state(r), r.size = 2; }, meter + " of the wrong size for its kind"},
        {"state without names", [&](kv_reading& r) { state(r), r.value_name_count = 0; },
         "has a state reading 'meter' without 1 to 64 named values"},
        {"state with 65 names", [&](kv_reading& r) { state(r), r.value_name_count = 65; },
         "has a state reading 'meter' without 1 to 64 named values"},
        {"level naming values", [](kv_reading& r) { r.value_names = stateNames.data(), r.value_name_count = 1; },
         meter + " that names values without being a state"},
    };
    for (ReadingCase const& c : cases) {
        SCOPED_TRACE(c.what);
        kv_reading reading = soundReading();
        c.change(reading);
        Texts texts;
        kv::ReadingSpec spec;
        EXPECT_EQ(readReading(reading, texts, spec), c.expected);
    }
}

// The record's size arrives as spec.count, and the names are copied in order into texts as
// strings. The span of 0 to 2 matches the indexes of the three names.
TEST(ReadReading, FillsTheSpec) {
    kv_reading reading = soundReading();
    reading.kind = KV_READING_STATE, reading.unit = KV_UNIT_NONE, reading.min = 0, reading.max = 2;
    reading.value_names = stateNames.data(), reading.value_name_count = 3;
    Texts texts;
    kv::ReadingSpec spec;
    ASSERT_EQ(readReading(reading, texts, spec), "");
    EXPECT_EQ(texts.id, "meter");
    EXPECT_EQ(spec.kind, kv::ReadingKind::state);
    EXPECT_EQ(spec.count, 1u);
    EXPECT_EQ(spec.max, 2.0f);
    EXPECT_EQ(texts.names, (std::vector<std::string>{"Off", "On", "Held"}));
}

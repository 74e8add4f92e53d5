/*
 * Checks the mappings module, which ties MIDI sources (controllers, notes, program changes) to
 * targets such as parameters, macros and scenes. The JSON side comes first: validate words the
 * complaint about a list, and listOf reads the usable entries into structs. respond then turns one
 * input into a new target value, and is run inside an audio thread scope. The learn tests follow a
 * mapping as it is made: learnable picks the source from an event, defaultMode picks the mode,
 * makeMapping builds the JSON and learnOperations gives the edits that put it into a session. Most
 * tests are tables whose row name is traced on failure.
 */
#include <gtest/gtest.h>

#include "AudioThreadGuard.h"
#include "kv/base/Json.h"
#include "kv/mappings/Mappings.h"
#include "kv/module/ParamSpec.h"

using kv::json;
using kv::Operation;
namespace mappings = kv::mappings;
using mappings::Mode;

namespace {

json ccOn(int number, json target) {
    return json{{"source", {{"type", "cc"}, {"channel", 1}, {"number", number}}},
                {"target", std::move(target)}};
}

json paramTarget() {
    return json{{"type", "param"}, {"track", "t"}, {"node", "amp"}, {"param", "gain"}};
}

// The mapping is taken by value, so a shared one such as `valid` stays as it was. Keys already
// present are overwritten, the rest are added.
json with(json mapping, json extra) {
    mapping.update(extra);
    return mapping;
}

// Pairs the source under test with a valid target, so that a complaint can come from the source
// alone; withTarget does the reverse.
json withSource(json source) {
    return json{{"source", std::move(source)}, {"target", paramTarget()}};
}
json withTarget(json target) {
    return ccOn(7, std::move(target));
}

// One text answers every fault in a source, so the rows that expect it prove that the source is
// refused but not which key was at fault.
constexpr char const* sourceMessage =
    "mappings: a mapping's 'source' has a 'type' (\"cc\", \"note\" or \"program\"), a 'channel' from 0 to 16 "
    "and "
    "a 'number' from 0 to 127";
constexpr char const* targetTypeMessage =
    "mappings: a mapping's 'target' has a 'type' (\"param\", \"macro\", \"scene\", \"preset\", \"command\" "
    "or "
    "\"setlist\")";
constexpr char const* sceneMessage =
    "mappings: a scene target names a 'track' and a 'scene' (a number, \"next\" or \"previous\")";
constexpr char const* commandMessage =
    "mappings: a command target names a 'command' (\"catcher.keep\", \"trainer.start\", \"trainer.stop\", "
    "\"trainer.toggle\", or a looper's \"looper.record\", \"looper.play\", \"looper.stop\", \"looper.undo\", "
    "\"looper.redo\", \"looper.clear\")";

// validate gives an empty optional for a good list, which the table writes as an empty complaint.
// Many rows come in pairs on either side of a limit: 128 and 129 mappings, macro 7 and 8, scene
// 1023 and 1024.
TEST(MappingsValidate, ComplainsInPlainWords) {
    json const valid = ccOn(7, paramTarget());
    // A braced list of one value is a list of one here on every compiler: clang reads a
    // `json` initialised from `{x}` as a copy of x.
    struct Section {
        // Neither constructor is explicit, so a row can give a whole JSON value (an object, or a
        // list made by count) or a braced list of entries.
        Section(json whole) : value(std::move(whole)) {}
        Section(std::initializer_list<json> items) : value(json::array()) {
            for (json const& item : items) value.push_back(item);
        }
        json value;
    };
    struct Case {
        char const* name;
        Section section;
        char const* complaint;
    };
    // Rules that are easy to miss: 1.0 is refused as a channel or scene because the number must be
    // an integer; a missing channel is fine but a missing number is not; min may be greater than
    // max; unknown keys are ignored. The range is checked before 'invert', and the first faulty
    // mapping decides the complaint, so reordering the checks in validate breaks rows here.
    Case const cases[] = {
        {"empty", json::array(), ""},
        {"128 mappings", json(128, valid), ""},
        {"129 mappings", json(129, valid), "'mappings' is a list of at most 128"},
        {"an object", json::object(), "'mappings' is a list of at most 128"},
        {"a number", {3}, "mappings: every mapping is an object"},
        {"no source", {{{"target", paramTarget()}}}, sourceMessage},
        {"source type pitch", {withSource({{"type", "pitch"}, {"number", 1}})}, sourceMessage},
        {"channel 1.0", {withSource({{"type", "cc"}, {"channel", 1.0}, {"number", 1}})}, sourceMessage},
        {"channel 17", {withSource({{"type", "cc"}, {"channel", 17}, {"number", 1}})}, sourceMessage},
        {"no channel", {withSource({{"type", "note"}, {"number", 60}})}, ""},
        {"no number", {withSource({{"type", "cc"}, {"channel", 1}})}, sourceMessage},
        {"number 128", {withSource({{"type", "program"}, {"number", 128}})}, sourceMessage},
        {"number -1", {withSource({{"type", "program"}, {"number", -1}})}, sourceMessage},
        {"no target", {{{"source", {{"type", "cc"}, {"number", 1}}}}}, targetTypeMessage},
        {"target text", {withTarget("param")}, targetTypeMessage},
        {"target type knob", {withTarget({{"type", "knob"}})}, targetTypeMessage},
        {"param without node",
         {withTarget({{"type", "param"}, {"track", "t"}, {"param", "p"}})},
         "mappings: a parameter target names a 'track', 'node' and 'param'"},
        {"macro 7", {withTarget({{"type", "macro"}, {"macro", 7}})}, ""},
        {"macro 8",
         {withTarget({{"type", "macro"}, {"macro", 8}})},
         "mappings: a macro target's 'macro' runs from 0 to 7"},
        {"macro missing",
         {withTarget({{"type", "macro"}})},
         "mappings: a macro target's 'macro' runs from 0 to 7"},
        {"scene 1023", {withTarget({{"type", "scene"}, {"track", "t"}, {"scene", 1023}})}, ""},
        {"scene next", {withTarget({{"type", "scene"}, {"track", "t"}, {"scene", "next"}})}, ""},
        {"scene 1024", {withTarget({{"type", "scene"}, {"track", "t"}, {"scene", 1024}})}, sceneMessage},
        {"scene -1", {withTarget({{"type", "scene"}, {"track", "t"}, {"scene", -1}})}, sceneMessage},
        {"scene 1.0", {withTarget({{"type", "scene"}, {"track", "t"}, {"scene", 1.0}})}, sceneMessage},
        {"scene without track", {withTarget({{"type", "scene"}, {"scene", 0}})}, sceneMessage},
        {"preset", {withTarget({{"type", "preset"}, {"path", "a.kvpreset"}})}, ""},
        {"preset with numeric track",
         {withTarget({{"type", "preset"}, {"path", "a.kvpreset"}, {"track", 3}})},
         "mappings: a preset target names a 'path' (and perhaps a 'track')"},
        {"command", {withTarget({{"type", "command"}, {"command", "looper.record"}})}, ""},
        {"command spelt with a capital",
         {withTarget({{"type", "command"}, {"command", "looper.Record"}})},
         commandMessage},
        {"setlist previous", {withTarget({{"type", "setlist"}, {"step", "previous"}})}, ""},
        {"setlist back",
         {withTarget({{"type", "setlist"}, {"step", "back"}})},
         "mappings: a setlist target names a 'step' (a number, \"next\" or \"previous\")"},
        {"mode", {with(valid, {{"mode", "relative"}})}, ""},
        {"mode Toggle",
         {with(valid, {{"mode", "Toggle"}})},
         "mappings: 'mode' is \"absolute\", \"toggle\", \"momentary\" or \"relative\""},
        {"min 1, max 0", {with(valid, {{"min", 1}, {"max", 0}})}, ""},
        {"max 1.5", {with(valid, {{"max", 1.5}})}, "mappings: 'min' and 'max' run from 0 to 1"},
        {"min true", {with(valid, {{"min", true}})}, "mappings: 'min' and 'max' run from 0 to 1"},
        {"curve -1", {with(valid, {{"curve", -1}})}, ""},
        {"curve 1.1", {with(valid, {{"curve", 1.1}})}, "mappings: 'curve' runs from -1 to 1"},
        {"invert yes", {with(valid, {{"invert", "yes"}})}, "mappings: 'invert' is true or false"},
        {"invert after the range",
         {with(valid, {{"invert", "yes"}, {"max", 2}})},
         "mappings: 'min' and 'max' run from 0 to 1"},
        {"first complaint of the list",
         {valid, with(valid, {{"curve", 2}}), 5},
         "mappings: 'curve' runs from -1 to 1"},
        {"other keys are left alone", {with(valid, {{"label", 3}})}, ""},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mappings::validate(row.section.value).value_or(""), row.complaint);
    }
    // A target that is not an object gets the same complaint as one without a known type.
    EXPECT_EQ(mappings::validateTarget(json::array()).value_or(""), targetTypeMessage);
}

// listOf is lenient where validate is strict: it leaves out a bad entry and keeps the rest. Seven
// entries go in and six come out.
TEST(MappingsList, ReadsValidMappingsAtTheirPositions) {
    json const list = json::array({
        with(ccOn(1, paramTarget()), {{"mode", "bogus"}}),  // invalid: skipped, index used up
        with(ccOn(2, paramTarget()),
             {{"mode", "toggle"}, {"min", 0.25}, {"max", 1}, {"curve", -0.5}, {"invert", true}}),
        json{{"source", {{"type", "note"}, {"number", 60}}},
             {"target", {{"type", "macro"}, {"macro", 3}, {"track", 1}}}},
        json{{"source", {{"type", "program"}, {"channel", 16}, {"number", 5}}},
             {"target", {{"type", "scene"}, {"track", "t"}, {"scene", "previous"}}}},
        ccOn(3, {{"type", "preset"}, {"path", "p.kvpreset"}, {"track", "t2"}}),
        ccOn(4, {{"type", "command"}, {"command", "trainer.toggle"}}),
        ccOn(5, {{"type", "setlist"}, {"step", "next"}}),
    });
    auto const read = mappings::listOf(json{{"mappings", list}});
    // The checks below index up to read[5], so a wrong size has to end the test here.
    ASSERT_EQ(read.size(), 6u);

    auto const& param = read[0];
    // The position is the index in the session's own list, not in the result: the skipped entry
    // held 0, so the first one read has 1 and the last has 6.
    EXPECT_EQ(param.position, 1u);
    EXPECT_EQ(param.source, (mappings::Source{mappings::SourceType::cc, 1, 2}));
    EXPECT_EQ(param.type, mappings::TargetType::param);
    EXPECT_EQ(param.target, (kv::automation::Target{"t", "amp", "gain"}));
    EXPECT_EQ(param.shape.mode, Mode::toggle);
    // 0.25, 1 and -0.5 are exact in a float, so plain equality works here.
    EXPECT_EQ(param.shape.min, 0.25f);
    EXPECT_EQ(param.shape.max, 1.0f);
    EXPECT_EQ(param.shape.curve, -0.5f);
    EXPECT_TRUE(param.shape.invert);

    auto const& macro = read[1];
    EXPECT_EQ(macro.source, (mappings::Source{mappings::SourceType::note, 0, 60}));  // no channel: any
    EXPECT_EQ(macro.macro, 3);
    EXPECT_EQ(macro.target.track, "");  // not text
    // This entry names no mode, range or invert, so these are the defaults: absolute, 0 to 1, not
    // inverted.
    EXPECT_EQ(macro.shape.mode, Mode::absolute);
    EXPECT_EQ(macro.shape.min, 0.0f);
    EXPECT_EQ(macro.shape.max, 1.0f);
    EXPECT_FALSE(macro.shape.invert);

    // Scene and setlist targets share the `step` field, where the words \"next\" and \"previous\"
    // become the constants nextStep and previousStep.
    EXPECT_EQ(read[2].step, mappings::previousStep);
    EXPECT_EQ(read[2].target.track, "t");
    EXPECT_EQ(read[2].source, (mappings::Source{mappings::SourceType::program, 16, 5}));
    EXPECT_EQ(read[3].path, "p.kvpreset");
    EXPECT_EQ(read[3].target.track, "t2");
    EXPECT_EQ(read[4].command, "trainer.toggle");
    EXPECT_EQ(read[5].step, mappings::nextStep);
    EXPECT_EQ(read[5].position, 6u);

    // A list of the wrong kind, or a session that is not an object, reads as no mappings at all.
    EXPECT_TRUE(mappings::listOf(json{{"mappings", json::object()}}).empty());
    EXPECT_TRUE(mappings::listOf(json::array()).empty());
    // Of 200 valid entries only 128 are read, the same limit at which validate refuses a longer
    // list.
    EXPECT_EQ(mappings::listOf(json{{"mappings", json(200, ccOn(1, paramTarget()))}}).size(), 128u);
}

// One call to respond. The press and release flags are passed in beside the input, `current` is
// the target's value before the call, and an empty `expected` means that the input leaves the
// target alone.
struct Response {
    char const* name;
    mappings::Shape shape;
    mappings::Input input;
    bool pressed, released;
    float current;
    std::optional<float> expected;
};

TEST(MappingsRespond, TurnsInputsIntoTargetValues) {
    using mappings::Input;
    using mappings::Shape;
    Shape const plain{Mode::absolute, 0.0f, 1.0f, 0.0f, false};
    Shape const reversed{Mode::absolute, 1.0f, 0.0f, 0.0f, false};
    Shape const inverted{Mode::absolute, 0.0f, 1.0f, 0.0f, true};
    Shape const toggle{Mode::toggle, 0.0f, 1.0f, 0.0f, false};
    // The range is 0.2 to 0.9 and inverted, so a press gives 0.2 and a release gives 0.9.
    Shape const momentary{Mode::momentary, 0.2f, 0.9f, 0.0f, true};
    Shape const relative{Mode::relative, 0.0f, 1.0f, 0.0f, false};
    // In relative mode these values are signed steps in seven bits: 1 is one step up, 127 is one
    // step down (127 - 128) and 64 is 64 steps down. One step is 1/127 over the full range.
    Input const cc0{0, true, false}, cc127{127, true, false}, cc64{64, true, false}, cc1{1, true, false};
    Input const note{127, false, false}, noteOff{0, false, false};
    // With curve 0 the value is linear, so 64 gives 64/127, about 0.504; curve -1 raises that to
    // the fourth power, about 0.064. A toggle at exactly 0.5 goes up to 1. In relative mode a note
    // press is one step up, although its value of 127 would mean a step down from a controller. A
    // range of 0.6 to 0.2 still limits the result between 0.2 and 0.6 and does not turn the
    // direction round: 63 steps up from 0.5 stop at 0.6.
    Response const cases[] = {
        {"absolute 0", plain, cc0, false, false, 0.5f, 0.0f},
        {"absolute 127", plain, cc127, false, false, 0.5f, 1.0f},
        {"absolute 64", plain, cc64, false, false, 0.0f, 64.0f / 127.0f},
        {"absolute, bent",
         {Mode::absolute, 0.0f, 1.0f, -1.0f, false},
         cc64,
         false,
         false,
         0.0f,
         std::pow(64.0f / 127.0f, 4.0f)},
        {"absolute reversed range 0", reversed, cc0, false, false, 0.0f, 1.0f},
        {"absolute reversed range 127", reversed, cc127, false, false, 0.0f, 0.0f},
        {"absolute inverted 0", inverted, cc0, false, false, 0.0f, 1.0f},
        {"absolute inverted 127", inverted, cc127, false, false, 0.0f, 0.0f},
        {"absolute from a note release", plain, noteOff, false, true, 0.7f, 0.0f},
        {"toggle from 0", toggle, note, true, false, 0.0f, 1.0f},
        {"toggle from 1", toggle, note, true, false, 1.0f, 0.0f},
        {"toggle from halfway", toggle, note, true, false, 0.5f, 1.0f},
        {"toggle needs a press", toggle, noteOff, false, true, 0.0f, std::nullopt},
        {"momentary press, inverted", momentary, note, true, false, 0.5f, 0.2f},
        {"momentary release, inverted", momentary, noteOff, false, true, 0.5f, 0.9f},
        {"momentary neither", momentary, cc64, false, false, 0.5f, std::nullopt},
        {"relative up", relative, cc1, false, false, 0.5f, 0.5f + 1.0f / 127.0f},
        {"relative down one", relative, cc127, false, false, 0.5f, 0.5f - 1.0f / 127.0f},
        {"relative down 64", relative, cc64, false, false, 0.9f, 0.9f - 64.0f / 127.0f},
        {"relative nothing", relative, cc0, false, false, 0.5f, std::nullopt},
        {"relative stays in range", relative, cc127, false, false, 0.0f, 0.0f},
        {"relative, inverted",
         {Mode::relative, 0.0f, 1.0f, 0.0f, true},
         cc1,
         false,
         false,
         0.5f,
         0.5f - 1.0f / 127.0f},
        {"relative within a reversed range",
         {Mode::relative, 0.6f, 0.2f, 0.0f, false},
         {63, true, false},
         false,
         false,
         0.5f,
         0.6f},
        {"relative note press", relative, note, true, false, 0.5f, 0.5f + 1.0f / 127.0f},
        {"relative note release", relative, noteOff, false, true, 0.5f, std::nullopt},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // Declared outside the braces so that the audio thread scope covers the call to respond
        // and nothing else; the assertions run after it has ended.
        std::optional<float> value;
        {
            kv::test::AudioThreadScope audio("mappings::respond");
            value = mappings::respond(row.shape, row.input, row.pressed, row.released, row.current);
        }
        // Presence is compared first, so that `expected` is dereferenced below only when it holds
        // a value. A mismatch ends the whole test, and later rows are not run.
        ASSERT_EQ(value.has_value(), row.expected.has_value());
        if (value) {
            EXPECT_NEAR(*value, *row.expected, 1e-6f);
        }
    }
}

// The events list the status byte second, then two data bytes, and the message length last. The
// low four bits of the status count channels from 0 while a source counts from 1, so 0xB3 is
// channel 4 and 0xCF is channel 16.
TEST(MappingsLearn, WhichEventsCanBeLearnt) {
    json const macro{{"type", "macro"}, {"macro", 0}};
    json const command{{"type", "command"}, {"command", "looper.play"}};
    using mappings::SourceType;
    struct Case {
        char const* name;
        kv::MidiEvent event;
        json target;
        std::optional<mappings::Source> source;
    };
    // A program change carries no value, and it is refused for a parameter or macro but accepted
    // for a command. A note on at velocity 0 is a note off in MIDI, so it is not learnt. Data
    // bytes above 127 are refused in either place, and so is a control change that is one byte
    // short.
    Case const cases[] = {
        {"control change on channel 4", {0, 0xB3, 74, 10, 3}, macro, mappings::Source{SourceType::cc, 4, 74}},
        {"note on", {0, 0x90, 60, 100, 3}, paramTarget(), mappings::Source{SourceType::note, 1, 60}},
        {"note on at velocity 0", {0, 0x90, 60, 0, 3}, paramTarget(), std::nullopt},
        {"note off", {0, 0x8F, 60, 64, 3}, paramTarget(), std::nullopt},
        {"program change for a command",
         {0, 0xCF, 9, 0, 2},
         command,
         mappings::Source{SourceType::program, 16, 9}},
        {"program change for a macro", {0, 0xC0, 9, 0, 2}, macro, std::nullopt},
        {"program change for a parameter", {0, 0xC0, 9, 0, 2}, paramTarget(), std::nullopt},
        {"program change for a non-object", {0, 0xC0, 9, 0, 2}, json("scene"), std::nullopt},
        {"pitch bend", {0, 0xE0, 0, 64, 3}, macro, std::nullopt},
        {"channel pressure", {0, 0xD0, 30, 0, 2}, macro, std::nullopt},
        {"clock", {0, 0xF8, 0, 0, 1}, macro, std::nullopt},
        {"control change of two bytes", {0, 0xB0, 7, 0, 2}, macro, std::nullopt},
        {"a controller number past 127", {0, 0xB0, 200, 10, 3}, macro, std::nullopt},
        {"a control value past 127", {0, 0xB0, 7, 0x80, 3}, macro, std::nullopt},
        {"a note past 127", {0, 0x90, 0xFF, 100, 3}, paramTarget(), std::nullopt},
        {"a program past 127", {0, 0xC0, 0x80, 0, 2}, command, std::nullopt},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mappings::learnable(row.event, row.target), row.source);
    }
}

// The parameter's spec decides the mode, but only for a parameter target: the scene row passes the
// button's spec and still gets absolute.
TEST(MappingsLearn, DefaultModeFollowsTheParameter) {
    kv::ParamSpec button;
    button.flags.momentary = true;
    kv::ParamSpec onOff;
    onOff.kind = kv::ParamKind::toggle;
    kv::ParamSpec const knob;
    json bypass = paramTarget();
    // The bypass row has no spec, so the name of the parameter alone must make it a toggle.
    bypass["param"] = "bypass";
    struct Case {
        char const* name;
        json target;
        kv::ParamSpec const* spec;
        Mode mode;
    };
    Case const cases[] = {
        {"button", paramTarget(), &button, Mode::momentary},
        {"switch", paramTarget(), &onOff, Mode::toggle},
        {"knob", paramTarget(), &knob, Mode::absolute},
        {"no spec", paramTarget(), nullptr, Mode::absolute},
        {"bypass", bypass, nullptr, Mode::toggle},
        {"scene", {{"type", "scene"}, {"track", "t"}, {"scene", 0}}, &button, Mode::absolute},
        {"not an object", json(3), &button, Mode::absolute},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mappings::defaultMode(row.target, row.spec), row.mode);
    }
}

TEST(MappingsLearn, MakeMappingNamesTheModeOnlyForValues) {
    json const scene{{"type", "scene"}, {"track", "t"}, {"scene", "next"}};
    // A scene takes no value, so the toggle mode passed in is dropped from the result. Comparing
    // the dumped text proves that no further key slipped in; the keys appear in alphabetical
    // order.
    EXPECT_EQ(mappings::makeMapping({mappings::SourceType::program, 2, 5}, scene, Mode::toggle).dump(),
              R"({"source":{"channel":2,"number":5,"type":"program"},)"
              R"("target":{"scene":"next","track":"t","type":"scene"}})");
    json const macro{{"type", "macro"}, {"macro", 1}};
    EXPECT_EQ(mappings::makeMapping({mappings::SourceType::cc, 1, 7}, macro, Mode::absolute),
              (json{{"source", {{"type", "cc"}, {"channel", 1}, {"number", 7}}},
                    {"target", macro},
                    {"mode", "absolute"}}));
    json const made =
        mappings::makeMapping({mappings::SourceType::note, 3, 60}, paramTarget(), Mode::momentary);
    EXPECT_EQ(made["mode"], "momentary");
    // What makeMapping builds must pass validate: an empty optional means no complaint.
    EXPECT_FALSE(mappings::validate(json::array({made})));
    EXPECT_EQ(mappings::nameOf(Mode::relative), "relative");
}

TEST(MappingsLearn, LearntMappingReplacesThoseOfTheSameTarget) {
    json const target = paramTarget();
    json other = paramTarget();
    other["param"] = "tone";
    // `a` and `c` have different sources but the same target, so both must give way to the learnt
    // mapping, while `b` stays.
    json const a = ccOn(1, target), b = ccOn(2, other), c = ccOn(3, target);
    json const learnt = mappings::makeMapping({mappings::SourceType::cc, 1, 9}, target, Mode::absolute);
    json session{{"mappings", {a, b, c}}};

    auto const operations = mappings::learnOperations(session, learnt);
    // The removals run from the back, since each one shifts the entries after it: [a, b, c]
    // becomes [a, b], then [b]. With index 0 removed first, `c` would move to 1 and index 2 would
    // no longer exist. The insert at 1 counts on both removals being done and appends after `b`.
    EXPECT_EQ(operations, (std::vector{Operation::remove("/mappings/2"), Operation::remove("/mappings/0"),
                                       Operation::insert("/mappings/1", learnt)}));
    // The operations change the session in place, so they have to be applied in the order given,
    // and each must yield an inverse.
    for (auto const& operation : operations) ASSERT_TRUE(kv::applyOperation(session, operation).inverse);
    EXPECT_EQ(session["mappings"], (json{b, learnt}));

    // Without a list there is nothing to insert into, so a single operation sets a new list
    // holding the learnt mapping. The same happens below when 'mappings' is not a list, which
    // replaces the broken value.
    EXPECT_EQ(mappings::learnOperations(json::object(), learnt),
              std::vector{Operation::set("/mappings", json::array({learnt}))});
    EXPECT_EQ(mappings::learnOperations(json{{"mappings", "broken"}}, learnt),
              std::vector{Operation::set("/mappings", json::array({learnt}))});
    // No entry shares the target here, so nothing is removed and the insert goes to the end, at
    // index 1.
    EXPECT_EQ(mappings::learnOperations(json{{"mappings", {b}}}, learnt),
              std::vector{Operation::insert("/mappings/1", learnt)});
}

}  // namespace

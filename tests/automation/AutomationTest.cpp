/*
 * Exercises the automation section of a session from two sides: `validate` answers a malformed
 * section with a message, while the readers take malformed data and fall back to defaults. Other
 * tests pin down where a target's value is stored, which operations write a macro value, and how a
 * macro position is bent and scaled into a target's range. The sessions are plain JSON, built by
 * the helpers below or parsed from literals, so no engine is involved. The shaping test also runs
 * under the audio thread guard, because `shape` must not allocate.
 */
#include "AudioThreadGuard.h"
#include "kv/automation/Automation.h"
#include "kv/base/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using kv::json;
using kv::Operation;
namespace automation = kv::automation;

namespace {

json target(char const* track = "t", char const* node = "amp", char const* param = "gain") {
    return json{{"track", track}, {"node", node}, {"param", param}};
}

/// A target with more members, such as a range and a curve.
json target(json extra, char const* node = "amp", char const* param = "gain") {
    // The literal "t" matches the `char const*` overload without a conversion to json, so this
    // calls the function above and does not recurse.
    json result = target("t", node, param);
    // `update` adds the members of `extra` and overwrites those with the same key.
    result.update(extra);
    return result;
}

// The section may be of any JSON type, so a test can put an array where an object belongs.
json withAutomation(json section) {
    return json{{"version", 1}, {"tracks", json::array()}, {"automation", std::move(section)}};
}

TEST(AutomationValidate, ComplainsInPlainWords) {
    json macroTarget = target();
    struct Case {
        char const* name;
        json section;
        char const* complaint;
    };
    // Each row pairs a section with its exact message, and empty text means it is accepted. The
    // limits are tested on both sides: 64 slots pass and 65 fail, 8 macros pass and 9 fail.
    // Numbers may be integers, but a boolean is not a number. A range whose 'min' is above its
    // 'max' is valid.
    Case const cases[] = {
        {"empty", json::object(), ""},
        {"not an object", json::array(), "'automation' must be an object"},
        {"64 slots", {{"slots", json(64, nullptr)}}, ""},
        {"65 slots", {{"slots", json(65, nullptr)}}, "automation: 'slots' is a list of at most 64"},
        {"slots an object", {{"slots", json::object()}}, "automation: 'slots' is a list of at most 64"},
        {"slot target", {{"slots", {nullptr, target()}}}, ""},
        {"slot without param",
         {{"slots", {{{"track", "t"}, {"node", "n"}}}}},
         "automation: every slot is null or names a 'track', 'node' and 'param'"},
        {"slot with numeric track",
         {{"slots", {{{"track", 1}, {"node", "n"}, {"param", "p"}}}}},
         "automation: every slot is null or names a 'track', 'node' and 'param'"},
        {"8 macros", {{"macros", json(8, json::object())}}, ""},
        {"9 macros", {{"macros", json(9, json::object())}}, "automation: 'macros' is a list of at most 8"},
        {"macro a number", {{"macros", {1}}}, "automation: every macro is an object"},
        {"macro name a number", {{"macros", {{{"name", 1}}}}}, "automation: a macro's 'name' is text"},
        {"macro value 1.5",
         {{"macros", {{{"value", 1.5}}}}},
         "automation: a macro's 'value' runs from 0 to 1"},
        {"macro value true",
         {{"macros", {{{"value", true}}}}},
         "automation: a macro's 'value' runs from 0 to 1"},
        {"macro value 1", {{"macros", {{{"value", 1}}}}}, ""},
        {"targets an object",
         {{"macros", {{{"targets", json::object()}}}}},
         "automation: a macro's 'targets' is a list"},
        {"null target",
         {{"macros", {{{"targets", {nullptr}}}}}},
         "automation: every macro target names a 'track', 'node' and 'param'"},
        {"reversed range", {{"macros", {{{"targets", {target(json{{"min", 0.8}, {"max", 0.2}})}}}}}}, ""},
        {"max above 1",
         {{"macros", {{{"targets", {target(json{{"max", 1.2}})}}}}}},
         "automation: a macro target's 'min' and 'max' run from 0 to 1"},
        {"min text",
         {{"macros", {{{"targets", {target(json{{"min", "0"}})}}}}}},
         "automation: a macro target's 'min' and 'max' run from 0 to 1"},
        {"curve -1.5",
         {{"macros", {{{"targets", {target(json{{"curve", -1.5}})}}}}}},
         "automation: a macro target's 'curve' runs from -1 to 1"},
        {"curve -1", {{"macros", {{{"targets", {target(json{{"curve", -1}})}}}}}}, ""},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const complaint = automation::validate(row.section);
        // No complaint is compared as empty text, which lets one table hold accepted and refused
        // sections alike.
        EXPECT_EQ(complaint ? complaint->message : "", row.complaint);
    }
}

TEST(AutomationRead, MissingSectionReadsAsEmpty) {
    // Four sessions that hold nothing usable: no section, a session that is not an object, a
    // section that is not an object, and a section whose members have the wrong types. None of
    // them may fail in the readers.
    for (json const& session : {json{{"tracks", json::array()}}, json("x"), withAutomation(json::array()),
                                withAutomation({{"slots", json::object()}, {"macros", 5}})}) {
        SCOPED_TRACE(session.dump());
        EXPECT_FALSE(automation::slotOf(session, 0));
        EXPECT_TRUE(automation::macroTargetsOf(session, 0).empty());
        EXPECT_EQ(automation::macroValueOf(session, 0), 0.0f);
        EXPECT_EQ(automation::macroNameOf(session, 0), "Macro 1");
        // Default names count from one, so index 6 gives "Macro 7", even though no such macro is
        // stored.
        EXPECT_EQ(automation::macroNameOf(session, 6), "Macro 7");
    }
}

TEST(AutomationRead, SlotsAndMacros) {
    // Slot 0 is null and slot 1 is set. The first macro mixes good and bad targets, the second has
    // an empty name and a value outside the range, and the third is not an object at all.
    json const session =
        withAutomation({{"slots", {nullptr, target("t", "n/1", "p")}},
                        {"macros",
                         {{{"name", "Boost"},
                           {"value", 0.25},
                           {"targets",
                            {{{"track", "t"}, {"param", "gain"}},  // no node: skipped
                             target(),
                             target(json{{"min", 0.2}, {"max", 0.1}, {"curve", -0.5}}, "drive", "level"),
                             target(json{{"min", "low"}, {"max", 1e300}}, "x", "y")}}},
                          {{"name", ""}, {"value", 7}},
                          "not a macro"}}});
    // A null slot and an index past the end of the list (slot 2 below) both read as no target.
    EXPECT_FALSE(automation::slotOf(session, 0));
    EXPECT_EQ(automation::slotOf(session, 1), (automation::Target{"t", "n/1", "p"}));
    EXPECT_FALSE(automation::slotOf(session, 2));

    auto const targets = automation::macroTargetsOf(session, 0);
    // Four targets are listed and the one without a node is dropped, which leaves three. The rest
    // move up, so an index here is not the target's index in the document.
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].target, (automation::Target{"t", "amp", "gain"}));
    EXPECT_EQ(targets[0].min, 0.0f);
    EXPECT_EQ(targets[0].max, 1.0f);
    EXPECT_EQ(targets[0].curve, 0.0f);
    // The reversed range is kept as written: the reader does not swap 'min' and 'max'.
    EXPECT_EQ(targets[1].min, 0.2f);
    EXPECT_EQ(targets[1].max, 0.1f);
    EXPECT_EQ(targets[1].curve, -0.5f);
    EXPECT_EQ(targets[2].min, 0.0f);                               // not a number: the default
    EXPECT_EQ(targets[2].max, std::numeric_limits<float>::max());  // narrowed, not clamped

    EXPECT_EQ(automation::macroValueOf(session, 0), 0.25f);
    EXPECT_EQ(automation::macroValueOf(session, 1), 1.0f);  // clamped
    EXPECT_EQ(automation::macroValueOf(session, 2), 0.0f);
    EXPECT_EQ(automation::macroNameOf(session, 0), "Boost");
    // An empty name counts as no name, so the macro gets the default for its position.
    EXPECT_EQ(automation::macroNameOf(session, 1), "Macro 2");
    EXPECT_EQ(automation::macroNameOf(session, 2), "Macro 3");
}

TEST(AutomationPlace, PointsAtTheValueInForce) {
    // Track "t" stands at index 1 and has scene 1 in force. That scene overrides only the gain of
    // "amp" and the bypass of "cab", so other values of the track must be found on the nodes.
    json const session = json::parse(R"({"tracks": [
        {"id": "other", "rig": {"nodes": []}},
        {"id": "t", "scene": 1, "rig": {
            "nodes": [{"id": "cab"}, {"id": "a/b", "params": {"g~x": 1}}, {"id": "amp"}],
            "scenes": [{}, {"params": {"amp": {"gain": 0.3}}, "bypass": {"cab": false}}]}},
        {"id": "plain", "rig": {"nodes": [{"id": "amp"}]}}]})");
    struct Case {
        automation::Target target;
        std::optional<std::string> path;
        // Positions in the session's `tracks` and in that track's `nodes`. They are not compared
        // when no path is expected.
        std::size_t track, node;
    };
    // A value held by the scene in force gives a path into that scene; otherwise the path leads to
    // the node. The gain of "amp" thus lands in scenes/1, while its tone, which the scene does not
    // hold, lands in nodes/2/params, even though nothing is stored there yet. "bypass" is not
    // looked up among the params but is a member of its own. In a JSON pointer "~" is written
    // "~0", so "g~x" becomes "g~0x".
    Case const cases[] = {
        {{"t", "amp", "gain"}, "/tracks/1/rig/scenes/1/params/amp/gain", 1, 2},
        {{"t", "amp", "tone"}, "/tracks/1/rig/nodes/2/params/tone", 1, 2},
        {{"t", "cab", "bypass"}, "/tracks/1/rig/scenes/1/bypass/cab", 1, 0},
        {{"t", "amp", "bypass"}, "/tracks/1/rig/nodes/2/bypass", 1, 2},
        {{"t", "a/b", "g~x"}, "/tracks/1/rig/nodes/1/params/g~0x", 1, 1},
        {{"plain", "amp", "bypass"}, "/tracks/2/rig/nodes/0/bypass", 2, 0},
        {{"plain", "amp", "gain"}, "/tracks/2/rig/nodes/0/params/gain", 2, 0},
        {{"missing", "amp", "gain"}, std::nullopt, 0, 0},
        {{"t", "missing", "gain"}, std::nullopt, 0, 0},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.target.track + "/" + row.target.node + "/" + row.target.param);
        auto const place = automation::placeOf(session, row.target);
        // The assertion ends the test on a mismatch, so past the `continue` both optionals hold a
        // value and may be dereferenced.
        ASSERT_EQ(place.has_value(), row.path.has_value());
        if (!place) continue;
        EXPECT_EQ(place->path, *row.path);
        EXPECT_EQ(place->track, row.track);
        EXPECT_EQ(place->node, row.node);
    }
    // The node id holding "/" is written escaped.
    EXPECT_EQ(automation::placeOf(session, {"t", "a/b", "bypass"})->path, "/tracks/1/rig/nodes/1/bypass");
    // A track or node without an id is found by the empty id.
    json const noIds = json::parse(R"({"tracks": [{"rig": {"nodes": [{"module": "m"}]}}]})");
    EXPECT_EQ(automation::placeOf(noIds, {"", "", "p"})->path, "/tracks/0/rig/nodes/0/params/p");
}

TEST(AutomationPlace, EscapesNodeIdsInScenePaths) {
    // Scene params are keyed by node id, so here the id itself enters the path and its "/" becomes
    // "~1". Paths into `nodes` use the index instead. The track names no scene, and scene 0 is
    // used.
    json const session = json::parse(R"({"tracks": [{"id": "t", "rig": {
        "nodes": [{"id": "a/b"}], "scenes": [{"params": {"a/b": {"p": 1}}}]}}]})");
    EXPECT_EQ(automation::placeOf(session, {"t", "a/b", "p"})->path, "/tracks/0/rig/scenes/0/params/a~1b/p");
}

TEST(MacroValueOperations, CreateWhatIsMissing) {
    // Parents come before children, because each operation writes into what the one before it
    // made: the section, the list, macros 0 to 2, and last the value.
    EXPECT_EQ(automation::macroValueOperations(json{{"tracks", json::array()}}, 2, 0.3f),
              (std::vector{Operation::set("/automation", json::object()),
                           Operation::set("/automation/macros", json::array()),
                           Operation::insert("/automation/macros/0", json::object()),
                           Operation::insert("/automation/macros/1", json::object()),
                           Operation::insert("/automation/macros/2", json::object()),
                           Operation::set("/automation/macros/2/value", double(0.3f))}));
    json const three = withAutomation({{"macros", json(3, json::object())}});
    // Macro 1 already exists, so a single operation is enough.
    EXPECT_EQ(automation::macroValueOperations(three, 1, 0.5f),
              std::vector{Operation::set("/automation/macros/1/value", 0.5)});
    // With three macros present, index 4 needs the two inserts at 3 and 4 before the value can be
    // set.
    EXPECT_EQ(automation::macroValueOperations(three, 4, 1.5f),
              (std::vector{Operation::insert("/automation/macros/3", json::object()),
                           Operation::insert("/automation/macros/4", json::object()),
                           Operation::set("/automation/macros/4/value", 1.5)}));  // not clamped
    // The section exists but its list does not, so the operations start at the list.
    EXPECT_EQ(automation::macroValueOperations(withAutomation(json::object()), 0, 0.0f),
              (std::vector{Operation::set("/automation/macros", json::array()),
                           Operation::insert("/automation/macros/0", json::object()),
                           Operation::set("/automation/macros/0/value", 0.0)}));
    // No session may hold a ninth macro: nothing to commit, however large the index.
    for (std::size_t const beyond : {std::size_t{8}, std::numeric_limits<std::size_t>::max()})
        EXPECT_TRUE(automation::macroValueOperations(three, beyond, 0.5f).empty()) << beyond;
    // The value is stored as the nearest single-precision number, widened.
    EXPECT_NE(automation::macroValueOperations(three, 1, 0.3f)[0].value.get<double>(), 0.3);
}

TEST(MacroValueOperations, ApplyToTheSession) {
    json session{{"tracks", json::array()}};
    // The operations are worked out once, before the loop starts, so changing the session inside
    // it does not affect them. They must be applied in order, and a missing inverse counts as a
    // failure.
    for (auto const& operation : automation::macroValueOperations(session, 2, 0.75f))
        ASSERT_TRUE(kv::applyOperation(session, operation).inverse);
    // 0.75 is exact in single precision, so the value survives the trip through double and can be
    // compared for equality.
    EXPECT_EQ(automation::macroValueOf(session, 2), 0.75f);
    EXPECT_FALSE(automation::validate(session["automation"]));
}

TEST(Shape, BendsAndSpansTheRange) {
    struct Case {
        float x, min, max, curve, expected;
    };
    // The expected values follow x raised to 4^-curve, then min + (max - min) * bent, clamped to
    // 0..1. With curve 0.5 the exponent is 0.5, so 0.5 becomes 0.7071068; with curve -1 it is 4,
    // giving 0.0625. In the row with the range 0.5 to 1.5, x = 1 reaches 1.5 and is cut to 1. An x
    // that is not a number gives 0 here.
    Case const cases[] = {
        {0.5f, 0.0f, 1.0f, 0.0f, 0.5f},
        {0.5f, 0.0f, 1.0f, 1.0f, 0.8408964f},  // the fourth root of 0.5
        {0.5f, 0.0f, 1.0f, -1.0f, 0.0625f},    // 0.5 to the fourth
        {0.5f, 0.0f, 1.0f, -1.5f, 0.0625f},    // beyond -1 counts as -1
        {0.5f, 0.0f, 1.0f, 3.0f, 0.8408964f},  // beyond 1 counts as 1
        {0.5f, 0.0f, 1.0f, 0.5f, 0.7071068f},  // square root
        {-0.5f, 0.0f, 1.0f, 0.0f, 0.0f},       // x clamped first
        {1.5f, 0.2f, 0.6f, 0.0f, 0.6f},
        {0.0f, 0.8f, 0.2f, 0.0f, 0.8f},  // reversed range
        {1.0f, 0.8f, 0.2f, 0.0f, 0.2f},
        {0.5f, 0.25f, 0.75f, 0.0f, 0.5f},
        {1.0f, 0.5f, 1.5f, 0.0f, 1.0f},  // the result is clamped to 0..1
        {std::nanf(""), 0.0f, 1.0f, 0.0f, 0.0f},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(testing::Message()
                     << row.x << " " << row.min << ".." << row.max << " curve " << row.curve);
        // Declared outside the guarded scope so that the check below, which may allocate when it
        // builds a message, runs after the guard has ended.
        float shaped;
        {
            kv::test::AudioThreadScope audio("automation::shape");
            shaped = automation::shape(row.x, row.min, row.max, row.curve);
        }
        EXPECT_NEAR(shaped, row.expected, 1e-6f);
    }
}

}  // namespace

/*
 * Checks the setlist requests by their replies and by which setlist and step are playing
 * afterwards. playingOf() condenses the state to a short text, so a wrong move and an unexpected
 * end of playing both show up as a plain difference. State builds up on the stage within a test: a
 * request starts from the setlist and step that the previous one left, and a refused one must
 * leave them as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BridgeStage.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;

// Shared by the rows whose 'to' is missing or of the wrong form. It is compared exactly, quotes
// included.
constexpr char const* toComplaint =
    R"('setlist.step' needs 'to': a step's number (from 0), "next" or "previous")";

/// The "active" member's path and step, or "none".
std::string playingOf(json const& state) {
    // at() throws when a member is missing, so a state without "active" fails the test instead of
    // passing as "none". With step 2 of Three playing, the result is "setlists/Three.kvsetlist@2".
    json const& active = state.at("active");
    if (active.is_null()) return "none";
    return active.at("path").get<std::string>() + "@" +
           std::to_string(active.at("step").get<std::uint64_t>());
}

TEST(SetlistRequests, Table) {
    struct Case {
        char const* what;
        char const* name;
        json params;
        char const* error;    ///< empty: answered
        char const* playing;  ///< afterwards
    };
    json const open = json{{"path", BridgeStage::three}};
    // The rows depend on their order; moving or adding one shifts what the later ones must expect.
    // Requests count steps from 0 and messages from 1, so asking for 3 is refused with "no step
    // 4". Going back from the first step or on from the last is answered and stays where it is.
    std::vector<Case> const cases = {
        {"step with nothing playing", "setlist.step", json{{"to", "next"}}, "no setlist is playing", "none"},
        {"close with nothing playing", "setlist.close", nullptr, "", "none"},
        {"open without path", "setlist.open", json::object(), "'setlist.open' needs a 'path'", "none"},
        {"open with a fractional step", "setlist.open", json{{"path", BridgeStage::three}, {"step", 1.0}},
         "'step' must be a whole number", "none"},
        {"open past the end", "setlist.open", json{{"path", BridgeStage::three}, {"step", 3}},
         "this setlist has no step 4", "none"},
        {"open", "setlist.open", open, "", "setlists/Three.kvsetlist@0"},
        {"previous on the first", "setlist.step", json{{"to", "previous"}}, "", "setlists/Three.kvsetlist@0"},
        {"to 2", "setlist.step", json{{"to", 2}}, "", "setlists/Three.kvsetlist@2"},
        {"next on the last", "setlist.step", json{{"to", "next"}}, "", "setlists/Three.kvsetlist@2"},
        {"no argument", "setlist.step", nullptr, toComplaint, "setlists/Three.kvsetlist@2"},
        {"empty object", "setlist.step", json::object(), toComplaint, "setlists/Three.kvsetlist@2"},
        {"2.0", "setlist.step", json{{"to", 2.0}}, toComplaint, "setlists/Three.kvsetlist@2"},
        {"\"2\"", "setlist.step", json{{"to", "2"}}, toComplaint, "setlists/Three.kvsetlist@2"},
        {"-1", "setlist.step", json{{"to", -1}}, toComplaint, "setlists/Three.kvsetlist@2"},
        {"past the end", "setlist.step", json{{"to", 3}}, "this setlist has no step 4",
         "setlists/Three.kvsetlist@2"},
        {"previous", "setlist.step", json{{"to", "previous"}}, "", "setlists/Three.kvsetlist@1"},
        {"save without setlist", "setlist.save", json::object(), "'setlist.save' needs a 'setlist'",
         "setlists/Three.kvsetlist@1"},
        {"save a non-setlist", "setlist.save", json{{"setlist", 5}}, "a setlist is a JSON object",
         "setlists/Three.kvsetlist@1"},
        {"remove without path", "setlist.remove", json{{"path", 3}}, "'setlist.remove' needs a 'path'",
         "setlists/Three.kvsetlist@1"},
        {"remove a missing one", "setlist.remove", json{{"path", "setlists/None.kvsetlist"}},
         "there is no setlist 'setlists/None.kvsetlist'", "setlists/Three.kvsetlist@1"},
        {"close", "setlist.close", json::object(), "", "none"},
    };
    BridgeStage stage;
    for (Case const& c : cases) {
        json const reply = stage.call(c.name, c.params);
        // A successful reply has no "error", so the default "" matches the rows that expect an
        // answer.
        EXPECT_EQ(reply.value("error", ""), c.error) << c.what;
        // The std::string makes this compare the text; two char pointers would be compared by
        // address. Removing is left out because it answers with an empty object, not with the
        // state.
        if (reply["ok"] == true && c.name != std::string("setlist.remove")) {
            EXPECT_EQ(reply["value"], stage.endpoint->setlistState()) << c.what;
        }
        // Runs for refused rows too, which is how they are shown to leave the playing step alone.
        EXPECT_EQ(playingOf(stage.endpoint->setlistState()), c.playing) << c.what;
    }
}

TEST(SetlistRequests, StateNamesTheProblemOfAStepThatDidNotLoad) {
    BridgeStage stage;
    // Opening succeeds although the preset of step 1 is gone: the setlist becomes active at that
    // step and the reason is carried in "problem".
    json const opened = stage.value("setlist.open", json{{"path", BridgeStage::missing}, {"step", 1}});
    json const& active = opened["active"];
    EXPECT_EQ(active["path"], BridgeStage::missing);
    EXPECT_EQ(active["step"], 1);
    EXPECT_EQ(active["problem"], "there is no preset 'presets/Gone.kvpreset'");
    EXPECT_EQ(active["setlist"]["name"], "Missing");
    EXPECT_EQ(active["setlist"]["format"], 1);
    json const next = stage.value("setlist.step", json{{"to", "next"}});
    // Moving on to a step that loads clears the problem again, and the session then holds that
    // step's preset.
    EXPECT_TRUE(next["active"]["problem"].is_null());
    EXPECT_EQ(stage.session()["ui"]["presetName"], "B");
}

TEST(SetlistRequests, ListCarriesStateAndSetlists) {
    BridgeStage stage;
    (void)stage.value("setlist.open", json{{"path", BridgeStage::three}});
    json const listed = stage.value("setlist.list");
    // The reply holds "active" beside "setlists", so playingOf() can read it like a state.
    EXPECT_EQ(playingOf(listed), "setlists/Three.kvsetlist@0");
    std::vector<std::string> paths;
    for (json const& entry : listed["setlists"]) paths.push_back(entry["path"]);
    // Missing is listed like any other setlist, although one of its presets does not exist.
    EXPECT_EQ(paths, (std::vector<std::string>{"setlists/Missing.kvsetlist", "setlists/Three.kvsetlist"}));
    EXPECT_EQ(stage.error("setlist.list", json{{"refresh", 1}}).rfind("the engine failed: ", 0), 0u);
}

TEST(SetlistRequests, SavingOverThePlayingSetlistKeepsItsStepWithinTheNewLength) {
    BridgeStage stage;
    // Five steps, with the last one, index 4, playing after the open below.
    stage.writeSetlist(
        "Five",
        {kv::test::bridge::stepFor("presets/A.kvpreset"), kv::test::bridge::stepFor("presets/B.kvpreset"),
         kv::test::bridge::stepFor("presets/C.kvpreset"), kv::test::bridge::stepFor("presets/A.kvpreset"),
         kv::test::bridge::stepFor("presets/B.kvpreset")});
    (void)stage.value("setlist.open", json{{"path", "setlists/Five.kvsetlist"}, {"step", 4}});
    json shorter = kv::setlist::toJson(stage.engine->activeSetlist()->setlist);
    // After the first erase the old step 4 moves down to index 3, so erasing index 3 twice drops
    // the last two steps and leaves three.
    shorter["steps"].erase(3);
    shorter["steps"].erase(3);
    EXPECT_EQ(stage.value("setlist.save", json{{"setlist", shorter}, {"replace", "setlists/Five.kvsetlist"}}),
              (json{{"path", "setlists/Five.kvsetlist"}}));
    // Step 4 no longer exists among three steps, so playing moves to the last one, 2.
    EXPECT_EQ(playingOf(stage.endpoint->setlistState()), "setlists/Five.kvsetlist@2");

    // Without 'replace' an existing file is not overwritten; the new one gets a number added to
    // its name.
    json const saved = stage.value("setlist.save", json{{"setlist", shorter}});
    EXPECT_EQ(saved, (json{{"path", "setlists/Five (2).kvsetlist"}}));
    EXPECT_EQ(stage.value("setlist.remove", json{{"path", "setlists/Five.kvsetlist"}}), json::object());
    // Removing the playing setlist ends playing; the copy saved a moment ago does not take its
    // place.
    EXPECT_EQ(playingOf(stage.endpoint->setlistState()), "none");
    EXPECT_FALSE(std::filesystem::exists(stage.user / "setlists/Five.kvsetlist"));
}

}  // namespace

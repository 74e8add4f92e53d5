/*
 * Sends the preset requests through a BridgeStage and checks the replies together with what they
 * leave behind: the session, the files below stage.user and the events. error() gives the failure
 * text, empty when the request succeeded, and value() gives the answer of a request that did. Each
 * test builds its own stage, but inside a test the requests run in order and later expectations
 * rest on the files and the session that earlier ones produced.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BridgeStage.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;
using kv::test::bridge::rigPreset;

// One stage takes the whole table, and the checks after the loop cover all rows at once, so they
// show that some row left a trace but not which one.
TEST(PresetRequests, RefusalsChangeNothing) {
    struct Case {
        char const* name;
        json params;
        char const* error;
    };
    // The form of a 'track' is checked apart from its existence: 1.0, -1, "0", true and null are
    // not whole numbers, while 3 and 99 have the right form but name no track. Texts are compared
    // exactly, including the one for preset.save with an empty object, which names preset.make.
    std::vector<Case> const cases = {
        {"preset.load", nullptr, "'preset.load' needs a 'preset'"},
        {"preset.load", json::array(), "'preset.load' needs a 'preset'"},
        {"preset.load", json{{"preset", rigPreset("A")}, {"track", 1.0}}, "'track' must be a whole number"},
        {"preset.load", json{{"preset", rigPreset("A")}, {"track", -1}}, "'track' must be a whole number"},
        {"preset.load", json{{"preset", rigPreset("A")}, {"track", "0"}}, "'track' must be a whole number"},
        {"preset.load", json{{"preset", rigPreset("A")}, {"track", 3}}, "there is no track 3"},
        {"preset.make", nullptr, "'preset.make' needs a 'kind'"},
        {"preset.make", json{{"kind", 1}}, "'preset.make' needs a 'kind'"},
        {"preset.make", json{{"kind", "song"}}, "a preset is a 'rig' or a 'session'"},
        {"preset.make", json{{"kind", "rig"}, {"track", 99}}, "there is no track 99"},
        {"preset.make", json{{"kind", "rig"}, {"track", nullptr}}, "'track' must be a whole number"},
        {"preset.open", json::object(), "'preset.open' needs a 'path'"},
        {"preset.open", json{{"path", 5}}, "'preset.open' needs a 'path'"},
        {"preset.open", json{{"path", "presets/A.kvpreset"}, {"track", true}},
         "'track' must be a whole number"},
        {"preset.open", json{{"path", "presets/None.kvpreset"}},
         "there is no preset 'presets/None.kvpreset'"},
        {"preset.save", nullptr, "'preset.save' needs a 'kind'"},
        {"preset.save", json::object(), "'preset.make' needs a 'kind'"},
        {"preset.save", json{{"kind", "rig"}, {"replace", "presets/../A.kvpreset"}},
         "can't save over 'presets/../A.kvpreset'"},
        {"preset.remove", nullptr, "'preset.remove' needs a 'path'"},
        {"preset.remove", json{{"path", "presets/None.kvpreset"}},
         "there is no preset 'presets/None.kvpreset'"},
    };
    BridgeStage stage;
    // EXPECT carries on after a mismatch, so a single run reports each row that differs.
    for (Case const& c : cases)
        EXPECT_EQ(stage.error(c.name, c.params), c.error) << c.name << " " << c.params;
    EXPECT_EQ(stage.revision(), 0u);
    EXPECT_TRUE(stage.events.empty());
    EXPECT_TRUE(std::filesystem::exists(stage.user / "presets/A.kvpreset"));
}

TEST(PresetRequests, LoadReadsTheTrackAndPassesTheEnginesNotes) {
    BridgeStage stage;
    // The key is present here but its value is null. That some text comes back is enough; its
    // wording is not pinned.
    std::string const reading = stage.error("preset.load", json{{"preset", nullptr}});
    EXPECT_FALSE(reading.empty());
    EXPECT_EQ(stage.revision(), 0u);
    EXPECT_EQ(stage.value("preset.load", json{{"preset", rigPreset("One")}, {"track", 0}}),
              (json{{"notes", json::array()}}));
    EXPECT_EQ(stage.session()["ui"]["presetName"], "One");
    // A preset handed over as JSON has no library file, so the session takes its name but no path.
    // Opening one by path sets both.
    EXPECT_FALSE(stage.session()["ui"].contains("presetPath"));
}

TEST(PresetRequests, Make) {
    BridgeStage stage;
    // Track 99 is refused for a rig, but a session preset is made regardless of it.
    json const session = stage.value("preset.make", json{{"kind", "session"}, {"track", 99}})["preset"];
    EXPECT_EQ(session["kind"], "session");
    // A 'meta' that is not an object is no failure; the preset simply gets an empty name.
    json const rig = stage.value("preset.make", json{{"kind", "rig"}, {"meta", "x"}})["preset"];
    EXPECT_EQ(rig["kind"], "rig");
    EXPECT_EQ(rig["meta"]["name"], "");
    json const named =
        stage.value("preset.make", json{{"kind", "rig"}, {"meta", {{"name", "Crunch"}}}})["preset"];
    EXPECT_EQ(named["meta"]["name"], "Crunch");
    // The request gave no track, yet the result must equal what the engine makes for track 0 from
    // the same meta.
    EXPECT_EQ(named,
              stage.engine->makePreset(kv::preset::Kind::rig, kv::preset::metaFromJson(named["meta"]), 0));
}

TEST(PresetRequests, ListOpenSaveAndRemove) {
    BridgeStage stage;
    json const listed = stage.value("preset.list")["presets"];
    std::vector<std::string> paths;
    for (json const& entry : listed) paths.push_back(entry["path"]);
    // The vectors are compared element by element, so the order of the list is checked as well as
    // its content.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"presets/A.kvpreset", "presets/B.kvpreset", "presets/C.kvpreset"}));
    EXPECT_EQ(listed[0], kv::preset::toJson(stage.engine->presets().entries()[0]));
    // A 'refresh' of the wrong type comes back as an engine failure. rfind with position 0 only
    // tests the prefix, so the rest of the text is free to change.
    EXPECT_EQ(stage.error("preset.list", json{{"refresh", "yes"}}).rfind("the engine failed: ", 0), 0u);

    EXPECT_EQ(stage.value("preset.open", json{{"path", "presets/B.kvpreset"}}),
              (json{{"notes", json::array()}}));
    EXPECT_EQ(stage.session()["ui"]["presetName"], "B");
    EXPECT_EQ(stage.session()["ui"]["presetPath"], "presets/B.kvpreset");

    // A folder that is not a text files the preset at the top of "presets/".
    stage.events.clear();
    json const saved =
        stage.value("preset.save", json{{"kind", "rig"}, {"meta", {{"name", "Mine"}}}, {"folder", 7}});
    EXPECT_EQ(saved, (json{{"path", "presets/Mine.kvpreset"}}));
    EXPECT_TRUE(std::filesystem::exists(stage.user / "presets/Mine.kvpreset"));
    EXPECT_EQ(stage.session()["ui"]["presetName"], "Mine");
    EXPECT_EQ(stage.session()["ui"]["presetPath"], "presets/Mine.kvpreset");
    // The events were cleared just before the save, so this single event belongs to it.
    ASSERT_EQ(stage.events.size(), 1u);
    EXPECT_EQ(stage.events[0].payload["label"], "Save preset");

    json const filed =
        stage.value("preset.save", json{{"kind", "rig"}, {"meta", {{"name", "Mine"}}}, {"folder", "Gig"}});
    EXPECT_EQ(filed, (json{{"path", "presets/Gig/Mine.kvpreset"}}));
    // 'replace' wins over 'folder': the preset stays at its old path and "X" is ignored, even
    // though the kind changes from rig to session.
    json const over = stage.value(
        "preset.save", json{{"kind", "session"}, {"replace", "presets/Mine.kvpreset"}, {"folder", "X"}});
    EXPECT_EQ(over, (json{{"path", "presets/Mine.kvpreset"}}));

    EXPECT_EQ(stage.value("preset.remove", json{{"path", "presets/Mine.kvpreset"}}), json::object());
    EXPECT_FALSE(std::filesystem::exists(stage.user / "presets/Mine.kvpreset"));
}

TEST(PresetRequests, RefreshedListIsAnnouncedOnce) {
    BridgeStage stage;
    // The file is written straight to disk, without a request, so the engine has to find it by
    // refreshing.
    kv::test::writeFile(stage.user / "presets/D.kvpreset", rigPreset("D").dump());
    json const before = stage.value("preset.list", json{{"refresh", true}})["presets"];
    // The refresh may still be running on the worker pool when its reply is sent. That is why the
    // first list is only held to at most 4 entries, and exactly 4 are expected after this wait.
    stage.engine->workerPool().waitIdle();
    EXPECT_EQ(stage.value("preset.list")["presets"].size(), 4u);
    EXPECT_LE(before.size(), 4u);
    // The second update must stay silent: the change is announced once, not on every tick.
    stage.endpoint->update();
    stage.endpoint->update();
    EXPECT_EQ(stage.eventNames(), (std::vector<std::string>{"presets.changed"}));
    EXPECT_EQ(stage.events[0].payload, json::object());
}

}  // namespace

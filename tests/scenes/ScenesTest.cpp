/*
 * Checks how a scene, a set of parameter and bypass overrides, is chosen for a track and laid over
 * its rig. One step turns a track's stored scene value into a usable index or nothing; the other
 * takes such an index and returns the rig, or one of its nodes, as it should sound. Malformed
 * input is expected to fall back to a default or be passed over instead of raising an error.
 */
#include "kv/base/Json.h"
#include "kv/scenes/Scenes.h"

#include <gtest/gtest.h>

using kv::json;
namespace scenes = kv::scenes;

namespace {

// The scene list is put in unchecked, so a test can pass an object where a list belongs. The two
// nodes differ on purpose: amp has params but no bypass, drive has bypass but no params.
json rigWithScenes(json sceneList) {
    return json{{"nodes",
                 {{{"id", "amp"}, {"module", "core.amp"}, {"params", {{"gain", 0.5}, {"tone", 0.4}}}},
                  {{"id", "drive"}, {"module", "core.drive"}, {"bypass", false}}}},
                {"connections", json::array()},
                {"scenes", std::move(sceneList)}};
}

// A null scene leaves the key out altogether, which is how the case without a scene key is made.
json trackWith(json rig, json scene) {
    json track{{"id", "t"}, {"rig", std::move(rig)}};
    if (!scene.is_null()) track["scene"] = std::move(scene);
    return track;
}

TEST(ActiveScene, ClampsAndDefaultsTheIndex) {
    json const three = rigWithScenes(json::array({json::object(), json::object(), json::object()}));
    struct Case {
        char const* name;
        json track;
        // An empty value means the rig offers no scene at all, which is different from index 0.
        std::optional<std::size_t> active;
    };
    // With three scenes, 7 is pulled back to 2 and -1 becomes 0. A number stored as 1.0 is not a
    // whole number in JSON terms, so it gives 0 and not 1.
    Case const cases[] = {
        {"no scene key", trackWith(three, nullptr), 0},
        {"in range", trackWith(three, 1), 1},
        {"past the end selects the last", trackWith(three, 7), 2},
        {"negative counts as 0", trackWith(three, -1), 0},
        {"fraction counts as 0", trackWith(three, 1.5), 0},
        {"1.0 counts as 0", trackWith(three, 1.0), 0},
        {"text counts as 0", trackWith(three, "2"), 0},
        {"no scenes", trackWith(json{{"nodes", json::array()}}, 1), std::nullopt},
        {"empty scenes", trackWith(rigWithScenes(json::array()), 0), std::nullopt},
        {"scenes not a list", trackWith(rigWithScenes(json::object()), 0), std::nullopt},
        {"rig not an object", trackWith(json::array(), 0), std::nullopt},
        {"track not an object", json("t"), std::nullopt},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scenes::activeOf(row.track), row.active);
    }
}

TEST(EffectiveRig, LaysTheSceneOverTheNodes) {
    // Mixes overrides that fit with ones that must be ignored: text for a numeric parameter, a
    // list as a value, an unknown node and a bypass that is not true or false.
    json const scene{{"name", "Lead"},
                     {"params",
                      {{"amp", {{"gain", 0.25}, {"tone", "bright"}, {"on", true}, {"list", json::array()}}},
                       {"ghost", {{"gain", 1}}}}},
                     {"bypass", {{"drive", true}, {"amp", "yes"}}}};
    json const rig = rigWithScenes(json::array({json::object(), scene}));
    json const played = scenes::effectiveRig(rig, 1);

    json expected = rig;
    // gain takes the scene's value, tone keeps 0.4 because "bright" is no number, and the list is
    // dropped.
    expected["nodes"][0]["params"] = {{"gain", 0.25}, {"tone", 0.4}, {"on", true}};  // true stays true
    expected["nodes"][1]["bypass"] = true;
    EXPECT_EQ(played, expected);  // no "bypass" added to amp, nothing for ghost, scenes kept

    EXPECT_EQ(scenes::effectiveRig(rig, 0), rig);
    EXPECT_EQ(scenes::effectiveRig(rig, std::nullopt), rig);
    // An index past the two scenes leaves the rig as it is. Clamping belongs to activeOf, so an
    // index should go through it first.
    EXPECT_EQ(scenes::effectiveRig(rig, 5), rig);
    // A scene that is not an object overrides nothing.
    json const numberScene = rigWithScenes(json::array({3}));
    EXPECT_EQ(scenes::effectiveRig(numberScene, 0), numberScene);
    EXPECT_EQ(scenes::effectiveRig(json("x"), 0), json("x"));
}

TEST(EffectiveRig, CreatesOrReplacesParamsThatAreNotAnObject) {
    json rig = rigWithScenes(json::array(
        {{{"params", {{"drive", {{"level", 0.9}}}, {"amp", {{"gain", 1}}}}}, {"bypass", {{"amp", true}}}}}));
    // Text in place of params cannot be merged with, so it gives way to a new object holding just
    // the scene's values.
    rig["nodes"][0]["params"] = "broken";
    json const played = scenes::effectiveRig(rig, 0);
    EXPECT_EQ(played["nodes"][0]["params"], (json{{"gain", 1}}));
    EXPECT_EQ(played["nodes"][0]["bypass"], true);  // added although the node had none
    EXPECT_EQ(played["nodes"][1]["params"], (json{{"level", 0.9}}));
}

TEST(EffectiveNode, OneNodeWithTheScene) {
    json rig = rigWithScenes(json::array({{{"params", {{"amp", {{"gain", 0.75}}}}}}}));
    EXPECT_EQ(scenes::effectiveNode(rig, 0, 0)["params"], (json{{"gain", 0.75}, {"tone", 0.4}}));
    EXPECT_EQ(scenes::effectiveNode(rig, std::nullopt, 0), rig["nodes"][0]);
    // The last argument is the node index. The rig has nodes 0 and 1, so 2 gives an empty object,
    // as does a rig that is not an object.
    EXPECT_EQ(scenes::effectiveNode(rig, 0, 2), json::object());
    EXPECT_EQ(scenes::effectiveNode(json::array(), 0, 0), json::object());

    rig["nodes"][0]["id"] = 4;  // no text id: the scene cannot name it
    EXPECT_EQ(scenes::effectiveNode(rig, 0, 0), rig["nodes"][0]);
}

}  // namespace

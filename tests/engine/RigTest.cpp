/*
 * Checks how a rig is read from JSON and written back. Reading is lenient: a bad piece is skipped
 * or given a default, mostly with a line in a list of problems, and the rest of the rig still
 * loads. The tests therefore compare both the rig and the exact problems, whose wording and order
 * are part of what is fixed here. The small reading helper starts each case with an empty problem
 * list. The last test pins the written text and then reads it back, tying the two directions
 * together.
 */
#include "kv/base/Json.h"
#include "kv/engine/Rig.h"

#include <gtest/gtest.h>

using kv::json;

namespace {

// What one reading yields: the rig as far as it could be read, and the problems met on the way.
struct Read {
    kv::Rig rig;
    std::vector<std::string> problems;
};

Read read(json const& value) {
    Read result;
    result.rig = kv::rigFromJson(value, result.problems);
    return result;
}

TEST(RigFromJson, RigMustBeAnObject) {
    for (json const& value : {json::array(), json("rig"), json(nullptr)}) {
        SCOPED_TRACE(value.dump());
        // The list starts with an entry so that the test shows problems are appended and the
        // caller's earlier ones survive.
        std::vector<std::string> problems{"earlier problem"};
        kv::Rig const rig = kv::rigFromJson(value, problems);
        EXPECT_EQ(rig, kv::Rig{});
        EXPECT_EQ(problems, (std::vector<std::string>{"earlier problem", "a rig must be an object"}));
    }
    // Both lists are optional, so an empty object is a valid empty rig and not a problem.
    Read const empty = read(json::object());
    EXPECT_EQ(empty.rig, kv::Rig{});
    EXPECT_TRUE(empty.problems.empty());
    // Wrong types of the lists are passed over without a word.
    Read const wrong = read(json{{"nodes", "many"}, {"connections", 3}, {"scenes", json::array()}});
    EXPECT_EQ(wrong.rig, kv::Rig{});
    EXPECT_TRUE(wrong.problems.empty());
}

TEST(RigFromJson, ReadsNodesAndReportsEachSkippedPiece) {
    Read const result = read(json::parse(R"({
        "nodes": [
            {"id": 3, "module": "core.amp"},
            {"id": "amp", "module": "core.amp", "bypass": true, "pack": "tones",
             "params": {"gain": "high", "drive": 0.5, "on": true, "off": false, "count": 3, "big": 1e300,
                        "small": -1e300, "nothing": null, "list": [1], "tenth": 0.1},
             "assets": {"ir": 5, "model": "captures/plexi.nam"}},
            {"id": "cab", "module": "core.cab", "bypass": "yes", "pack": 4, "params": [1], "assets": "x"},
            "not a node",
            {"id": "cab", "module": "core.other"}
        ]})"));
    // Problems within a node follow the sorted order of the JSON keys, not the text: 'list' comes
    // before 'nothing' although it is written after it. The node sentence appears twice, once for
    // the numeric id 3 and once for the bare text "not a node".
    EXPECT_EQ(result.problems, (std::vector<std::string>{
                                   "a node needs a text 'id' and 'module'",
                                   "node 'amp': parameter 'gain' is not a number",
                                   "node 'amp': parameter 'list' is not a number",
                                   "node 'amp': parameter 'nothing' is not a number",
                                   "node 'amp': asset 'ir' is not a path",
                                   "a node needs a text 'id' and 'module'",
                               }));
    // Five entries less the two refused leave amp and both nodes named cab, since a repeated id is
    // kept.
    ASSERT_EQ(result.rig.nodes.size(), 3u);
    kv::RigNode const& amp = result.rig.nodes[0];
    EXPECT_EQ(amp.id, "amp");
    EXPECT_EQ(amp.module, "core.amp");
    EXPECT_TRUE(amp.bypass);
    EXPECT_EQ(amp.pack, "tones");
    // Booleans become 1 and 0, and values beyond the float range stop at its ends: 1e300 reads as
    // 3.4028235e38. The three refused parameters are absent, not zero.
    EXPECT_EQ(amp.params, (std::map<std::string, float, std::less<>>{{"big", 3.4028235e38f},
                                                                     {"count", 3.0f},
                                                                     {"drive", 0.5f},
                                                                     {"off", 0.0f},
                                                                     {"on", 1.0f},
                                                                     {"small", -3.4028235e38f},
                                                                     {"tenth", 0.1f}}));
    EXPECT_EQ(amp.assets, (std::map<std::string, std::string, std::less<>>{{"model", "captures/plexi.nam"}}));

    kv::RigNode const& cab = result.rig.nodes[1];
    EXPECT_FALSE(cab.bypass);  // a text is no bypass, and no problem either
    EXPECT_TRUE(cab.pack.empty());
    EXPECT_TRUE(cab.params.empty());
    EXPECT_TRUE(cab.assets.empty());

    // Duplicate ids are the compiler's business; find gives the first.
    ASSERT_NE(result.rig.find("cab"), nullptr);
    EXPECT_EQ(result.rig.find("cab")->module, "core.cab");
    EXPECT_EQ(result.rig.find("input"), nullptr);
}

TEST(RigFromJson, NaNParametersReadAsZero) {
    // The value is built in code because JSON text has no way to write NaN.
    json node{{"id", "n"}, {"module", "m"}, {"params", {{"p", std::numeric_limits<double>::quiet_NaN()}}}};
    Read const result = read(json{{"nodes", {node}}});
    EXPECT_EQ(result.rig.nodes.at(0).params.at("p"), 0.0f);
}

TEST(RigFromJson, ReadsConnectionsWithWholePorts) {
    struct Case {
        char const* port;
        std::uint64_t taken;
        bool complains;
    };
    // The form of the number counts, not just its value: 1.0 and 1e0 are whole but parse as
    // floating point, so they are refused and 0 is taken. The last row is the largest 64-bit
    // unsigned value, which must pass through unchanged.
    Case const cases[] = {
        {"3", 3, false},
        {"0", 0, false},
        {"-1", 0, true},
        {"1.5", 0, true},
        {"1.0", 0, true},
        {"1e0", 0, true},
        {"\"1\"", 0, true},
        {"true", 0, true},
        {"null", 0, true},
        {"[]", 0, true},
        {"18446744073709551615", 18446744073709551615u, false},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.port);
        // The same text is spliced in as both ports, so a refused one is expected to be reported
        // twice, 'fromPort' first.
        Read const result = read(json::parse(std::string(R"({"connections": [{"from": "input", "to": "amp",
            "fromPort": )") + row.port + R"(, "toPort": )" +
                                             row.port + "}]}"));
        ASSERT_EQ(result.rig.connections.size(), 1u);  // appended even when a port is refused
        EXPECT_EQ(result.rig.connections[0].fromPort, row.taken);
        EXPECT_EQ(result.rig.connections[0].toPort, row.taken);
        if (row.complains) {
            EXPECT_EQ(result.problems,
                      (std::vector<std::string>{
                          "connection 'input' to 'amp': 'fromPort' must be a whole number from 0",
                          "connection 'input' to 'amp': 'toPort' must be a whole number from 0"}));
        } else {
            EXPECT_TRUE(result.problems.empty());
        }
    }
    Read const broken = read(json::parse(R"({"connections": [{"from": "a"}, {"from": 1, "to": "b"}, 7,
                                                             {"from": "a", "to": "b"}],
                                              "nodes": [{"id": 1}]})"));
    // Nodes are reported before connections although the text lists them the other way round.
    // Three of the four connections fail; the last is kept, and its missing ports read as 0
    // without a complaint.
    EXPECT_EQ(broken.problems,
              (std::vector<std::string>{
                  "a node needs a text 'id' and 'module'", "a connection needs a text 'from' and 'to'",
                  "a connection needs a text 'from' and 'to'", "a connection needs a text 'from' and 'to'"}));
    EXPECT_EQ(broken.rig.connections, (std::vector<kv::RigConnection>{{"a", "b", 0, 0}}));
}

TEST(RigToJson, WritesTheStoredValuesExactly) {
    kv::Rig rig;
    rig.nodes.push_back(
        {"amp", "core.amp", {{"gain", 0.1f}, {"mode", 2.0f}}, true, {{"model", "a.nam"}}, "tones"});
    rig.nodes.push_back({"cab", "core.cab", {}, false, {}, ""});
    rig.connections.push_back({"input", "amp", 0, 0});
    rig.connections.push_back({"amp", "cab", 1, 2});
    // Defaults are left out: a port of 0, empty assets and an empty pack are not written, while
    // bypass and params always are. The gain shows the float 0.1f widened to double, hence
    // 0.10000000149011612.
    EXPECT_EQ(
        kv::toJson(rig).dump(),
        R"({"connections":[{"from":"input","to":"amp"},{"from":"amp","fromPort":1,"to":"cab","toPort":2}],)"
        R"("nodes":[{"assets":{"model":"a.nam"},"bypass":true,"id":"amp","module":"core.amp","pack":"tones",)"
        R"("params":{"gain":0.10000000149011612,"mode":2.0}},)"
        R"({"bypass":false,"id":"cab","module":"core.cab","params":{}}]})");

    std::vector<std::string> problems;
    // Widening a float to double and narrowing it again loses nothing, so exact equality holds,
    // and the keys left out come back as their defaults.
    EXPECT_EQ(kv::rigFromJson(kv::toJson(rig), problems), rig);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(kv::toJson(kv::Rig{}).dump(), R"({"connections":[],"nodes":[]})");
}

}  // namespace

// A preset past the session's limits is refused as it is read, in the words reading the
// whole of it would give, and the rest of it is never built.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BridgeStage.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;

/// The text of a list of `count` nodes, as a page or a file holds them.
std::string nodesText(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text +=
            R"({"id":"n)" + std::to_string(i) + R"(","module":"core.eq.parametric","params":{"gain":1.5}})";
    }
    return text + "]";
}

TEST(OutsizedPreset, AnOpenedFileIsRefusedAtItsFirstNodeTooMany) {
    // Each file ends in bytes that are no JSON: had the reading gone on to the end, the
    // refusal would be "the file is not JSON".
    std::string const tail = R"(,{"id":"broken" ??? )";
    struct Case {
        char const* what;
        std::string text;
        char const* error;
    };
    std::string const rigNodes = R"({"format":1,"kind":"rig","meta":{"name":"Huge"},"rig":{"nodes":)";
    std::vector<Case> const cases = {
        // About 15 MiB: the file size alone lets it through.
        {"200 000 nodes", rigNodes + nodesText(200000) + tail, "a rig holds at most 256 nodes"},
        {"257 nodes of a bare rig", R"({"nodes":)" + nodesText(257) + tail, "a rig holds at most 256 nodes"},
        {"a session's track of 257 nodes",
         R"({"format":1,"kind":"session","session":{"version":1,"tracks":[{"id":"lead","rig":{"nodes":)" +
             nodesText(257) + tail,
         "track 'lead': a rig holds at most 256 nodes"},
        {"1025 connections",
         R"({"format":1,"kind":"rig","rig":{"connections":[)" +
             [] {
                 std::string wires;
                 for (int i = 0; i < 1025; ++i) wires += R"({"from":"input","to":"output"},)";
                 return wires;
             }() +
             tail,
         "a rig holds at most 1024 connections"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        BridgeStage stage;
        kv::test::writeFile(stage.user / "presets/Huge.kvpreset", c.text);
        EXPECT_EQ(stage.error("preset.open", json{{"path", "presets/Huge.kvpreset"}}), c.error);
        EXPECT_EQ(stage.revision(), 0u);
    }
}

}  // namespace

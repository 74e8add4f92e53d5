#include <gtest/gtest.h>

#include "kv/base/Json.h"
#include "kv/bundle/RewriteAssets.h"

namespace {

using kv::json;

TEST(BundleRewriteAssets, EveryReferenceAndNothingElse) {
    auto const upper = [](std::string_view reference) { return "new/" + std::string(reference); };
    json const node = json::parse(
        R"({"id": "n", "module": "m", "assets": {"a": "x.wav", "b": 3}, "params": {"p": "x.wav"}})");
    json const nodeAfter = json::parse(
        R"({"id": "n", "module": "m", "assets": {"a": "new/x.wav", "b": 3}, "params": {"p": "x.wav"}})");
    json const rig{{"nodes", json::array({node, 5})}, {"connections", json::array()}};
    json const rigAfter{{"nodes", json::array({nodeAfter, 5})}, {"connections", json::array()}};
    json const instrument =
        json::parse(R"({"module": "core.instrument.sampler", "assets": {"instrument": "i.kvinst"}})");
    json const instrumentAfter =
        json::parse(R"({"module": "core.instrument.sampler", "assets": {"instrument": "new/i.kvinst"}})");
    json const rest =
        json::parse(R"({"master": {"assets": {"a": "x"}}, "mappings": [{"assets": {"a": "x"}}]})");
    auto const session = [&](json const& trackRig, json const& trackInstrument) {
        json value = rest;
        value["tracks"] =
            json::array({{{"rig", trackRig}, {"input", {{"instrument", trackInstrument}}}}, "t"});
        return value;
    };
    struct Case {
        char const* what;
        json preset;
        json expected;
    };
    Case const cases[] = {
        {"rig preset",
         {{"kind", "rig"}, {"rig", rig}, {"assets", json::array({{{"path", "x.wav"}, {"size", 1}}, 2})}},
         {{"kind", "rig"},
          {"rig", rigAfter},
          {"assets", json::array({{{"path", "new/x.wav"}, {"size", 1}}, 2})}}},
        {"session preset",
         {{"kind", "session"}, {"session", session(rig, instrument)}},
         {{"kind", "session"}, {"session", session(rigAfter, instrumentAfter)}}},
        {"bare rig", rig, rigAfter},
        {"bare session", session(rig, instrument), session(rigAfter, instrumentAfter)},
        {"an array", json::array({rig}), json::array({rig})},
        {"wrong types", json::parse(R"({"rig": [1], "session": "s", "assets": {"path": "x"}, "tracks": {}})"),
         json::parse(R"({"rig": [1], "session": "s", "assets": {"path": "x"}, "tracks": {}})")},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        json preset = test.preset;
        kv::bundle::rewriteAssets(preset, upper);
        EXPECT_EQ(preset, test.expected);
    }
}

}  // namespace

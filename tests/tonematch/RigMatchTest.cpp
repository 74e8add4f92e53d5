/*
 * Follows a rig from its JSON to a match and back into the JSON. prepare finds the match node or
 * the last active cab and bypasses the match nodes for measuring; playThrough and matchRig run
 * audio through the result; paramsOf and toJson write the match out; withMatch puts it into a rig.
 * The rigs are built with node and chain, and an empty chain serves as a plain wire whose output
 * is known in advance. Failures are checked by their exact sentences, since the error string is
 * the only explanation a caller gets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Signals.h"
#include "kv/assets/AssetLocations.h"
#include "kv/base/Json.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/render/TestRiff.h"
#include "kv/tonematch/RigMatch.h"

namespace {

using kv::json;

kv::ModuleRegistry const& builtIns() {
    // Built at the first call and then shared; the tests only read it.
    static kv::ModuleRegistry const registry = kv::ModuleRegistry::withBuiltIns();
    return registry;
}

json node(std::string const& id, std::string const& module, bool bypass = false) {
    json out{{"id", id}, {"module", module}};
    // The key is left out when false, so the rigs cover both a missing bypass and a set one.
    if (bypass) out["bypass"] = true;
    return out;
}

json chain(json nodes) {
    json connections = json::array();
    // Each node is linked to the one before it. With no nodes this stays at the input, and the
    // single connection made is input to output.
    std::string from = "input";
    for (json const& n : nodes) {
        connections.push_back({{"from", from}, {"to", n["id"]}});
        from = n["id"].get<std::string>();
    }
    connections.push_back({{"from", from}, {"to", "output"}});
    // The nodes are moved only here, after the loop has read their ids.
    return json{{"nodes", std::move(nodes)}, {"connections", std::move(connections)}};
}

/// A match with band b at b / 10 dB and level −1.5.
kv::tonematch::Match someMatch() {
    kv::tonematch::Match match;
    // A different gain for each band makes a mix-up visible: band 15 holds 1.5 dB and band 27
    // holds 2.7 dB.
    for (std::size_t b = 0; b < kv::tonematch::bandCount; ++b) match.gains[b] = static_cast<float>(b) / 10.0f;
    match.level = -1.5f;
    return match;
}

std::vector<float> riff() {
    std::vector<kv::render::PluckedNote> const notes = kv::render::testRiff();
    return kv::render::renderGuitar(notes,
                                    {.sampleRate = 48000.0, .seed = 1, .peakDb = -10.0f, .tailSeconds = 0.5});
}

// An existing match node is reported by id, the first one if there are several. Otherwise the
// place to insert one is after the last cab that is not bypassed. Both strings stay empty when the
// rig has neither.
TEST(ToneMatchPrepare, FindsTheMatchNodeAndTheLastActiveCab) {
    struct Case {
        char const* name;
        json rig;
        std::string node, after;
    };
    Case const cases[] = {
        {"a bypassed cab, then an active one",
         chain(json::array({node("cabA", "core.cab.cabinet"), node("cabB", "core.cab.cabinet", true),
                            node("cabC", "core.cab.cabinet")})),
         "", "cabC"},
        {"two active cabs",
         chain(json::array({node("one", "core.cab.cabinet"), node("two", "core.cab.cabinet")})), "", "two"},
        {"the last cab bypassed",
         chain(json::array({node("one", "core.cab.cabinet"), node("two", "core.cab.cabinet", true)})), "",
         "one"},
        {"two match nodes",
         chain(json::array(
             {node("m1", "core.eq.match"), node("amp", "core.amp.tube"), node("m2", "core.eq.match")})),
         "m1", ""},
        {"no nodes", json::object(), "", ""},
        {"not a rig", json::array(), "", ""},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        json rig = test.rig;
        // Setting a key on the array in the last case would throw, so only objects get scenes.
        if (rig.is_object()) rig["scenes"] = json::array({json::object()});
        kv::tonematch::PreparedRig const prepared = kv::tonematch::prepare(rig, builtIns());
        EXPECT_EQ(prepared.node, test.node);
        EXPECT_EQ(prepared.after, test.after);
        EXPECT_FALSE(prepared.rig.contains("scenes"));
        // The inputs without a node list end here; they only have to come through prepare without
        // throwing.
        if (!prepared.rig.contains("nodes")) continue;
        // Every match node is bypassed for measuring; the rest keep their state.
        for (std::size_t i = 0; i < prepared.rig["nodes"].size(); ++i) {
            json const& n = prepared.rig["nodes"][i];
            bool const wasBypassed = test.rig["nodes"][i].value("bypass", false);
            // Compared with the untouched test rig, so a cab that was bypassed must still be, and
            // an active amp or cab must not become bypassed.
            EXPECT_EQ(n.value("bypass", false), n["module"] == "core.eq.match" || wasBypassed) << n.dump();
        }
    }
    // Malformed nodes are not skipped: a number in place of a node, and below a bypass of 1
    // instead of true, both end in the JSON library's type_error, which a caller has to expect.
    EXPECT_THROW((void)kv::tonematch::prepare(json{{"nodes", json::array({1})}}, builtIns()),
                 json::type_error);
    EXPECT_THROW(
        (void)kv::tonematch::prepare(
            json{{"nodes", json::array({{{"id", "c"}, {"module", "core.cab.cabinet"}, {"bypass", 1}}})}},
            builtIns()),
        json::type_error);
}

TEST(ToneMatchRig, AStereoPlayingIsPlayedFromItsLeftChannel) {
    std::vector<float> const left = kv::test::sine(440.0, 48000.0, 48000, 0.5);
    // Unlike the left channel in every way that matters here: if any of this noise were mixed in,
    // the worst sample error below would go far past its limit.
    std::vector<float> const right = kv::test::noise(48000, 3);
    float const* channels[] = {left.data(), right.data()};
    kv::ConstAudioBlock const playing{channels, 2, 0, 48000};
    std::string error;
    std::optional<kv::AudioBuffer> const out =
        kv::tonematch::playThrough(chain(json::array()), builtIns(), {}, playing, 48000.0, error);
    ASSERT_TRUE(out) << error;
    ASSERT_EQ(out->frameCount(), 48000u);
    // Only one input channel is heard, yet the output is stereo.
    ASSERT_EQ(out->channelCount(), 2u);
    double worst = 0.0;
    for (std::size_t i = 0; i < 48000; ++i)
        worst = std::max(worst, std::abs(double(out->channel(0)[i]) - left[i]));
    EXPECT_LT(worst, 1e-4) << "the left channel passes, the right one is not heard";

    // A silent left channel makes the playing silent, however loud the right one is.
    std::vector<float> const silence(3 * 48000, 0.0f), loud = kv::test::noise(3 * 48000, 4);
    float const* quietLeft[] = {silence.data(), loud.data()};
    std::vector<float> const reference = riff();
    float const* referenceChannels[] = {reference.data()};
    kv::tonematch::PreparedRig const prepared = kv::tonematch::prepare(chain(json::array()), builtIns());
    EXPECT_FALSE(kv::tonematch::matchRig(prepared, builtIns(), {},
                                         {referenceChannels, 1, 0, reference.size()}, 48000.0,
                                         {quietLeft, 2, 0, silence.size()}, 48000.0, error));
    EXPECT_EQ(error, "The playing is silent.");

    // A block with frames but no channels is refused with a sentence before there is a left
    // channel to read.
    EXPECT_FALSE(kv::tonematch::playThrough(chain(json::array()), builtIns(), {}, {channels, 0, 0, 48000},
                                            48000.0, error));
    EXPECT_EQ(error, "There is no playing to run through the rig.");
}

TEST(ToneMatchRig, MatchFailuresAreSentences) {
    std::vector<float> const guitar = riff();
    float const* channels[] = {guitar.data()};
    kv::ConstAudioBlock const playing{channels, 1, 0, guitar.size()};
    std::vector<float> const silence(guitar.size(), 0.0f);
    float const* silent[] = {silence.data()};
    std::string error;
    // With no nodes, input goes straight to output, so the rig itself cannot cause the first two
    // failures.
    kv::tonematch::PreparedRig const open = kv::tonematch::prepare(chain(json::array()), builtIns());

    EXPECT_FALSE(kv::tonematch::matchRig(open, builtIns(), {}, {silent, 1, 0, silence.size()}, 48000.0,
                                         playing, 48000.0, error));
    EXPECT_EQ(error, "The reference is silent.");
    // 20000 frames at 48 kHz are about 0.42 s. The frame count of the block decides, not the size
    // of the buffer behind it.
    EXPECT_FALSE(kv::tonematch::matchRig(open, builtIns(), {}, {channels, 1, 0, 20000}, 48000.0, playing,
                                         48000.0, error));
    EXPECT_EQ(error, "The reference has less than a second of sound to compare.");

    // Nothing reaches the output: every path is cut.
    kv::tonematch::PreparedRig const cut =
        kv::tonematch::prepare(json{{"nodes", json::array()}, {"connections", json::array()}}, builtIns());
    // Reference and playing are the same audible riff, so only the rig can be at fault, and the
    // sentence has to say so.
    EXPECT_FALSE(kv::tonematch::matchRig(cut, builtIns(), {}, playing, 48000.0, playing, 48000.0, error));
    EXPECT_EQ(error, "The rig's sound is silent: does the rig pass sound with this playing?");

    // Through a plain wire the rig sounds like the reference: nothing to change.
    std::optional<kv::tonematch::Match> const same =
        kv::tonematch::matchRig(open, builtIns(), {}, playing, 48000.0, playing, 48000.0, error);
    ASSERT_TRUE(same) << error;
    // Unlike a comparison of two identical spectra, this one went through the renderer, so a
    // single 0.1 dB step is allowed.
    for (float gain : same->gains) EXPECT_LE(std::abs(gain), 0.1f);
    EXPECT_EQ(same->level, 0.0f);
}

TEST(ToneMatchRig, ParamsAndResultJson) {
    kv::tonematch::Match match = someMatch();
    // Rounds to −20.0 in the JSON; the exact value is checked below.
    match.reference.fill(-20.04f);
    match.reference[54] = -200.0f;
    match.rig.fill(-20.0f);
    match.lowHz = 31.25;
    match.highHz = 14254.37949024543;
    match.notes = {"one", "two"};

    json const params = kv::tonematch::paramsOf(match);
    // The 28 bands plus amount and level.
    ASSERT_EQ(params.size(), 30u);
    EXPECT_EQ(params["b31"], 0.0);
    EXPECT_EQ(params["b1k"], static_cast<double>(1.5f));
    // The float gain is widened to double without rounding again, so 2.7f is not equal to the
    // literal 2.7; the cast on the expected side is needed.
    EXPECT_EQ(params["b16k"], static_cast<double>(2.7f));
    EXPECT_EQ(params["amount"], 1);
    EXPECT_EQ(params["level"], -1.5);

    json const result = kv::tonematch::toJson(match, kv::tonematch::PreparedRig{});
    EXPECT_EQ(result.size(), 14u);
    EXPECT_EQ(result["module"], "core.eq.match");
    // The prepared rig is empty and the gain hint is 0. Both empty strings and the 0 become null,
    // so a reader of the JSON need not know these markers.
    EXPECT_TRUE(result["node"].is_null());
    EXPECT_TRUE(result["after"].is_null());
    EXPECT_TRUE(result["gain"].is_null());
    // Names the parameter that sets the amount; its value, 1, is in the params.
    EXPECT_EQ(result["amount"], "amount");
    EXPECT_EQ(result["params"], params);
    // Frequencies are rounded to tenths: 31.25 becomes 31.3, and point 52, 31.25 · 2^(52/6),
    // becomes 12699.2.
    EXPECT_EQ(result["frequencies"][0], static_cast<double>(31.3f));
    EXPECT_EQ(result["frequencies"][52], static_cast<double>(12699.2f));
    EXPECT_EQ(result["reference"][0], static_cast<double>(-20.0f));
    // A level of −200 means there was nothing to compare at that point, and is written as null.
    EXPECT_TRUE(result["reference"][54].is_null());
    EXPECT_EQ(result["target"].size(), 55u);
    EXPECT_EQ(result["lowHz"], static_cast<double>(31.3f));
    EXPECT_EQ(result["highHz"], static_cast<double>(14254.4f));
    EXPECT_EQ(result["notes"], json::array({"one", "two"}));

    // Hint 1 is written as "more" and 2 as "less".
    match.gainHint = 1;
    kv::tonematch::PreparedRig const prepared{json::object(), "eq", "cab"};
    json const more = kv::tonematch::toJson(match, prepared);
    EXPECT_EQ(more["gain"], "more");
    EXPECT_EQ(more["node"], "eq");
    EXPECT_EQ(more["after"], "cab");
    match.gainHint = 2;
    EXPECT_EQ(kv::tonematch::toJson(match, prepared)["gain"], "less");
}

TEST(ToneMatchWithMatch, UpdatesOrInsertsTheMatchNode) {
    kv::tonematch::Match const match = someMatch();
    json const params = kv::tonematch::paramsOf(match);

    // The prepared node still exists: only its settings change.
    json rig = chain(json::array({node("amp", "core.amp.tube"), node("eq", "core.eq.match", true)}));
    // The mix entry is there to be lost: the params are replaced as a whole, not merged, or the
    // comparison below would find it.
    rig["nodes"][1]["params"] = {{"b31", 3.0}, {"mix", 1.0}};
    json const updated = kv::tonematch::withMatch(rig, match, {rig, "eq", ""});
    EXPECT_EQ(updated["nodes"][1]["params"], params);
    EXPECT_EQ(updated["nodes"][1]["bypass"], false);
    EXPECT_EQ(updated["connections"], rig["connections"]);
    EXPECT_EQ(rig["nodes"][1]["bypass"], true) << "the given rig is not changed";

    // Without a cab: every connection into the output now feeds the match node.
    json split{
        {"nodes", json::array({node("match", "core.utility.gain"), node("match-2", "core.utility.gain")})},
        {"connections", json::array({{{"from", "input"}, {"to", "match"}},
                                     {{"from", "match"}, {"to", "output"}, {"toPort", 0}},
                                     {{"from", "match-2"}, {"to", "output"}, {"toPort", 1}}})}};
    // The node "gone" is not in this rig, and a node merely called "match" does not count, as its
    // module is another one. With no cab named either, the new node goes in front of the output.
    json const inserted = kv::tonematch::withMatch(split, match, {split, "gone", ""});
    ASSERT_EQ(inserted["nodes"].size(), 3u);
    // "match" and "match-2" are taken, so the id counts on to the first free number.
    EXPECT_EQ(inserted["nodes"][2],
              (json{{"id", "match-3"}, {"module", "core.eq.match"}, {"params", params}}));
    // Both connections keep their place in the list but lose their toPort, which belonged to the
    // output and not to the match node. The new node's own connection to the output is added last.
    EXPECT_EQ(inserted["connections"],
              json::parse(R"([{"from": "input", "to": "match"}, {"from": "match", "to": "match-3"},
                              {"from": "match-2", "to": "match-3"}, {"from": "match-3", "to": "output"}])"));

    // After a cab: what the cab fed now comes from the match node.
    json cabbed = chain(json::array({node("amp", "core.amp.tube"), node("cab", "core.cab.cabinet")}));
    // Belongs to the cab's output, so it must not survive once that connection starts at the match
    // node.
    cabbed["connections"][2]["fromPort"] = 0;
    json const after = kv::tonematch::withMatch(cabbed, match, {cabbed, "", "cab"});
    EXPECT_EQ(after["nodes"][2]["id"], "match");
    // The cab's old connection now starts at the match node, and cab to match is added at the end.
    // Inserting after the cab puts the match behind the whole amp and cab sound.
    EXPECT_EQ(after["connections"],
              json::parse(R"([{"from": "input", "to": "amp"}, {"from": "amp", "to": "cab"},
                              {"from": "match", "to": "output"}, {"from": "cab", "to": "match"}])"));

    // A rig without lists gets them.
    json const bare = kv::tonematch::withMatch(json{{"nodes", 3}}, match, {});
    // The 3 under "nodes" is not a list and is replaced by one.
    EXPECT_EQ(bare["nodes"].size(), 1u);
    // With no connection to take over, nothing feeds the new node; only its way to the output is
    // made.
    EXPECT_EQ(bare["connections"], json::parse(R"([{"from": "match", "to": "output"}])"));
}

}  // namespace

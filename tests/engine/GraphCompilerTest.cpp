/*
 * Compiles small rigs, given as JSON or as chains, and checks what comes back: the problem texts,
 * the order of the steps, the buffer and delay plan, and which module instances are shared with an
 * earlier graph. A result can hold problems and a graph together, because some problems refuse the
 * rig while others are worked around. Tests of reuse pass an earlier graph as the previous one and
 * compare instances by identity. Kept instances belong to both graphs at once, so parameter values
 * written by a later compile also show through the earlier graph.
 */
#include <gtest/gtest.h>

#include "AudioThreadGuard.h"
#include "GraphTestModules.h"
#include "kv/engine/GraphCompiler.h"
#include "kv/engine/Missing.h"

using namespace kv::test::graph;
using kv::AudioBuffer;
using kv::CompiledGraph;
using kv::CompileResult;
using kv::json;
using Texts = std::vector<std::string>;

namespace {

// Rate, block size and the two channel counts. The tests that process audio allocate two channels
// of 64 frames to match, and the expected counter values are multiples of 64, so a change here has
// to be carried through to them.
kv::ProcessSpec const stereoSpec{48000.0, 64, 2, 2};

// Built on the first call and then shared by the tests. Being const, it cannot gain modules
// midway; a test that needs a different set of modules makes its own registry.
kv::ModuleRegistry const& modules() {
    static kv::ModuleRegistry const instance = registry();
    return instance;
}

// With no previous graph there is nothing to reuse, so the instances are new. Pass the earlier
// graph to test reuse, and keep its CompileResult alive for the call, since only a raw pointer is
// handed over.
CompileResult compile(kv::Rig const& rig, CompiledGraph const* previous = nullptr,
                      kv::ProcessSpec const& spec = stereoSpec) {
    return kv::compileGraph(rig, modules(), spec, previous);
}

// The compiled graph stores its nodes in processing order, not in the order of the rig, so listing
// their ids shows the schedule.
std::vector<std::string> order(CompiledGraph const& graph) {
    std::vector<std::string> ids;
    for (auto const& node : graph.nodes) ids.push_back(node.id);
    return ids;
}

TEST(GraphCompiler, RefusesBadRigsWithEveryProblemInOrder) {
    struct Case {
        char const* name;
        char const* rig;
        // The complete list in the expected order. It is compared for equality, so an extra,
        // missing or reordered text fails the case.
        Texts problems;
    };
    // Bus numbers count from 0: 's' has two outputs, so fromPort 2 is refused while fromPort 1 in
    // the same case draws no problem. In the case with three equal ids, the second node is
    // reported twice, once as a duplicate and once as missing, before the third node is looked at.
    Case const cases[] = {
        {"reserved id",
         R"({"nodes":[{"id":"output","module":"test.gain"}]})",
         {"node id 'output' cannot be used; ids must be unique and not 'input' or 'output'"}},
        {"empty id",
         R"({"nodes":[{"id":"","module":"test.gain"}]})",
         {"node id '' cannot be used; ids must be unique and not 'input' or 'output'"}},
        {"three of one id, one of them missing",
         R"({"nodes":[{"id":"a","module":"test.gain"},{"id":"a","module":"x.y"},{"id":"a","module":"test.gain"}]})",
         {"node id 'a' is used twice",
          "node 'a' uses module 'x.y', which is not installed; the sound passes through it",
          "node id 'a' is used twice"}},
        {"out of the output",
         R"({"nodes":[{"id":"a","module":"test.gain"}],
                                  "connections":[{"from":"output","to":"a"},{"from":"input","to":"input"}]})",
         {"connection 'output' to 'a' runs backwards through a rig terminal",
          "connection 'input' to 'input' runs backwards through a rig terminal"}},
        {"into itself",
         R"({"nodes":[{"id":"a","module":"test.gain"}],"connections":[{"from":"a","to":"a"}]})",
         {"connection 'a' to 'a' loops a node into itself"}},
        {"unknown node",
         R"({"connections":[{"from":"input","to":"ghost"}]})",
         {"connection 'input' to 'ghost' refers to a node that does not exist"}},
        {"bus numbers",
         R"({"nodes":[{"id":"s","module":"test.split"},{"id":"b","module":"test.gain"}],
                            "connections":[{"from":"s","fromPort":2,"to":"b"},{"from":"input","to":"b","toPort":1},
                                           {"from":"s","fromPort":1,"to":"b"}]})",
         {"connection 's' to 'b' leaves from output bus 2, but 's' has 2",
          "connection 'input' to 'b' arrives at input bus 1, but 'b' has 1"}},
        {"placeholder has one bus each way",
         R"({"nodes":[{"id":"p","module":"x.y"}],"connections":[{"from":"p","fromPort":1,"to":"output"}]})",
         {"node 'p' uses module 'x.y', which is not installed; the sound passes through it",
          "connection 'p' to 'output' leaves from output bus 1, but 'p' has 1"}},
        {"loop",
         R"({"nodes":[{"id":"a","module":"test.gain"},{"id":"b","module":"test.gain"}],
                     "connections":[{"from":"input","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"a"},
                                    {"from":"a","to":"output"}]})",
         {"the connections form a loop through node 'a'"}},
        // c only hangs off the loop, but is listed first: it is the one named.
        {"loop named by the first stuck node",
         R"({"nodes":[{"id":"c","module":"test.gain"},{"id":"a","module":"test.gain"},{"id":"b","module":"test.gain"}],
             "connections":[{"from":"a","to":"b"},{"from":"b","to":"a"},{"from":"a","to":"c"},
                            {"from":"c","to":"output"}]})",
         {"the connections form a loop through node 'c'"}},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        CompileResult const result = compile(rig(test.rig));
        // A refused rig gives no graph at all, not a partial one. A missing module alone would not
        // cause this; in the cases that list one, another problem does.
        EXPECT_FALSE(result.graph);
        EXPECT_EQ(result.problems, test.problems);
    }
}

// The kept instance would be shared with the running graph, so the compiler must find the rig
// valid before it writes parameter values. Otherwise the gain of 5 would reach 'a' although the
// compile failed.
TEST(GraphCompiler, RefusedCompileLeavesThePreviousInstancesUntouched) {
    CompileResult first = compile(chain({{"a", "test.gain", {{"gain", 2}}}}));
    ASSERT_TRUE(first.graph);
    kv::Rig bad = chain({{"a", "test.gain", {{"gain", 5}}}});
    // Joins 'a' to itself, which is refused. The node is otherwise unchanged, so its instance
    // would have been a candidate for reuse.
    bad.connections.push_back({"a", "a"});
    CompileResult const refused = compile(bad, first.graph.get());
    EXPECT_FALSE(refused.graph);
    EXPECT_EQ(first.graph->instance("a")->params().find("gain")->get(), 2.0f);
}

TEST(GraphCompiler, MissingModulePassesSoundThroughWithItsProblem) {
    // One node names a pack and the other does not, which covers both wordings of the problem.
    // Both carry a 'drive' value that the placeholder lacks, yet no unknown-parameter problem is
    // expected for them.
    CompileResult result = compile(rig(R"({"nodes":[{"id":"n","module":"x.y","pack":"p","params":{"drive":1}},
                                                   {"id":"m","module":"x.z","params":{"drive":1}}],
        "connections":[{"from":"input","to":"n"},{"from":"n","to":"m"},{"from":"m","to":"output"}]})"));
    ASSERT_TRUE(result.graph);
    EXPECT_EQ(result.problems,
              (Texts{"node 'n' uses module 'x.y' from the pack 'p', which is not installed; the sound passes "
                     "through it",
                     "node 'm' uses module 'x.z', which is not installed; the sound passes through it"}));
    auto const placeholder = result.graph->instance("n");
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->info().id, "core.missing");
    EXPECT_EQ(result.graph->nodes[0].module, "x.y");  // kept, so that a later compile compares it
    ASSERT_EQ(placeholder->params().size(), 1u);
    EXPECT_EQ(placeholder->params()[0]->id, "bypass");
    EXPECT_EQ(kv::missingFactory().info.name, "Missing module");
    // The placeholder's factory is kept outside the registry, so looking up its id finds nothing
    // even though graphs contain instances of it.
    EXPECT_EQ(modules().find("core.missing"), nullptr);

    // Channel 1 is twice channel 0, and each is a ramp: frame 10 holds 0.01 and 0.02. Swapped,
    // averaged or delayed channels would therefore show up in the exact comparison below.
    AudioBuffer const input =
        signal(64, [](std::uint64_t c, std::uint64_t i) { return (c + 1) * 0.001f * i; });
    AudioBuffer output(2, 64);
    {
        // The scope ends right after the process call, which keeps the buffer set-up and the
        // assertions out of it.
        kv::test::AudioThreadScope audio("CompiledGraph::process");
        result.graph->process(input.block(), output.block(), {}, kv::Transport{});
    }
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < 64; ++i) ASSERT_EQ(output.channel(c)[i], input.channel(c)[i]);
}

TEST(GraphCompiler, WorksAroundUnknownParametersAndIgnoresDeadNodes) {
    CompileResult const result = compile(rig(R"({"nodes":[
            {"id":"n","module":"test.gain","params":{"drive":1,"gain":2,"amount":1}},
            {"id":"dead","module":"test.gain","params":{"drive":1}},
            {"id":"gone","module":"x.y"}],
        "connections":[{"from":"input","to":"n"},{"from":"n","to":"output"},{"from":"n","to":"dead"}]})"));
    ASSERT_TRUE(result.graph);
    // Missing modules are reported even for a node with no connections, but the unknown parameter
    // of 'dead' is not, because that node never reaches the output. Within 'n', 'amount' comes
    // before 'drive' although the rig writes them the other way round.
    EXPECT_EQ(result.problems,
              (Texts{"node 'gone' uses module 'x.y', which is not installed; the sound passes through it",
                     "node 'n' has no parameter 'amount'", "node 'n' has no parameter 'drive'"}));
    // 'dead' receives sound from 'n' but leads nowhere, so it gets neither a node nor a step in
    // the graph.
    EXPECT_EQ(order(*result.graph), Texts{"n"});
    EXPECT_EQ(result.graph->steps.size(), 1u);
}

TEST(GraphCompiler, OrdersReadyNodesByRigPosition) {
    CompileResult const result = compile(rig(R"({"nodes":[
            {"id":"a2","module":"test.gain"},{"id":"b1","module":"test.gain"},
            {"id":"a1","module":"test.gain"},{"id":"b2","module":"test.gain"}],
        "connections":[{"from":"input","to":"a1"},{"from":"a1","to":"a2"},{"from":"a2","to":"output"},
                       {"from":"input","to":"b1"},{"from":"b1","to":"b2"},{"from":"b2","to":"output"}]})"));
    // Once b1 has run, b2 (position 3) is ready too, but a1 (2) goes first, and then a2 (0)
    // overtakes it, which leaves b2 last.
    ASSERT_TRUE(result.graph);
    // b1 (position 1) is ready before a1 (2); a2 (0) becomes ready once a1 ran.
    EXPECT_EQ(order(*result.graph), (Texts{"b1", "a1", "a2", "b2"}));
    // Steps and nodes run in parallel here, so the order read from the nodes is also the order in
    // which the instances are processed.
    for (std::size_t i = 0; i < result.graph->steps.size(); ++i)
        EXPECT_EQ(result.graph->steps[i].instance, result.graph->nodes[i].instance.get());
}

// The specs cover equal channel counts, unequal ones and none at all. An empty rig must still
// compile without problems, and its graph has no connection to the output.
TEST(GraphCompiler, EmptyAndStraightThroughRigs) {
    for (kv::ProcessSpec const spec :
         {stereoSpec, kv::ProcessSpec{44100.0, 32, 1, 4}, kv::ProcessSpec{48000.0, 32, 0, 0}}) {
        CompileResult const empty = compile(kv::Rig{}, nullptr, spec);
        ASSERT_TRUE(empty.graph);
        EXPECT_TRUE(empty.problems.empty());
        EXPECT_TRUE(empty.graph->steps.empty());
        EXPECT_TRUE(empty.graph->outputs.empty());
        ASSERT_EQ(empty.graph->buffers.size(), 1u);
        // The one buffer is as wide as the larger side: 2 for the stereo spec, 4 for one input and
        // four outputs. With no channels on either side it is still one wide.
        EXPECT_EQ(empty.graph->buffers[0].channelCount(),
                  std::max<std::uint64_t>({spec.inputChannels, spec.outputChannels, 1}));
        EXPECT_EQ(empty.graph->latency, 0u);
        EXPECT_EQ(empty.graph->tail, 0.0);
    }
    CompileResult const through = compile(rig(R"({"connections":[{"from":"input","to":"output"}]})"));
    ASSERT_TRUE(through.graph);
    EXPECT_TRUE(through.graph->steps.empty());
    ASSERT_EQ(through.graph->outputs.size(), 1u);
    // Buffer 0 holds the rig's input, so a direct connection reads it straight from there and
    // needs no step.
    EXPECT_EQ(through.graph->outputs[0].buffer, 0u);
}

TEST(GraphCompiler, ReusesUnchangedInstancesAndKeepsTheirState) {
    kv::Rig const base = chain({{"a", "test.count"}, {"b", "test.gain", {{"gain", 3}}}});
    CompileResult first = compile(base);
    ASSERT_TRUE(first.graph);
    // Held to compare with the instances of later graphs: the same one means the node was kept, a
    // different one that it was rebuilt.
    auto const a = first.graph->instance("a");
    auto const b = first.graph->instance("b");

    // Run it for a while so that the counter has state to keep.
    AudioBuffer const input(2, 64);
    AudioBuffer output(2, 64);
    for (int i = 0; i < 3; ++i) first.graph->process(input.block(), output.block(), {}, kv::Transport{});
    // The counter's output at the start of a block is the number of frames already played. The
    // third block starts after 2 * 64 = 128 frames, and the gain of 3 multiplies that.
    EXPECT_EQ(output.channel(0)[0], 128.0f * 3);

    struct Case {
        char const* name;
        kv::Rig rig;
        kv::ProcessSpec spec;
        // Whether node 'a' must keep its instance. Node 'b' is not checked in the table.
        bool keepsA;
    };
    // An instance is kept while the node's id, its module and the process spec stay the same.
    // Changes to other nodes do not matter; a new id, module, rate or block size means a new
    // instance.
    Case const cases[] = {
        {"same rig", base, stereoSpec, true},
        {"other node's parameter", chain({{"a", "test.count"}, {"b", "test.gain", {{"gain", 4}}}}),
         stereoSpec, true},
        {"new node after it", chain({{"a", "test.count"}, {"b", "test.gain"}, {"c", "test.gain"}}),
         stereoSpec, true},
        {"other block size", base, kv::ProcessSpec{48000.0, 128, 2, 2}, false},
        {"other rate", base, kv::ProcessSpec{44100.0, 64, 2, 2}, false},
        {"other module", chain({{"a", "test.gain"}, {"b", "test.gain"}}), stereoSpec, false},
        {"renamed", chain({{"a2", "test.count"}, {"b", "test.gain"}}), stereoSpec, false},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        // Compares with the first graph each time, not with the previous case, so a rebuilt
        // instance in one case does not affect the next.
        CompileResult next = compile(test.rig, first.graph.get(), test.spec);
        ASSERT_TRUE(next.graph);
        // Looks up the first node by the id in the case's own rig, since the renamed case calls it
        // 'a2'.
        auto const nextA = next.graph->instance(test.rig.nodes[0].id);
        EXPECT_EQ(nextA == a, test.keepsA);
    }

    // The kept counter carries on where it was; the gain takes the new rig's value.
    CompileResult second =
        compile(chain({{"a", "test.count"}, {"b", "test.gain", {{"gain", 4}}}}), first.graph.get());
    ASSERT_EQ(second.graph->instance("b"), b);
    second.graph->process(input.block(), output.block(), {}, kv::Transport{});
    // The compiles in between processed nothing, so this is the kept counter's fourth block: it
    // starts after 3 * 64 = 192 frames, now times the new gain of 4. A rebuilt counter would start
    // again from 0.
    EXPECT_EQ(output.channel(0)[0], 192.0f * 4);
    // A parameter dropped from the rig returns to its default, also in a kept instance.
    CompileResult third = compile(chain({{"a", "test.count"}, {"b", "test.gain"}}), second.graph.get());
    EXPECT_EQ(third.graph->instance("b"), b);
    EXPECT_EQ(b->params().find("gain")->get(), 1.0f);
}

// The id, the module name and the spec are equal in all three compiles; only the registry differs.
// Comparing just the former would keep the placeholder after the module arrives, or the real
// module after it has gone.
TEST(GraphCompiler, PlaceholderGivesWayOnceTheModuleIsInstalled) {
    kv::ModuleRegistry without;
    ASSERT_TRUE(without.add(kv::factoryFor<Count>()).empty());
    kv::Rig const rig = chain({{"g", "test.gain"}});
    // Calls the compiler directly because the helper always uses the shared registry, which does
    // have test.gain.
    CompileResult before = kv::compileGraph(rig, without, stereoSpec, nullptr);
    ASSERT_TRUE(before.graph);
    EXPECT_EQ(before.graph->instance("g")->info().id, "core.missing");
    CompileResult after = compile(rig, before.graph.get());
    ASSERT_TRUE(after.graph);
    EXPECT_EQ(after.graph->instance("g")->info().id, "test.gain");
    // And the other way: a module that went away gets a fresh placeholder.
    CompileResult gone = kv::compileGraph(rig, without, stereoSpec, after.graph.get());
    EXPECT_EQ(gone.graph->instance("g")->info().id, "core.missing");
}

TEST(GraphCompiler, BypassComesFromTheNodeAndPressesCountOnce) {
    kv::Rig pressed =
        rig(R"({"nodes":[{"id":"g","module":"test.gain","bypass":true,"params":{"bypass":0,"tap":1}}],
                              "connections":[{"from":"input","to":"g"},{"from":"g","to":"output"}]})");
    CompileResult first = compile(pressed);
    auto const g = first.graph->instance("g");
    // The node's own bypass flag wins over the value 0 given for 'bypass' among its parameters.
    EXPECT_EQ(g->bypassParam().get(), 1.0f);
    kv::Param const* tap = g->params().find("tap");
    EXPECT_EQ(tap->pressCount(), 1);
    CompileResult again = compile(pressed, first.graph.get());
    EXPECT_EQ(again.graph->instance("g"), g);
    // The same rig compiled again still says 'tap' is 1, but the kept instance has already taken
    // that press. Counting it again would trigger the action on each unrelated edit of the rig.
    EXPECT_EQ(tap->pressCount(), 1);
}

TEST(GraphCompiler, PlansBuffersInPlaceAndReusesFreedOnes) {
    CompileResult const alone = compile(chain({{"g", "test.gain"}}));
    // The gain works directly in buffer 0, which already holds the input, so no second buffer is
    // needed.
    ASSERT_EQ(alone.graph->buffers.size(), 1u);
    EXPECT_TRUE(alone.graph->steps[0].inPlace);
    EXPECT_EQ(alone.graph->steps[0].buffer, 0u);

    CompileResult const shared =
        compile(rig(R"({"nodes":[{"id":"g","module":"test.gain"},{"id":"h","module":"test.gain"}],
        "connections":[{"from":"input","to":"g"},{"from":"input","to":"h"},{"from":"g","to":"output"},
                       {"from":"h","to":"output"}]})"));
    ASSERT_EQ(shared.graph->steps.size(), 2u);
    // Both nodes read the input. The first to run must write to another buffer, or the second
    // would receive sound that has already been processed.
    EXPECT_FALSE(shared.graph->steps[0].inPlace);
    EXPECT_NE(shared.graph->steps[0].buffer, 0u);

    // A long chain needs one buffer; a mono node fed stereoSpec averages, so is not in place.
    CompileResult const longChain =
        compile(chain({{"a", "test.gain"}, {"b", "test.gain"}, {"c", "test.gain"}, {"d", "test.gain"}}));
    EXPECT_EQ(longChain.graph->buffers.size(), 1u);
    CompileResult const mono = compile(chain({{"m", "test.mono"}}));
    EXPECT_FALSE(mono.graph->steps[0].inPlace);
}

TEST(GraphCompiler, LatencyCompensationAndBusWidth) {
    CompileResult const latent = compile(rig(R"({"nodes":[{"id":"a","module":"test.latency"}],
        "connections":[{"from":"input","to":"a"},{"from":"a","to":"output"},{"from":"input","to":"output"}]})"));
    ASSERT_TRUE(latent.graph);
    EXPECT_EQ(latent.graph->latency, 64u);
    ASSERT_EQ(latent.graph->delays.size(), 1u);
    // Node 'a' is 64 frames late, so the direct connection has to wait 64 frames for the two to
    // line up at the output.
    EXPECT_EQ(latent.graph->delays[0].length, 64u);
    EXPECT_EQ(latent.graph->outputs[1].delay, 0u);
    EXPECT_EQ(latent.graph->outputs[0].delay, CompiledGraph::none);

    CompileResult const even = compile(rig(R"({"nodes":[{"id":"a","module":"test.gain"}],
        "connections":[{"from":"input","to":"a"},{"from":"a","to":"output"},{"from":"input","to":"output"}]})"));
    EXPECT_TRUE(even.graph->delays.empty());

    // Two stereoSpec input buses: the node sees four channels and every buffer is four wide.
    CompileResult const wide = compile(rig(R"({"nodes":[{"id":"m","module":"test.mix"}],
        "connections":[{"from":"input","to":"m","toPort":1},{"from":"m","to":"output"}]})"));
    ASSERT_TRUE(wide.graph);
    EXPECT_EQ(wide.graph->steps[0].inputChannels, 4u);
    // The sound arrives at bus 1, whose channels start after the two of bus 0, hence 1 * 2 = 2.
    // Bus 0 has no connection but still takes up its channels.
    EXPECT_EQ(wide.graph->steps[0].sources[0].destFirst, 2u);
    for (AudioBuffer const& buffer : wide.graph->buffers) EXPECT_EQ(buffer.channelCount(), 4u);
    EXPECT_EQ(wide.graph->scratch.channelCount(), 4u);
}

// The rings are in series with tails of 3 and 1.5. The graph reports the larger value, 3, not the
// sum of 4.5.
TEST(GraphCompiler, TailIsTheLongestOfItsInstances) {
    CompileResult const result = compile(rig(R"({"nodes":[{"id":"r","module":"test.ring","params":{"tail":3}},
                                                         {"id":"s","module":"test.ring","params":{"tail":1.5}}],
        "connections":[{"from":"input","to":"r"},{"from":"r","to":"s"},{"from":"s","to":"output"}]})"));
    ASSERT_TRUE(result.graph);
    EXPECT_DOUBLE_EQ(result.graph->tail, 3.0);
}

}  // namespace

/*
 * Sends known signals through compiled graphs and compares the samples that come out with values
 * worked out by hand. Most tests write a rig as JSON, have compile() turn it into a graph and let
 * render() push an input through it in blocks; two others fill a CompiledGraph by hand to reach
 * its gathering and its delay lines directly. A graph carries its delay lines from one process
 * call to the next, so tests that send another impulse through the same graph rely on reset().
 * Output buffers are allocated before an audio thread scope opens, because the code inside it is
 * watched for allocations.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "AudioThreadGuard.h"
#include "GraphTestModules.h"
#include "kv/engine/CompiledGraph.h"
#include "kv/engine/GraphCompiler.h"

using namespace kv::test::graph;
using kv::AudioBuffer;
using kv::CompiledGraph;
using kv::json;

namespace {

// 48 kHz, blocks of at most 64 frames, two channels in and two out. Tests that pass more frames or
// another channel count do so to reach the edges of this.
kv::ProcessSpec const stereo{48000.0, 64, 2, 2};

// Compiles a rig that is expected to have no problems. The check inside does not stop the test, so
// the result can still be null and callers assert on it before they use it.
std::unique_ptr<CompiledGraph> compile(kv::Rig const& rig, kv::ProcessSpec const& spec = stereo) {
    // Built on the first call and shared by the later ones; being static, it outlives the graphs
    // the tests hold.
    static kv::ModuleRegistry const modules = registry();
    kv::CompileResult result = kv::compileGraph(rig, modules, spec, nullptr);
    EXPECT_TRUE(result.problems.empty()) << (result.problems.empty() ? "" : result.problems.front());
    return std::move(result.graph);
}

/// Runs the whole input through the graph in blocks of `block` frames.
AudioBuffer render(CompiledGraph& graph, AudioBuffer const& input, std::uint64_t block,
                   std::uint64_t outputChannels = 2) {
    AudioBuffer output(outputChannels, input.frameCount());
    kv::test::AudioThreadScope audio("CompiledGraph::process");
    for (std::uint64_t start = 0; start < input.frameCount(); start += block) {
        // The last block takes what is left: 200 frames in blocks of 64 run as 64, 64, 64 and 8.
        std::uint64_t const n = std::min(block, input.frameCount() - start);
        graph.process(input.block().subBlock(start, n), output.block().subBlock(start, n), {},
                      kv::Transport{});
    }
    return output;
}

// Frames count from 1 so that no sample is zero, and the channels differ in sign and slope, so
// swapped or mixed channels show up. Frame 0 holds 0.01 and -0.02, frame 1 holds 0.02 and -0.04.
float ramp(std::uint64_t c, std::uint64_t i) {
    return static_cast<float>(i + 1) * (c == 0 ? 0.01f : -0.02f);
}

// Every expected factor below is worked out by hand from the rig's wiring.
TEST(CompiledGraph, SeriesParallelAndBusRoutingGiveTheHandComputedOutput) {
    struct Case {
        char const* name;
        char const* rig;
        float factor;  // output = factor × input
    };
    // Gains in a row multiply (2 × 3 = 6) and paths that meet add up (2 + 3 = 5, and 1 + 2 = 3
    // with the dry path). Crossed buses give 10 × 1 + 0.5 = 10.5; summed buses give 1.5 from the
    // mixer plus 0.5 straight from the splitter. The repeated connection must give 2; counted
    // twice it would give 4.
    Case const cases[] = {
        {"series", R"({"nodes":[{"id":"a","module":"test.gain","params":{"gain":2}},
                                {"id":"b","module":"test.gain","params":{"gain":3}}],
                       "connections":[{"from":"input","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"output"}]})",
         6.0f},
        {"parallel", R"({"nodes":[{"id":"a","module":"test.gain","params":{"gain":2}},
                                  {"id":"b","module":"test.gain","params":{"gain":3}}],
                         "connections":[{"from":"input","to":"a"},{"from":"input","to":"b"},
                                        {"from":"a","to":"output"},{"from":"b","to":"output"}]})",
         5.0f},
        {"dry plus wet", R"({"nodes":[{"id":"a","module":"test.gain","params":{"gain":2}}],
                             "connections":[{"from":"input","to":"a"},{"from":"a","to":"output"},
                                            {"from":"input","to":"output"}]})",
         3.0f},
        // Bus 0 of the splitter (x) reaches bus 1 of the mixer (× 10), bus 1 (x / 2) bus 0.
        {"crossed buses", R"({"nodes":[{"id":"s","module":"test.split"},{"id":"m","module":"test.mix"}],
                              "connections":[{"from":"input","to":"s"},
                                             {"from":"s","fromPort":0,"to":"m","toPort":1},
                                             {"from":"s","fromPort":1,"to":"m","toPort":0},
                                             {"from":"m","to":"output"}]})",
         10.5f},
        // Both splitter buses into bus 0 of the mixer: x + x / 2, and its half also straight out.
        {"buses summed", R"({"nodes":[{"id":"s","module":"test.split"},{"id":"m","module":"test.mix"}],
                             "connections":[{"from":"input","to":"s"},
                                            {"from":"s","fromPort":0,"to":"m"},{"from":"s","fromPort":1,"to":"m"},
                                            {"from":"s","fromPort":1,"to":"output"},{"from":"m","to":"output"}]})",
         2.0f},
        {"repeated connection mixed once", R"({"nodes":[{"id":"a","module":"test.gain","params":{"gain":2}}],
              "connections":[{"from":"input","to":"a"},{"from":"input","to":"a"},{"from":"a","to":"output"}]})",
         2.0f},
    };
    // 200 is a multiple of neither block size below, so both passes end on a short block.
    AudioBuffer const input = signal(200, ramp);
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        auto graph = compile(rig(test.rig));
        ASSERT_TRUE(graph);
        // One full block size and one that divides nothing evenly. The graph is not reset in
        // between, so the second pass also shows that these rigs carry nothing over from the
        // first.
        for (std::uint64_t block : {64u, 17u}) {
            AudioBuffer const output = render(*graph, input, block);
            for (std::uint64_t c = 0; c < 2; ++c)
                for (std::uint64_t i = 0; i < input.frameCount(); ++i)
                    ASSERT_FLOAT_EQ(output.channel(c)[i], test.factor * input.channel(c)[i])
                        << "channel " << c << " frame " << i << " block " << block;
        }
    }
}

TEST(CompiledGraph, PathsOfDifferentLatencyLineUpToTheSample) {
    // 64 and 16 samples in parallel, plus a dry path: all three copies of an impulse must
    // come out together at frame 64, whatever the block size.
    auto graph = compile(rig(R"({"nodes":[{"id":"long","module":"test.latency"},
                                          {"id":"short","module":"test.latency.short"}],
        "connections":[{"from":"input","to":"long"},{"from":"input","to":"short"},{"from":"input","to":"output"},
                       {"from":"long","to":"output"},{"from":"short","to":"output"}]})"));
    ASSERT_TRUE(graph);
    // The latency of the whole graph is that of its slowest path, not the sum of 64 and 16.
    EXPECT_EQ(graph->latency, 64u);
    // The impulse sits at frame 5 rather than 0, so it is due at 5 + 64 = 69.
    AudioBuffer const impulse =
        signal(300, [](std::uint64_t, std::uint64_t i) { return i == 5 ? 1.0f : 0.0f; });
    for (std::uint64_t block : {64u, 32u, 7u}) {
        SCOPED_TRACE(block);
        // The three block sizes share one graph, so what the last pass left in its delay lines is
        // dropped first.
        graph->reset();
        AudioBuffer const output = render(*graph, impulse, block);
        // Three copies of 1.0 on the same frame add up to 3.0. A path that is off by one sample
        // would lower frame 69 and leave a non-zero value on another frame.
        for (std::uint64_t i = 0; i < impulse.frameCount(); ++i)
            ASSERT_FLOAT_EQ(output.channel(1)[i], i == 69 ? 3.0f : 0.0f) << "frame " << i;
    }
}

// Calls gather() on a graph filled by hand, with no compiler or process call involved, to pin down
// how a source is fitted to a bus with another channel count.
TEST(CompiledGraph, GatherSpreadsAveragesAndDropsChannels) {
    struct Case {
        char const* name;
        std::uint64_t sourceChannels;
        std::uint64_t destChannels;
        std::vector<float> expected;  // per destination channel; sources hold 1, 3, 5, 7
    };
    Case const cases[] = {
        {"one into two copies", 1, 2, {1, 1}},
        {"two into one averages", 2, 1, {2}},
        {"four into two keeps the first two", 4, 2, {1, 3}},
        {"two into four leaves the rest silent", 2, 4, {1, 3, 0, 0}},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        CompiledGraph graph;
        graph.buffers.emplace_back(4, 8);
        // Channel c holds 1 + 2c throughout, so the value tells which channel a sample came from.
        for (std::uint64_t c = 0; c < 4; ++c) std::fill_n(graph.buffers[0].channel(c), 8, 1.0f + 2.0f * c);
        AudioBuffer destination(4, 8);
        CompiledGraph::Source const source{
            .buffer = 0, .channels = test.sourceChannels, .destChannels = test.destChannels};
        // Added twice: sources meeting on one bus are summed.
        CompiledGraph::Source const both[] = {source, source};
        graph.gather(both, destination.block());
        // Goes over the four channels of the buffer, also those past destChannels, which must stay
        // at zero.
        for (std::uint64_t c = 0; c < 4; ++c) {
            // Twice the value in the table, as the source is added twice: two into one averages (1
            // + 3) / 2 = 2 and so gives 4.
            float const want = c < test.expected.size() ? 2.0f * test.expected[c] : 0.0f;
            // Reads the last of the 8 frames, which a gather that stopped early would miss.
            EXPECT_FLOAT_EQ(destination.channel(c)[7], want) << "channel " << c;
        }
    }
}

// Builds the smallest graph that has a delay: no steps, the input in buffer 0, and one output
// source that reads this buffer through a delay line.
TEST(CompiledGraph, DelayLineHoldsAnImpulseAcrossBlocksAndResetDropsIt) {
    CompiledGraph graph;
    graph.spec = {48000.0, 32, 1, 1};
    graph.buffers.emplace_back(1, 32);
    graph.scratch.setSize(1, 32);
    graph.delays.resize(1);
    graph.delays[0].ring.setSize(1, 64);
    // The delay is two whole blocks of 32. The impulse goes in with the first block, has to
    // survive the second untouched and comes out with the third.
    graph.delays[0].length = 64;
    // Here delay is an index into delays, not a number of samples.
    graph.outputs.push_back({.buffer = 0, .channels = 1, .delay = 0, .destChannels = 1});

    AudioBuffer in(1, 32);
    AudioBuffer out(1, 32);
    // Plays one block of silence, with an impulse on its first frame if asked, and gives back what
    // came out. The audio scope closes before the result is copied, because making the vector
    // allocates.
    auto block = [&](bool impulse) {
        std::fill_n(in.channel(0), 32, 0.0f);
        in.channel(0)[0] = impulse ? 1.0f : 0.0f;
        {
            kv::test::AudioThreadScope audio("CompiledGraph::process");
            graph.process(in.block(), out.block(), {}, kv::Transport{});
        }
        return std::vector<float>(out.channel(0), out.channel(0) + 32);
    };
    // 32-frame blocks: the impulse of frame 0 leaves at frame 0 of the third block.
    std::vector<float> heard;
    for (int i = 0; i < 4; ++i) {
        std::vector<float> const part = block(i == 0);
        heard.insert(heard.end(), part.begin(), part.end());
    }
    // Compared exactly, since the delay line moves samples without calculating with them.
    for (std::size_t i = 0; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], i == 64 ? 1.0f : 0.0f) << "frame " << i;

    // In the line when reset comes: never heard.
    block(true);
    graph.reset();
    // Without the reset the impulse would come out on the first frame of the second of these
    // blocks, 64 frames after it went in, so three blocks are enough to catch it.
    for (int i = 0; i < 3; ++i)
        for (float sample : block(false)) ASSERT_EQ(sample, 0.0f);
}

TEST(CompiledGraph, EdgesOfChannelsAndBlockLength) {
    auto graph = compile(chain({{"a", "test.gain", {{"gain", 2}}}}));
    ASSERT_TRUE(graph);
    AudioBuffer const input = signal(100, ramp, 3);  // a third channel the spec does not have

    // A mono output hears the stereo result as its average; a wider one leaves the rest silent.
    AudioBuffer const mono = render(*graph, input, 64, 1);
    // The gain doubles both channels and the average halves their sum, so the factors cancel: (2a
    // + 2b) / 2 = a + b.
    EXPECT_FLOAT_EQ(mono.channel(0)[10], input.channel(0)[10] + input.channel(1)[10]);
    AudioBuffer const wide = render(*graph, input, 64, 3);
    EXPECT_FLOAT_EQ(wide.channel(1)[10], 2.0f * input.channel(1)[10]);
    EXPECT_EQ(wide.channel(2)[10], 0.0f);

    // A missing input channel is silence.
    AudioBuffer const oneChannel = signal(64, ramp, 1);
    AudioBuffer out(2, 64);
    graph->process(oneChannel.block(), out.block(), {}, kv::Transport{});
    EXPECT_FLOAT_EQ(out.channel(0)[3], 2.0f * oneChannel.channel(0)[3]);
    EXPECT_EQ(out.channel(1)[3], 0.0f);

    // A block past the prepared size: only the first 64 frames are written.
    AudioBuffer longOut = signal(100, [](std::uint64_t, std::uint64_t) { return 9.0f; });
    // Both buffers hold 100 frames while the graph is prepared for 64. The output is filled with 9
    // beforehand, so a frame that was not written can be told from one that was set to silence.
    graph->process(input.block(), longOut.block(), {}, kv::Transport{});
    EXPECT_FLOAT_EQ(longOut.channel(0)[63], 2.0f * input.channel(0)[63]);
    EXPECT_EQ(longOut.channel(0)[64], 9.0f);

    // No steps and no sources: silence on every output channel.
    auto empty = compile(kv::Rig{});
    // Starts at 9, so the zeros expected below must have been written by process().
    AudioBuffer silent = signal(64, [](std::uint64_t, std::uint64_t) { return 9.0f; });
    empty->process(input.block().subBlock(0, 64), silent.block(), {}, kv::Transport{});
    for (std::uint64_t c = 0; c < 2; ++c) EXPECT_EQ(silent.channel(c)[0], 0.0f);
}

// "loose" is fed by the input but leads nowhere, so it gets no instance. It is not a problem
// either, as compile() expects an empty list; asking for it gives null, just like an id the rig
// never had.
TEST(CompiledGraph, InstanceFindsLiveNodesOnly) {
    auto graph =
        compile(rig(R"({"nodes":[{"id":"a","module":"test.gain"},{"id":"loose","module":"test.gain"}],
                                 "connections":[{"from":"input","to":"a"},{"from":"a","to":"output"},
                                                {"from":"input","to":"loose"}]})"));
    ASSERT_TRUE(graph);
    EXPECT_TRUE(graph->instance("a"));
    EXPECT_EQ(graph->instance("a"), graph->instance("a"));
    EXPECT_FALSE(graph->instance("loose"));
    EXPECT_FALSE(graph->instance("unknown"));
}

}  // namespace

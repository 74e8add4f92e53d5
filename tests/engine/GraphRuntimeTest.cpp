#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "AudioThreadGuard.h"
#include "GraphTestModules.h"
#include "kv/engine/GraphCompiler.h"
#include "kv/engine/GraphRuntime.h"

using namespace kv::test::graph;
using kv::AudioBuffer;
using kv::GraphRuntime;
using kv::Rig;

namespace {

kv::ProcessSpec const stereoRuntime{48000.0, 64, 2, 2};

/// A runtime with the test modules, driven block by block like a track.
struct Track {
    GraphRuntime runtime;
    kv::ModuleRegistry modules = registry();
    std::uint64_t time = 0;  // frames rendered so far

    explicit Track(kv::ProcessSpec const& spec = stereoRuntime) { runtime.prepare(spec); }

    /// Compiles against the newest graph, as the engine does, and submits.
    bool submit(kv::Rig const& rig) {
        kv::CompileResult result =
            kv::compileGraph(rig, modules, runtime.processSpec(), runtime.newestGraph());
        EXPECT_TRUE(result.graph);
        return runtime.submit(std::move(result.graph));
    }

    /// Renders `frames` frames in blocks of `block` and returns channel 0. The input of
    /// both channels is input(absolute frame); `after` runs on the control side after
    /// each block.
    std::vector<float> run(
        std::uint64_t frames, std::uint64_t block = 64,
        std::function<float(std::uint64_t)> const& input = [](std::uint64_t) { return 1.0f; },
        std::function<void()> const& after = {}) {
        std::vector<float> heard;
        heard.reserve(frames);
        AudioBuffer in(2, block);
        AudioBuffer out(2, block);
        for (std::uint64_t done = 0; done < frames; done += block) {
            std::uint64_t const n = std::min(block, frames - done);
            for (std::uint64_t c = 0; c < 2; ++c)
                for (std::uint64_t i = 0; i < n; ++i) in.channel(c)[i] = input(time + i);
            {
                kv::test::AudioThreadScope audio("GraphRuntime::process");
                runtime.process(in.block().subBlock(0, n), out.block().subBlock(0, n), {}, kv::Transport{});
            }
            heard.insert(heard.end(), out.channel(0), out.channel(0) + n);
            time += n;
            if (after) after();
        }
        return heard;
    }
};

float impulse(std::uint64_t frame) {
    return frame == 0 ? 1.0f : 0.0f;
}

TEST(GraphRuntime, FirstGraphFadesInOverTenMilliseconds) {
    struct Case {
        double rate;
        std::uint64_t fade;
    };
    for (Case const test : {Case{48000.0, 480}, Case{44100.0, 441}, Case{96000.0, 960}}) {
        SCOPED_TRACE(test.rate);
        Track track({test.rate, 64, 2, 2});
        EXPECT_EQ(track.runtime.fadeLength(), test.fade);
        EXPECT_TRUE(track.run(64).back() == 0.0f);  // silent before any graph
        ASSERT_TRUE(track.submit(chain({{"g", "test.gain"}})));
        std::vector<float> const out = track.run(test.fade + 200);
        EXPECT_FLOAT_EQ(out[0], 1.0f / test.fade);
        EXPECT_NEAR(out[test.fade / 2 - 1], static_cast<float>(test.fade / 2) / test.fade, 1e-5f);
        EXPECT_LT(out[test.fade - 2], 1.0f);
        EXPECT_EQ(out[test.fade - 1], 1.0f);
        for (std::uint64_t i = 1; i < test.fade; ++i) ASSERT_GT(out[i], out[i - 1]) << "frame " << i;
        track.runtime.collect();
        EXPECT_FALSE(track.runtime.isChanging());
    }
}

TEST(GraphRuntime, SharedInstanceFadesOutSwapsAndFadesIn) {
    Track track;
    ASSERT_TRUE(track.submit(chain({{"g", "test.gain"}})));
    track.run(1024);
    // h is new, g is kept: the two graphs share g and must not run side by side.
    ASSERT_TRUE(track.submit(chain({{"g", "test.gain"}, {"h", "test.gain", {{"gain", 2}}}})));
    std::vector<bool> changing;
    std::vector<float> const out = track.run(
        1088, 64, [](std::uint64_t) { return 1.0f; },
        [&] { changing.push_back(track.runtime.isChanging()); });
    for (std::uint64_t k = 0; k < 480; ++k)
        ASSERT_NEAR(out[k], 1.0f - (k + 1) / 480.0f, 1e-5f) << "frame " << k;
    EXPECT_EQ(out[479], 0.0f);
    // The fade ended inside the piece of frames 448..511; the swap waits for its end.
    for (std::uint64_t k = 480; k < 512; ++k) ASSERT_EQ(out[k], 0.0f) << "frame " << k;
    for (std::uint64_t j = 0; j < 480; ++j)
        ASSERT_NEAR(out[512 + j], 2.0f * (j + 1) / 480.0f, 2e-5f) << "frame " << 512 + j;
    EXPECT_EQ(out[991], 2.0f);
    EXPECT_TRUE(changing[14]);   // frames up to 959: the fade up runs
    EXPECT_FALSE(changing[15]);  // it ended at frame 991
    track.runtime.collect();
    EXPECT_EQ(track.runtime.graphCount(), 1u);

    // The latency of the graph heard changes at the swap, not before.
    ASSERT_TRUE(track.submit(chain({{"g", "test.gain"}, {"l", "test.latency"}})));
    std::vector<std::uint64_t> latency;
    track.run(
        1024, 64, [](std::uint64_t) { return 1.0f; },
        [&] { latency.push_back(track.runtime.latencySamples()); });
    EXPECT_EQ(latency[6], 0u);   // up to frame 447: still fading out
    EXPECT_EQ(latency[7], 64u);  // swapped at the end of the piece of frame 479
}

TEST(GraphRuntime, TheSameRigCompiledAgainFollowsWithoutAFade) {
    // A serial chain, and a latent path beside a plain one (which runs through a delay
    // line of the graph's own that must carry its samples over).
    Rig const rigs[] = {chain({{"g", "test.gain"}, {"h", "test.gain", {{"gain", 2}}}}),
                        rig(R"({"nodes": [{"id": "l", "module": "test.latency"}],
                                "connections": [{"from": "input", "to": "l"}, {"from": "l", "to": "output"},
                                                {"from": "input", "to": "output"}]})")};
    auto const ramp = [](std::uint64_t frame) { return static_cast<float>(frame % 97) / 97.0f; };
    for (Rig const& each : rigs) {
        Track steady, switched;
        ASSERT_TRUE(steady.submit(each));
        ASSERT_TRUE(switched.submit(each));
        std::vector<float> const before = steady.run(1024, 64, ramp);
        EXPECT_EQ(switched.run(1024, 64, ramp), before);
        ASSERT_TRUE(switched.submit(each));
        std::vector<float> const after = switched.run(1024, 64, ramp);
        EXPECT_EQ(after, steady.run(1024, 64, ramp)) << "not a sample differs";
        switched.runtime.collect();
        EXPECT_EQ(switched.runtime.graphCount(), 1u);
        EXPECT_FALSE(switched.runtime.isChanging());
    }
}

TEST(GraphRuntime, CrossfadeWithoutTailRetiresTheOldGraphWhenItsFadeEnds) {
    Track track;
    ASSERT_TRUE(track.submit(chain({{"a", "test.gain"}})));
    track.run(1024);
    ASSERT_TRUE(track.submit(chain({{"b", "test.gain", {{"gain", 3}}}})));
    std::vector<std::size_t> owned;
    std::vector<float> const out = track.run(
        640, 64, [](std::uint64_t) { return 1.0f; },
        [&] {
            track.runtime.collect();
            owned.push_back(track.runtime.graphCount());
        });
    // Old: its input and its output both fade; new: fades in. Both run in every frame.
    for (std::uint64_t k = 0; k < 480; ++k) {
        float const down = 1.0f - (k + 1) / 480.0f;
        ASSERT_NEAR(out[k], down * down + 3.0f * (k + 1) / 480.0f, 5e-5f) << "frame " << k;
    }
    EXPECT_EQ(out[500], 3.0f);
    EXPECT_EQ(owned[6], 2u);  // frames up to 447: the old graph still fades
    EXPECT_EQ(owned[7], 1u);  // returned at the end of the piece in which its fade ended
}

TEST(GraphRuntime, CrossfadeLetsATailRingOut) {
    Track track;
    ASSERT_TRUE(track.submit(chain({{"r", "test.ring", {{"decay", 0.999}, {"tail", 1}}}})));
    track.runtime.startFresh();  // heard from the first sample, so the ring is easy to follow
    track.run(100, 64, impulse);
    ASSERT_TRUE(track.submit(kv::Rig{}));  // a silent rig sharing nothing
    std::vector<std::size_t> owned;
    std::vector<float> const out = track.run(
        24000, 64, [](std::uint64_t) { return 0.0f; },
        [&] {
            track.runtime.collect();
            owned.push_back(track.runtime.graphCount());
        });
    // 100 ms after the edit the old graph still rings, exactly as it would have alone.
    EXPECT_NEAR(out[4800], std::pow(0.999, 4900.0), 2e-3 * std::pow(0.999, 4900.0));
    EXPECT_EQ(owned[4800 / 64], 2u);
    // It ends once its output stayed below 1e-4 for 50 ms: 0.999^n falls below it past n = 9206.
    std::uint64_t const quietFrom = 9206 - 100;
    std::uint64_t retiredAt = 0;
    while (retiredAt < owned.size() && owned[retiredAt] == 2) ++retiredAt;
    EXPECT_GE((retiredAt + 1) * 64, quietFrom + 2400);
    EXPECT_LE((retiredAt + 1) * 64, quietFrom + 2400 + 128);
    EXPECT_EQ(out.back(), 0.0f);
}

TEST(GraphRuntime, LongTailRunsAtMostTenSecondsAndOneFade) {
    Track track;
    // decay 1 holds the level for ever; the module claims 30 s.
    ASSERT_TRUE(track.submit(chain({{"r", "test.ring", {{"decay", 1}, {"tail", 30}}}})));
    track.runtime.startFresh();
    track.run(64, 64, impulse);
    ASSERT_TRUE(track.submit(kv::Rig{}));
    std::vector<float> const out = track.run(
        481'000, 512, [](std::uint64_t) { return 0.0f; }, [&] { track.runtime.collect(); });
    std::uint64_t heard = 0;
    while (heard < out.size() && out[heard] != 0.0f) ++heard;
    // The budget is 480000 + 480 frames, spent in whole pieces.
    EXPECT_GE(heard, 480'480u);
    EXPECT_LT(heard, 480'480u + 512);
    for (std::uint64_t k = heard; k < out.size(); ++k) ASSERT_EQ(out[k], 0.0f) << "frame " << k;
    EXPECT_EQ(track.runtime.graphCount(), 1u);
}

TEST(GraphRuntime, WaitingGraphCutsARunningTailShort) {
    Track track;
    ASSERT_TRUE(track.submit(chain({{"r", "test.ring", {{"decay", 1}, {"tail", 30}}}})));
    track.runtime.startFresh();
    track.run(64, 64, impulse);
    ASSERT_TRUE(track.submit(kv::Rig{}));
    std::vector<float> const ringing = track.run(1024, 64, [](std::uint64_t) { return 0.0f; });
    EXPECT_EQ(ringing.back(), 1.0f);
    ASSERT_TRUE(track.submit(chain({{"c", "test.gain", {{"gain", 3}}}})));
    std::vector<float> const out = track.run(1024);
    // The tail fades over 10 ms, is returned at the end of that piece, and the waiting
    // graph fades in from the next piece on.
    for (std::uint64_t k = 0; k < 480; ++k)
        ASSERT_NEAR(out[k], 1.0f - (k + 1) / 480.0f, 1e-5f) << "frame " << k;
    for (std::uint64_t k = 480; k < 512; ++k) ASSERT_EQ(out[k], 0.0f) << "frame " << k;
    EXPECT_NEAR(out[512], 3.0f / 480.0f, 1e-6f);
    EXPECT_EQ(out[1023], 3.0f);
    track.runtime.collect();
    EXPECT_EQ(track.runtime.graphCount(), 1u);
}

TEST(GraphRuntime, OnlyTheNewestOfGraphsSubmittedMeanwhileFollows) {
    Track track;
    ASSERT_TRUE(track.submit(chain({{"a", "test.gain", {{"gain", 1}}}})));
    ASSERT_TRUE(track.submit(chain({{"b", "test.gain", {{"gain", 2}}}})));
    EXPECT_EQ(track.runtime.graphCount(), 2u);
    ASSERT_TRUE(track.submit(chain({{"c", "test.gain", {{"gain", 4}}}})));
    EXPECT_EQ(track.runtime.graphCount(), 2u);  // the second was freed unheard
    std::vector<float> const first = track.run(64);
    EXPECT_FLOAT_EQ(first[0], 1.0f / 480);  // the first graph is heard
    track.runtime.collect();                // now the third enters the ring
    std::vector<float> const out = track.run(
        2048, 64, [](std::uint64_t) { return 1.0f; }, [&] { track.runtime.collect(); });
    EXPECT_EQ(out.back(), 4.0f);
    // 1 faded out while 4 faded in; a gain of 2 was never on its own.
    for (float sample : out) ASSERT_TRUE(sample <= 4.0f);
    EXPECT_EQ(track.runtime.graphCount(), 1u);
}

TEST(GraphRuntime, RefusesEmptyAndMismatchedGraphsAndKeepsPlaying) {
    Track track;
    ASSERT_TRUE(track.submit(chain({{"a", "test.gain", {{"gain", 2}}}})));
    track.run(1024);
    std::unique_ptr<kv::CompiledGraph> none;
    EXPECT_FALSE(track.runtime.submit(none));
    for (kv::ProcessSpec const other :
         {kv::ProcessSpec{48000.0, 128, 2, 2}, kv::ProcessSpec{44100.0, 64, 2, 2},
          kv::ProcessSpec{48000.0, 64, 1, 2}, kv::ProcessSpec{48000.0, 64, 2, 1}}) {
        kv::CompileResult result =
            kv::compileGraph(chain({{"b", "test.gain"}}), track.modules, other, nullptr);
        EXPECT_FALSE(track.runtime.submit(result.graph));
        EXPECT_TRUE(result.graph);  // still the caller's
    }
    EXPECT_EQ(track.run(64).back(), 2.0f);
    EXPECT_FALSE(track.runtime.hasWaitingGraph());
}

TEST(GraphRuntime, PiecesRebaseMidiAndTransportAndPadShortInput) {
    Track track({48000.0, 256, 2, 2});
    ASSERT_TRUE(track.submit(rig(R"({"nodes":[{"id":"n","module":"test.notes"}],
                                     "connections":[{"from":"n","to":"output"}]})")));
    // A block of no frames changes nothing: the graph still waits.
    AudioBuffer out(2, 1000);
    track.runtime.process(out.block().subBlock(0, 0), out.block().subBlock(0, 0), {}, kv::Transport{});
    EXPECT_TRUE(track.runtime.hasWaitingGraph());
    track.runtime.startFresh();

    kv::MidiEvent const events[] = {
        {.frameOffset = 10, .status = 0x90, .data1 = 60, .data2 = 127, .size = 3},
        {.frameOffset = 300, .status = 0x90, .data1 = 62, .data2 = 127, .size = 3},
        {.frameOffset = 900, .status = 0x90, .data1 = 64, .data2 = 127, .size = 3},
        {.frameOffset = 1000, .status = 0x90, .data1 = 65, .data2 = 127, .size = 3}};
    {
        kv::test::AudioThreadScope audio("GraphRuntime::process");
        track.runtime.process(out.block(), out.block(), events, kv::Transport{});
    }
    for (std::uint64_t i = 0; i < 1000; ++i)
        ASSERT_EQ(out.channel(0)[i], i == 10 || i == 300 || i == 900 ? 1.0f : 0.0f) << "frame " << i;

    ASSERT_TRUE(track.submit(rig(R"({"nodes":[{"id":"c","module":"test.clock"}],
                                     "connections":[{"from":"c","to":"output"}]})")));
    track.runtime.startFresh();
    kv::Transport transport;
    transport.samplePosition = 1000;
    transport.beatPosition = 2.0;
    transport.tempoBpm = 120.0;
    {
        kv::test::AudioThreadScope audio("GraphRuntime::process");
        track.runtime.process(out.block(), out.block(), {}, transport);
    }
    EXPECT_EQ(out.channel(0)[0], 1000.0f);
    EXPECT_EQ(out.channel(0)[600], 1600.0f);
    EXPECT_FLOAT_EQ(out.channel(1)[0], 2.0f);
    EXPECT_FLOAT_EQ(out.channel(1)[512], 2.0f + 2.0f * 512 / 48000.0f);  // third piece starts at 512

    // Fewer input frames than output frames: the rest of the input is silence.
    ASSERT_TRUE(track.submit(chain({{"g", "test.gain"}})));
    track.runtime.startFresh();
    AudioBuffer const in = signal(100, [](std::uint64_t, std::uint64_t) { return 1.0f; });
    AudioBuffer heard(2, 300);
    track.runtime.process(in.block(), heard.block(), {}, kv::Transport{});
    EXPECT_EQ(heard.channel(0)[99], 1.0f);
    EXPECT_EQ(heard.channel(0)[100], 0.0f);
    EXPECT_EQ(heard.channel(0)[299], 0.0f);
}

TEST(GraphRuntime, StartFreshPlaysTheNewestGraphResetAtFullGain) {
    Track track;
    ASSERT_TRUE(track.submit(chain({{"n", "test.count"}})));
    track.run(640);
    ASSERT_TRUE(track.submit(chain({{"n", "test.count"}, {"g", "test.gain"}})));  // shares n
    track.run(64);                                                                // fading out
    track.runtime.startFresh();
    EXPECT_EQ(track.runtime.graphCount(), 1u);
    EXPECT_FALSE(track.runtime.isChanging());
    std::vector<float> const out = track.run(128);
    for (std::uint64_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], static_cast<float>(k)) << "frame " << k;

    // prepare forgets every graph: silence until a new one comes.
    track.runtime.prepare({44100.0, 64, 2, 2});
    EXPECT_EQ(track.runtime.graphCount(), 0u);
    EXPECT_EQ(track.run(64).back(), 0.0f);
    track.runtime.startFresh();
    EXPECT_EQ(track.run(64).back(), 0.0f);
}

}  // namespace

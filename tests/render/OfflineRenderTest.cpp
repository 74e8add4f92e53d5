/*
 * Renders sound offline through an engine and checks the length of the result and where samples
 * land in it, then measures the loudness of the same small rig. The rig's only module delays by
 * exactly 64 frames, so the position of a sample shows whether the latency was taken out. The
 * tests never hold that module themselves, which is why it notes its block sizes in a static
 * vector.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/module/BuiltInModules.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/loudness/Loudness.h"
#include "kv/render/OfflineRender.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

namespace {

using kv::json;

/// A pure delay of 64 frames that reports it, and counts the frames of every block.
struct Delay64 {
    // Records only while there is reserved room, so processing never allocates. Without a reserve
    // beforehand nothing is noted.
    static inline std::vector<std::uint64_t> sizes;
    static inline kv::ModuleInfo const info{.id = "test.delay64", .name = "Delay 64", .category = "delay"};
    struct Params {};
    Params params;
    // A ring of 64 samples for each of two channels, with one position shared by both.
    std::array<std::array<float, 64>, 2> line{};
    std::uint64_t at = 0;
    std::uint64_t latencySamples() const noexcept { return 64; }
    void prepare(kv::ProcessSpec const&) { reset(); }
    void reset() noexcept {
        line = {};
        at = 0;
    }
    // Each slot is read before it is overwritten, so a sample comes out 64 frames after it went
    // in, also across blocks. The position moves once a frame, after both channels. A channel
    // missing from the input counts as silence.
    void process(kv::ProcessContext& context) noexcept {
        if (sizes.size() < sizes.capacity()) sizes.push_back(context.output.frameCount);
        for (std::uint64_t i = 0; i < context.output.frameCount; ++i) {
            for (std::uint64_t c = 0; c < 2 && c < context.output.channelCount; ++c) {
                float const in = c < context.input.channelCount ? context.input.channel(c)[i] : 0.0f;
                float const out = line[c][at];
                line[c][at] = in;
                context.output.channel(c)[i] = out;
            }
            at = (at + 1) % 64;
        }
    }
};

kv::ModuleRegistry registryWithDelay() {
    kv::ModuleRegistry registry;
    EXPECT_TRUE(registry.add(kv::factoryFor<Delay64>()).empty());
    return registry;
}

json delayRig() {
    return {{"nodes", {{{"id", "d"}, {"module", "test.delay64"}}}},
            {"connections", {{{"from", "input"}, {"to", "d"}}, {{"from", "d"}, {"to", "output"}}}}};
}

std::unique_ptr<kv::Engine> engineWith(json const& rig) {
    json session = kv::session::makeDefault();
    session["master"]["limiter"] = false;
    session["tracks"][0]["rig"] = rig;
    auto engine = std::make_unique<kv::Engine>(registryWithDelay(), kv::EngineOptions{});
    // A false result from load means success.
    EXPECT_FALSE(engine->load(session));
    return engine;
}

TEST(OfflineRender, LatencyIsRemovedAndTheLengthKept) {
    auto engine = engineWith(delayRig());
    std::vector<float> impulse(1000, 0.0f);
    impulse[0] = 1.0f;
    // With the delay left in, the two impulses would appear at 64 and 364 instead of 0 and 300.
    impulse[300] = 0.5f;
    float const* channels[] = {impulse.data()};
    kv::AudioBuffer const out =
        kv::render::renderOffline(*engine, {channels, 1, 0, impulse.size()}, 48000.0, {.blockFrames = 256});
    ASSERT_EQ(out.channelCount(), 2u);
    ASSERT_EQ(out.frameCount(), 1000u);
    EXPECT_NEAR(out.channel(0)[0], 1.0f, 1e-6f);
    EXPECT_NEAR(out.channel(0)[300], 0.5f, 1e-6f);
    EXPECT_NEAR(out.channel(1)[0], out.channel(0)[0], 1e-6f) << "a mono input plays on both sides";
    EXPECT_EQ(out.channel(0)[1], 0.0f);
}

TEST(OfflineRender, BlocksSplitTheInputAndTheTailIsAdded) {
    auto engine = engineWith(delayRig());
    std::vector<float> const input(1000, 0.25f);
    float const* channels[] = {input.data()};
    Delay64::sizes.clear();
    // Room for 64 blocks, far more than this render needs; a full vector would miss the last ones,
    // which are compared below.
    Delay64::sizes.reserve(64);
    double processing = -1.0;
    kv::AudioBuffer const out = kv::render::renderOffline(
        *engine, {channels, 1, 0, input.size()}, 48000.0,
        {.blockFrames = 256, .tailSeconds = 0.01, .compensateLatency = false, .processingSeconds = &processing});
    EXPECT_GE(processing, 0.0) << "the blocks' time is handed back when asked for";
    // The 1000 input frames plus a tail of 0.01 s, which is 480 frames at 48000 Hz.
    EXPECT_EQ(out.frameCount(), 1480u);
    EXPECT_EQ(out.channel(0)[63], 0.0f);
    EXPECT_NEAR(out.channel(0)[64], 0.25f, 1e-6f) << "without compensation the delay shows";
    // 1480 frames are five blocks of 256 and a rest of 200. Only the last six entries are
    // compared, so blocks processed before the render do not matter.
    std::vector<std::uint64_t> const expected{256, 256, 256, 256, 256, 200};
    ASSERT_GE(Delay64::sizes.size(), expected.size());
    EXPECT_EQ(std::vector<std::uint64_t>(Delay64::sizes.end() - 6, Delay64::sizes.end()), expected);
}

TEST(RigLoudness, TheTestRiffGivesTheSameFigureEveryTime) {
    kv::ModuleRegistry const registry = registryWithDelay();
    std::optional<float> const first = kv::loudness::ofRig(delayRig(), registry, {}, {});
    ASSERT_TRUE(first);
    // Compared for exact equality, not closeness: the same rig must give the identical float.
    EXPECT_EQ(kv::loudness::ofRig(delayRig(), registry, {}, {}), first);
    EXPECT_LT(*first, -10.0f) << "a -10 dB peak riff measures below its peak";
    EXPECT_GT(*first, -40.0f);
    json silent = {{"nodes", json::array()}, {"connections", json::array()}};
    EXPECT_FALSE(kv::loudness::ofRig(silent, registry, {}, {})) << "a rig that plays nothing has no loudness";
    // A phrase handed in is measured too, where the calls above passed an empty one.
    std::vector<float> const phrase(48000, 0.5f);
    EXPECT_TRUE(kv::loudness::ofRig(delayRig(), registry, {}, phrase));
}

}  // namespace

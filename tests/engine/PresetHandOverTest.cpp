// Loading a preset while a chord rings: the new rig joins the running sound. The same rig
// again is not heard at all; another rig crossfades in already running, with no hole and
// no click. Real built-in modules, the engine driven block by block as a host would, its
// tick between blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/engine/Engine.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

using kv::json;

namespace {

constexpr double rate = 48000.0;
constexpr std::uint64_t block = 128;
constexpr std::uint64_t switchAt = 24000;  // half a second in
constexpr std::uint64_t length = 48000;

/// An open E chord held: three strings at a quarter of full scale together.
float chord(std::uint64_t frame) {
    double const t = static_cast<double>(frame) / rate;
    double sum = 0.0;
    for (double hz : {82.41, 123.47, 164.81}) sum += std::sin(2.0 * std::numbers::pi * hz * t);
    return static_cast<float>(0.08 * sum);
}

json chain(std::vector<std::pair<std::string, std::string>> const& nodes) {
    json rig{{"nodes", json::array()}, {"connections", json::array()}};
    std::string from = "input";
    for (auto const& [id, module] : nodes) {
        rig["nodes"].push_back({{"id", id}, {"module", module}, {"params", json::object()}});
        rig["connections"].push_back({{"from", from}, {"to", id}});
        from = id;
    }
    rig["connections"].push_back({{"from", from}, {"to", "output"}});
    return rig;
}

json rigA() { return chain({{"drive", "core.drive.overdrive"}, {"amp", "core.amp.tube"}, {"eq", "core.eq.parametric"}}); }
json rigB() {
    return chain({{"dist", "core.drive.distortion"}, {"amp2", "core.amp.tube"}, {"chorus", "core.modulation.chorus"}});
}

json rigPreset(json rig) {
    return {{"format", 1}, {"kind", "rig"}, {"meta", {{"name", "Next"}}}, {"rig", std::move(rig)}};
}

/// The left output of the chord through rig A, with `change` run on the control thread
/// before the block that starts at `switchAt` (none: A plays on).
std::vector<float> play(std::function<void(kv::Engine&)> const& change) {
    kv::Engine engine(kv::ModuleRegistry::withBuiltIns(), kv::EngineOptions{});
    json session = kv::session::makeDefault();
    session["tracks"][0]["rig"] = rigA();
    EXPECT_FALSE(engine.load(session));
    engine.prepare(rate, block, 1, 2);
    engine.update();
    std::vector<float> in(block), left(length), right(block);
    for (std::uint64_t at = 0; at < length; at += block) {
        if (at == switchAt && change) change(engine);
        engine.update();
        for (std::uint64_t i = 0; i < block; ++i) in[i] = chord(at + i);
        float const* inputs[] = {in.data()};
        float* outputs[] = {left.data() + at, right.data()};
        kv::test::AudioThreadScope audio("Engine::process");
        engine.process(kv::ConstAudioBlock{inputs, 1, 0, block}, kv::AudioBlock{outputs, 2, 0, block}, {}, nullptr);
        EXPECT_EQ(audio.violations(), 0u) << "at frame " << at;
    }
    return left;
}

double rmsDb(std::vector<float> const& x, std::uint64_t from, std::uint64_t count) {
    double energy = 0.0;
    for (std::uint64_t i = from; i < from + count; ++i) energy += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(energy / static_cast<double>(count) + 1e-30);
}

/// The longest run of samples below -60 dBFS in [from, to).
std::uint64_t longestHole(std::vector<float> const& x, std::uint64_t from, std::uint64_t to) {
    std::uint64_t longest = 0, run = 0;
    for (std::uint64_t i = from; i < to; ++i) {
        run = std::fabs(x[i]) < 0.001f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

/// The largest step from one sample to the next in [from, to).
float largestStep(std::vector<float> const& x, std::uint64_t from, std::uint64_t to) {
    float step = 0.0f;
    for (std::uint64_t i = from + 1; i < to; ++i) step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
}

}  // namespace

TEST(PresetHandOver, TheSameRigLoadedAgainIsNotHeard) {
    std::vector<float> const steady = play({});
    ASSERT_GT(rmsDb(steady, switchAt, 4800), -40.0) << "the chord sounds through rig A";
    std::uint64_t rebuilt = 0;
    std::vector<float> const switched = play([&](kv::Engine& engine) {
        std::uint64_t const before = engine.rebuilds();
        ASSERT_FALSE(engine.loadPreset(rigPreset(rigA()), 0, nullptr, ""));
        engine.update();
        rebuilt = engine.rebuilds() - before;
    });
    EXPECT_EQ(rebuilt, 0u) << "the rig that plays is left playing";
    std::uint64_t const ms = 48;
    for (std::uint64_t at = switchAt - 10 * ms; at + 10 * ms <= length; at += 10 * ms)
        EXPECT_NEAR(rmsDb(switched, at, 10 * ms), rmsDb(steady, at, 10 * ms), 0.5) << "10 ms from frame " << at;
    EXPECT_LE(longestHole(switched, switchAt - 4800, length), 10u) << "no frame of silence";
}

TEST(PresetHandOver, AnotherRigCrossfadesInRunningWithoutAHoleOrAClick) {
    std::vector<float> const switched = play([](kv::Engine& engine) {
        ASSERT_FALSE(engine.loadPreset(rigPreset(rigB()), 0, nullptr, ""));
    });
    std::uint64_t const ms = 48;
    ASSERT_GT(rmsDb(switched, switchAt - 100 * ms, 100 * ms), -40.0) << "the chord sounds through rig A";
    ASSERT_GT(rmsDb(switched, length - 100 * ms, 100 * ms), -40.0) << "and through rig B";
    EXPECT_LE(longestHole(switched, switchAt - 100 * ms, length), ms) << "no run of more than 1 ms below -60 dBFS";
    float const usual = std::max(largestStep(switched, switchAt - 200 * ms, switchAt),
                                 largestStep(switched, length - 200 * ms, length));
    EXPECT_LE(largestStep(switched, switchAt, switchAt + 100 * ms), 1.5f * usual) << "no click";
    // And no dip: no 10 ms of the change is more than 6 dB below the quieter rig.
    double const quieter = std::min(rmsDb(switched, switchAt - 100 * ms, 100 * ms),
                                    rmsDb(switched, length - 100 * ms, 100 * ms));
    for (std::uint64_t at = switchAt; at + 10 * ms <= switchAt + 200 * ms; at += 10 * ms)
        EXPECT_GT(rmsDb(switched, at, 10 * ms), quieter - 6.0) << "10 ms from frame " << at;
}

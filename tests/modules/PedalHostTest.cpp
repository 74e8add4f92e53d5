#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "AudioThreadGuard.h"
#include "PedalMeasure.h"
#include "kv/dsp/Oversampler.h"
#include "kv/modules/drive/CleanBoost.h"
#include "kv/modules/drive/Distortion.h"
#include "kv/modules/drive/Fuzz.h"
#include "kv/modules/drive/Overdrive.h"
#include "kv/modules/drive/PedalHost.h"
#include "kv/modules/drive/TrebleBoost.h"

namespace {

using kv::modules::drive::oversamplingFactorFor;
using kv::modules::drive::PedalHost;
using kv::modules::drive::SubBlock;

// The factors the two oversampling targets ask for at the common rates, and at the edges
// where a factor changes.
struct FactorCase {
    double rate, target;
    std::uint64_t factor;
};
TEST(PedalHost, OversamplingFactorBringsEachRateUpToItsTarget) {
    FactorCase const cases[] = {
        {44100, 176400, 4},  {48000, 176400, 4},  {88199, 176400, 4},  {88200, 176400, 2},
        {96000, 176400, 2},  {176399, 176400, 2}, {176400, 176400, 1}, {192000, 176400, 1},
        {384000, 176400, 1}, {44100, 352800, 8},  {48000, 352800, 8},  {88200, 352800, 4},
        {96000, 352800, 4},  {176400, 352800, 2}, {192000, 352800, 2}, {352800, 352800, 1},
        {384000, 352800, 1}, {22050, 176400, 4},  {22050, 352800, 8},
    };
    for (FactorCase const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz toward " << c.target << " Hz");
        EXPECT_EQ(oversamplingFactorFor(c.rate, c.target), c.factor);
    }
    EXPECT_EQ(oversamplingFactorFor(std::numeric_limits<double>::quiet_NaN(), 176400), 1u);
}

// Each pedal at three rates: the factor its target gives, and the latency of an
// oversampler of that factor, rounded, reported through the module.
template <typename T>
void expectFactorAndLatency(double rate, std::uint64_t factor) {
    kv::test::Pedal<T> pedal(rate);
    SCOPED_TRACE(testing::Message() << T::info.id << " at " << rate << " Hz");
    EXPECT_EQ(pedal.instance.moduleObject().pedal().factor, factor);
    kv::dsp::Oversampler reference;
    reference.prepare(1, 512, factor, kv::dsp::OversamplingQuality::standard);
    auto const expected = static_cast<std::uint64_t>(std::llround(reference.latencySamples()));
    EXPECT_EQ(pedal.instance.latencySamples(), expected);
    EXPECT_EQ(pedal.instance.latency(), expected);
    if (factor == 1)
        EXPECT_EQ(expected, 0u);
    else
        EXPECT_GE(expected, 1u);
}
TEST(PedalHost, EachPedalRunsAtItsFactorAndReportsTheOversamplersLatency) {
    using namespace kv::modules;
    expectFactorAndLatency<CleanBoost>(48000, 4);
    expectFactorAndLatency<Overdrive>(48000, 4);
    expectFactorAndLatency<TrebleBoost>(44100, 4);
    expectFactorAndLatency<TrebleBoost>(96000, 2);
    expectFactorAndLatency<Distortion>(48000, 8);
    expectFactorAndLatency<Fuzz>(44100, 8);
    expectFactorAndLatency<CleanBoost>(192000, 1);
    expectFactorAndLatency<Distortion>(192000, 2);
    expectFactorAndLatency<Fuzz>(96000, 4);
    for (double const rate : {384000.0}) {
        expectFactorAndLatency<CleanBoost>(rate, 1);
        expectFactorAndLatency<Distortion>(rate, 1);
        expectFactorAndLatency<Fuzz>(rate, 1);
        expectFactorAndLatency<Overdrive>(rate, 1);
        expectFactorAndLatency<TrebleBoost>(rate, 1);
    }
}

/// A circuit that passes its input (so the host's gain shows in the output) and records
/// how many samples it processed between knob updates.
struct RecordingCircuit {
    struct Knobs {
        double knob = 0.5;
    };
    static constexpr double targetRate = 176400.0;
    void prepare(double rate, kv::dsp::circuit::Precision const&) noexcept {
        sampleRate = rate;
        updates.clear();
    }
    void set(Knobs const& k) noexcept {
        knobs = k;
        if (updates.size() < updates.capacity()) updates.push_back(0);
    }
    void reset() noexcept { ++resets; }
    double process(double x) noexcept {
        if (!updates.empty()) ++updates.back();
        return x;
    }
    double outputTrimDb() const noexcept { return trimDb; }

    double sampleRate = 0;
    Knobs knobs;
    double trimDb = 0.0;
    int resets = 0;
    std::vector<std::uint64_t> updates;  ///< samples processed after each set
};

struct HostFixture : testing::Test {
    /// Runs one block of `frames` frames of ones, recording the frames each sub-block asks
    /// the parameters to advance by.
    std::vector<float> run(std::uint64_t frames, double levelDb) {
        std::vector<float> io(frames, 1.0f);
        float* channels[] = {io.data()};
        kv::ProcessContext context{.input = {channels, 1, 0, frames}, .output = {channels, 1, 0, frames}};
        host.process(context, [&](std::uint64_t m) noexcept {
            steps.push_back(m);
            return SubBlock<RecordingCircuit::Knobs>{{0.25}, levelDb};
        });
        return io;
    }
    void prepare(double rate) {
        host.circuit.updates.reserve(64);
        steps.reserve(64);
        host.prepare(rate, 512);
    }
    PedalHost<RecordingCircuit> host;
    std::vector<std::uint64_t> steps;
};

TEST_F(HostFixture, ASeventyFrameBlockRunsAsSubBlocksOfThirtyTwoThirtyTwoAndSix) {
    prepare(48000);  // factor 4
    ASSERT_EQ(host.factor, 4u);
    EXPECT_DOUBLE_EQ(host.circuit.sampleRate, 192000.0);
    run(70, 0.0);
    EXPECT_EQ(steps, (std::vector<std::uint64_t>{32, 32, 6}));
    // Knobs reach the circuit once per sub-block, before its oversampled samples.
    EXPECT_EQ(host.circuit.updates, (std::vector<std::uint64_t>{128, 128, 24}));
    EXPECT_DOUBLE_EQ(host.circuit.knobs.knob, 0.25);
}

// The host's gain at factor 1 (a rate at the target): the circuit passes 2x, the host
// halves it, so the output is the input times the gain.
TEST_F(HostFixture, OutputGainRampsWithinASubBlockAndStartsAtTheNewGainAfterReset) {
    prepare(176400);
    ASSERT_EQ(host.factor, 1u);
    host.circuit.trimDb = -6.0;

    // The first sub-block ever has no gain to ramp from.
    std::vector<float> out = run(32, 0.0);
    for (float v : out) ASSERT_NEAR(v, kv::test::fromDb(-6.0), 1e-6);

    // A new level ramps linearly over the next sub-block, landing exactly on it.
    out = run(32, 6.0);
    double const from = kv::test::fromDb(-6.0), to = kv::test::fromDb(0.0);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], from + (to - from) * static_cast<double>(i + 1) / 32.0, 1e-6) << "sample " << i;
    EXPECT_EQ(out.back(), 1.0f);

    // After a reset the first sub-block starts at the new gain: no ramp from the old one.
    host.reset({0.75});
    EXPECT_EQ(host.circuit.resets, 1);
    EXPECT_DOUBLE_EQ(host.circuit.knobs.knob, 0.75);
    out = run(32, -12.0);
    for (float v : out) ASSERT_NEAR(v, kv::test::fromDb(-18.0), 1e-6);
}

TEST_F(HostFixture, ABlockLongerThanPreparedRunsWhole) {
    host.circuit.updates.reserve(64);
    host.prepare(176400, 40);
    std::vector<float> const out = run(100, 0.0);
    EXPECT_EQ(steps, (std::vector<std::uint64_t>{32, 8, 32, 8, 20}));
    for (float v : out) ASSERT_FLOAT_EQ(v, 1.0f);
}

// What every pedal shares, run over all five.
template <typename T>
struct EveryPedal : testing::Test {};
using Pedals = testing::Types<kv::modules::CleanBoost, kv::modules::Distortion, kv::modules::Fuzz,
                              kv::modules::Overdrive, kv::modules::TrebleBoost>;
TYPED_TEST_SUITE(EveryPedal, Pedals);

std::vector<float> guitarLike(std::size_t frames, double amplitude) {
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double const t = static_cast<double>(i) / 48000.0;
        x[i] = static_cast<float>(amplitude *
                                  (0.7 * std::sin(2 * std::numbers::pi * 110.0 * t) +
                                   0.3 * std::sin(2 * std::numbers::pi * 1234.0 * t)) *
                                  std::exp(-3.0 * t));
    }
    return x;
}

TYPED_TEST(EveryPedal, HasTheSharedModuleShapeAndKnobs) {
    kv::ModuleInfo const& info = TypeParam::info;
    EXPECT_TRUE(info.id.starts_with("core.drive."));
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.category, "drive");
    EXPECT_EQ(info.inputChannels, 1u);
    EXPECT_EQ(info.outputChannels, 1u);
    EXPECT_EQ(info.inputBuses, 1u);
    EXPECT_EQ(info.outputBuses, 1u);
    EXPECT_FALSE(info.midiInput);
    EXPECT_FALSE(info.mixControl);
    EXPECT_FALSE(info.tailsOnBypass);
    EXPECT_TRUE(info.slots.empty() && info.readingSpecs.empty() && info.bands.empty());
    EXPECT_TRUE(info.pack.empty() && info.heldAudio.empty());
    EXPECT_TRUE(info.face.starts_with("faces/") && info.face.ends_with(".gear.json"));
    EXPECT_EQ(info.listed, info.id == "core.drive.treble-boost");

    kv::ModuleInstanceOf<TypeParam> instance;
    bool seenLevel = false;
    for (kv::Param const* p : instance.params()) {
        SCOPED_TRACE(p->id);
        if (p->id == "bypass") break;
        if (p->id == "voice") continue;
        if (p->id == "level") {
            EXPECT_EQ(p->min, -24.0f);
            EXPECT_EQ(p->max, 12.0f);
            EXPECT_EQ(p->defaultValue, 0.0f);
            EXPECT_EQ(p->unit, kv::ParamUnit::decibels);
            EXPECT_EQ(p->decimals, -1);
            EXPECT_EQ(p->smoothingSeconds, 0.02);
            seenLevel = true;
            continue;
        }
        EXPECT_FALSE(seenLevel) << "knobs come before the level";
        EXPECT_EQ(p->kind, kv::ParamKind::continuous);
        EXPECT_EQ(p->min, 0.0f);
        EXPECT_EQ(p->max, 10.0f);
        EXPECT_EQ(p->step, 0.0f);
        EXPECT_EQ(p->defaultValue, 5.0f);
        EXPECT_EQ(p->unit, kv::ParamUnit::none);
        EXPECT_EQ(p->decimals, 1);
        EXPECT_EQ(p->smoothingSeconds, 0.02);
        EXPECT_EQ(p->flags, kv::ParamFlags{});
    }
    EXPECT_TRUE(seenLevel);
}

TYPED_TEST(EveryPedal, ProcessesAndResetsWithoutAllocating) {
    kv::test::Pedal<TypeParam> pedal(48000, 256, 2);
    std::vector<float> const in = guitarLike(1024, 0.8);
    std::vector<float> left(256), right(256);
    float* out[] = {left.data(), right.data()};
    {
        kv::test::AudioThreadScope audio("drive pedal process and reset");
        for (std::size_t start = 0; start < in.size(); start += 256) {
            float const* input[] = {in.data() + start};
            kv::ProcessContext context{.input = {input, 1, 0, 256}, .output = {out, 2, 0, 256}};
            pedal.instance.process(context);
            pedal.set("level", static_cast<float>(start % 512) / 100.0f);
        }
        pedal.instance.reset();
    }
}

TYPED_TEST(EveryPedal, CopiesTheFirstChannelToEveryOutputAndIgnoresASecondInput) {
    kv::test::Pedal<TypeParam> a(48000, 128, 2), b(48000, 128, 2);
    std::vector<float> const in = guitarLike(128 * 8, 0.5);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::size_t start = 0; start < in.size(); start += 128) {
        std::vector<float> second(128), silent(128, 0.0f);
        for (float& v : second) v = noise(random);
        std::vector<float> aL(128), aR(128), bL(128), bR(128);
        float const* inA[] = {in.data() + start, second.data()};
        float const* inB[] = {in.data() + start, silent.data()};
        float* outA[] = {aL.data(), aR.data()};
        float* outB[] = {bL.data(), bR.data()};
        kv::ProcessContext ca{.input = {inA, 2, 0, 128}, .output = {outA, 2, 0, 128}};
        kv::ProcessContext cb{.input = {inB, 2, 0, 128}, .output = {outB, 2, 0, 128}};
        {
            kv::test::AudioThreadScope audio("drive pedal process with two inputs");
            a.instance.process(ca);
            b.instance.process(cb);
        }
        ASSERT_EQ(aL, aR);
        ASSERT_EQ(aL, bL);
    }
}

// The circuit, filters and oversampler carry their state across blocks, and sub-blocks
// restart at each block without changing the sound: the output does not depend on the
// block size once the knobs are still.
TYPED_TEST(EveryPedal, OutputDoesNotDependOnTheBlockSize) {
    std::vector<float> const in = guitarLike(4096, 0.6);
    kv::test::Pedal<TypeParam> whole(48000, 512), odd(48000, 512);
    whole.set("level", -3.0f).reset();
    odd.set("level", -3.0f).reset();
    std::vector<float> const a = whole.render(in, 512);
    std::vector<float> const b = odd.render(in, 70);
    double peak = 0.0, difference = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        peak = std::max(peak, std::abs(static_cast<double>(a[i])));
        difference = std::max(difference, std::abs(static_cast<double>(a[i]) - b[i]));
    }
    EXPECT_GT(peak, 1e-3);
    EXPECT_LE(difference, 1e-6 * peak);
}

TYPED_TEST(EveryPedal, NoInputMakesANonFiniteOrRunawayOutput) {
    kv::test::Pedal<TypeParam> pedal(48000, 64);
    pedal.set("level", 12.0f).reset();
    float const inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> in = guitarLike(64 * 40, 1.0);
    for (std::size_t i = 0; i < in.size(); i += 7)
        in[i] = (i / 7) % 4 == 0 ? nan : (i / 7) % 4 == 1 ? inf : -inf;
    for (std::size_t i = 3; i < in.size(); i += 11) in[i] = (i % 2 ? 1e30f : -1e30f);
    for (std::size_t i = 64 * 20; i < 64 * 22; ++i) in[i] = std::numeric_limits<float>::max();
    std::vector<float> out = pedal.render(in, 64);
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i])) << "sample " << i;
        ASSERT_LT(std::abs(out[i]), 100.0f) << "sample " << i;
    }
    // And it recovers: a clean signal afterwards plays normally.
    out = pedal.render(guitarLike(48000, 0.3), 64);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

// Coupling capacitors and the output high-passes keep a constant input off the output.
// Not in the distortion: its op-amp stage has unity gain at DC and nothing blocks it after
// (its own test checks what DC does there).
template <typename T>
struct CoupledPedal : testing::Test {};
using CoupledPedals = testing::Types<kv::modules::CleanBoost, kv::modules::Fuzz, kv::modules::Overdrive,
                                     kv::modules::TrebleBoost>;
TYPED_TEST_SUITE(CoupledPedal, CoupledPedals);

TYPED_TEST(CoupledPedal, AConstantInputLeavesNoLastingOutput) {
    kv::test::Pedal<TypeParam> pedal(48000, 256);
    pedal.set("level", 12.0f).reset();
    std::vector<float> const out = pedal.render(std::vector<float>(48000, 0.5f));
    double tail = 0.0;
    for (std::size_t i = out.size() - 4800; i < out.size(); ++i)
        tail = std::max(tail, std::abs(static_cast<double>(out[i])));
    EXPECT_LT(tail, 2e-3);
}

}  // namespace

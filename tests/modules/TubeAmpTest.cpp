#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string_view>
#include <vector>

#include "Measures.h"
#include "ModuleRunner.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/amp/KnobLaws.h"
#include "kv/modules/amp/PowerStage.h"
#include "kv/modules/amp/TubeAmp.h"

namespace {

using kv::test::Channels;
using kv::test::renderInPlace;
using Amp = kv::ModuleInstanceOf<kv::modules::TubeAmp>;

constexpr double dB(double linear) {
    return 20.0 * std::log10(linear);
}

std::unique_ptr<Amp> preparedAmp(double rate, std::uint64_t block, float voicing, std::uint64_t outputs = 1) {
    auto amp = std::make_unique<Amp>();
    amp->moduleObject().params.voicing.setValue(voicing);
    amp->prepare(kv::ProcessSpec{rate, block, 1, outputs});
    return amp;
}

/// A guitar-level note: 100 mV at 220 Hz.
std::vector<float> note(double rate, std::uint64_t frames) {
    return kv::test::sine(220.0, rate, frames, 0.1);
}

double smoothstep(double x) {
    return x * x * (3.0 - 2.0 * x);
}

// Too little oversampling aliases the tube harmonics; too much wastes the budget.
TEST(TubeAmp, OversamplesFourTimesBelow88kTwiceBelow176kElseNot) {
    struct Case {
        double rate;
        std::uint64_t factor;
    };
    for (Case const c : {Case{44100, 4}, Case{48000, 4}, Case{88199, 4}, Case{88200, 2}, Case{96000, 2},
                         Case{176399, 2}, Case{176400, 1}, Case{192000, 1}}) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(preparedAmp(c.rate, 64, 1)->moduleObject().oversamplingFactor(), c.factor);
    }
}

TEST(TubeAmp, DescribesItselfAndStartsOnAmberCrunch) {
    Amp amp;
    EXPECT_EQ(amp.info().id, "core.amp.tube");
    EXPECT_EQ(amp.info().inputChannels, 1u);
    EXPECT_FALSE(amp.info().listed);
    std::vector<std::string_view> ids;
    for (kv::Param const* p : amp.params()) ids.push_back(p->id);
    EXPECT_EQ(ids, (std::vector<std::string_view>{"voicing", "gain", "bass", "middle", "treble", "presence",
                                                  "resonance", "master", "bright", "level", "bypass"}));
    kv::Param const& voicing = *amp.params()[0];
    ASSERT_EQ(voicing.choices.size(), 12u);
    EXPECT_EQ(voicing.choices[static_cast<std::size_t>(voicing.defaultValue)], "Amber Crunch");
    EXPECT_EQ(voicing.choices[11], "Buzz Box");
    amp.prepare(kv::ProcessSpec{48000, 64, 1, 1});
    EXPECT_EQ(amp.moduleObject().currentVoicing(), 1u);
}

// The trims are the table's; compensation must cancel exactly at gain 5 whatever its share.
TEST(TubeAmpKnobLaws, LevelAtGainFiveIsLevelPlusTrimForEveryVoicing) {
    constexpr double trims[] = {20.2, -4.9, -3.8, -6.7, -4.5, -12.3, -2.9, -0.9, 25.3, 21.5, -7.9, 15.5};
    for (std::size_t v = 0; v < 12; ++v) {
        SCOPED_TRACE(kv::modules::amp::voicings[v].name);
        for (double level : {-24.0, 0.0, 7.5, 12.0})
            EXPECT_NEAR(dB(kv::modules::amp::outputLevelGain(kv::modules::amp::voicings[v], 5.0, level)),
                        level + trims[v], 1e-9);
    }
}

TEST(TubeAmpKnobLaws, GainRunsFromTheDriveFloorWithFullBrightToTheTopWithNone) {
    using namespace kv::modules::amp;
    struct Case {
        std::size_t voicing;
        double floorDb, topDb, brightDb;
    };
    for (Case const c : {Case{0, -40, 0, 6}, Case{5, -60, 12, 6}, Case{11, -64, 4, 4}}) {
        Voicing const& v = voicings[c.voicing];
        SCOPED_TRACE(v.name);
        EXPECT_NEAR(dB(driveGain(v, 0.0)), c.floorDb, 1e-9);
        EXPECT_NEAR(dB(driveGain(v, 10.0)), c.topDb, 1e-9);
        EXPECT_NEAR(dB(driveGain(v, 5.0)), c.topDb + dB(1.0 / 11.0), 1e-9);  // the taper's middle
        EXPECT_NEAR(brightShelfDb(v, 0.0, 1.0), c.brightDb, 1e-12);
        EXPECT_NEAR(brightShelfDb(v, 10.0, 1.0), 0.0, 1e-12);
        EXPECT_NEAR(brightShelfDb(v, 0.0, 0.0), 0.0, 1e-12);
    }
    // Sparkle Clean at full gain: 70 % of the 20.83 dB drive rise over gain 5 is taken back.
    EXPECT_NEAR(dB(outputLevelGain(voicings[0], 10.0, 0.0)), 20.2 - 0.7 * 20.8279, 1e-3);
    // Master: floor and top over 100 (−40 dB).
    EXPECT_NEAR(dB(masterGain(voicings[3], 0.0)), -20.0 - 40.0, 1e-9);
    EXPECT_NEAR(dB(masterGain(voicings[3], 10.0)), 22.0 - 40.0, 1e-9);
}

TEST(TubeAmpPowerStage, SilenceStaysSilentAndLoudPlayingSagsTheHeadroomToAFloorOfHalf) {
    kv::modules::amp::PowerStage stage;
    stage.prepare(192000);
    stage.build(0.1, 0.45);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(stage.process(0.0), 0.0);

    // Held hard: the output settles near s × (1 − tanh 0.1) and s = 1 − 0.45 × that,
    // so s = 1 / (1 + 0.45 × 0.9003) = 0.7117.
    for (int i = 0; i < 192000; ++i) stage.process(50.0);
    EXPECT_NEAR(stage.sagFactor(), 0.7117, 0.002);

    stage.build(0.0, 5.0);  // a depth that would take the headroom below half
    for (int i = 0; i < 192000; ++i) stage.process(50.0);
    EXPECT_EQ(stage.sagFactor(), 0.5);
}

// The level sits after the power stage, so it is a plain gain on the output.
TEST(TubeAmp, LevelShiftsTheOutputByItsDecibels) {
    constexpr double rate = 48000;
    std::vector<float> const in = note(rate, 9600);
    auto quiet = preparedAmp(rate, 64, 2);
    auto loud = preparedAmp(rate, 64, 2);
    loud->moduleObject().params.level.setValue(6.0f);
    loud->prepare(kv::ProcessSpec{rate, 64, 1, 1});  // no smoothing ramp from 0 dB
    Channels const a = renderInPlace(*quiet, {in}, 1, 64);
    Channels const b = renderInPlace(*loud, {in}, 1, 64);
    double const ra = kv::test::rms(a[0], 4800, 9600);
    ASSERT_GT(ra, 1e-3);
    EXPECT_NEAR(dB(kv::test::rms(b[0], 4800, 9600) / ra), 6.0, 0.01);
}

struct FadeCase {
    double rate;
    std::uint64_t fadeFrames;  // lround(5 ms)
};

class TubeAmpVoicingFade : public testing::TestWithParam<FadeCase> {};

// The old voicing goes on sounding through the fade-out, so against an unchanged amp the
// ratio is exactly the smoothstep; the new voicing starts from rest, so against a fresh amp
// of that voicing the ratio is the rising smoothstep.
TEST_P(TubeAmpVoicingFade, FadesOutOverFiveMillisecondsRebuildsAndFadesBackIn) {
    auto const [rate, length] = GetParam();
    constexpr std::uint64_t block = 64;
    std::uint64_t const change = 64 * block;
    std::uint64_t const frames = change + 4 * length + 256;
    std::vector<float> const in = note(rate, frames);

    auto unchanged = preparedAmp(rate, block, 1);
    auto changed = preparedAmp(rate, block, 1);
    Channels const reference = renderInPlace(*unchanged, {in}, 1, block);
    Channels const out = renderInPlace(
        *changed, {in}, 1, block, {{change, [&] { changed->moduleObject().params.voicing.setValue(6); }}});
    auto fresh = preparedAmp(rate, block, 6);
    std::vector<float> const rest(in.begin() + static_cast<std::ptrdiff_t>(change + length), in.end());
    Channels const newVoicing = renderInPlace(*fresh, {rest}, 1, block);

    float peak = 0.0f;
    for (float v : reference[0]) peak = std::max(peak, std::abs(v));
    ASSERT_GT(peak, 1e-3f);
    float const tolerance = 1e-5f * peak;
    for (std::uint64_t i = 0; i < change; ++i) ASSERT_EQ(out[0][i], reference[0][i]) << i;
    for (std::uint64_t t = 0; t < length; ++t) {
        auto const gain =
            static_cast<float>(smoothstep(static_cast<double>(length - 1 - t) / static_cast<double>(length)));
        ASSERT_NEAR(out[0][change + t], reference[0][change + t] * gain, tolerance)
            << "fade-out sample " << t;
    }
    EXPECT_EQ(out[0][change + length - 1], 0.0f);
    EXPECT_NE(out[0][change + length - 2], 0.0f);
    for (std::uint64_t t = 0; t < rest.size(); ++t) {
        double const g =
            t < length ? smoothstep(static_cast<double>(t + 1) / static_cast<double>(length)) : 1.0;
        ASSERT_NEAR(out[0][change + length + t], newVoicing[0][t] * static_cast<float>(g), tolerance)
            << "after the rebuild, sample " << t;
    }
    EXPECT_EQ(changed->moduleObject().currentVoicing(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Rates, TubeAmpVoicingFade,
                         testing::Values(FadeCase{48000, 240}, FadeCase{44100, 221}, FadeCase{96000, 480}));

TEST(TubeAmp, GoingBackInsideTheFadeOutFadesInWithoutARebuild) {
    constexpr double rate = 48000;
    constexpr std::uint64_t block = 64, change = 64 * block, back = change + 2 * block, length = 240;
    std::vector<float> const in = note(rate, change + 1024);
    auto unchanged = preparedAmp(rate, block, 1);
    auto amp = preparedAmp(rate, block, 1);
    auto& voicing = amp->moduleObject().params.voicing;
    Channels const reference = renderInPlace(*unchanged, {in}, 1, block);
    Channels const out = renderInPlace(
        *amp, {in}, 1, block, {{change, [&] { voicing.setValue(4); }}, {back, [&] { voicing.setValue(1); }}});

    // Down from 240 to 112 over two blocks, then back up to 240, then untouched.
    std::uint64_t const lowest = length - (back - change);
    for (std::uint64_t i = change; i < in.size(); ++i) {
        double counter = i < back ? static_cast<double>(length - (i - change + 1))
                                  : std::min<double>(length, static_cast<double>(lowest + (i - back + 1)));
        auto const gain = static_cast<float>(smoothstep(counter / length));
        ASSERT_NEAR(out[0][i], reference[0][i] * gain, 1e-6f)
            << "sample " << i - change << " after the change";
    }
    EXPECT_EQ(amp->moduleObject().currentVoicing(), 1u);
}

// At 192 kHz nothing is oversampled, so the latency is half a sample per stage and power
// stage: 2 for two stages (1.5 rounded up), 3 for four (2.5), 2 for three (2.0).
TEST(TubeAmp, LatencyFollowsThePreparedVoicingAndStaysThroughAChange) {
    struct Case {
        float voicing;
        std::uint64_t latency;
    };
    for (Case const c : {Case{0, 2}, Case{2, 3}, Case{1, 2}}) {
        SCOPED_TRACE(c.voicing);
        EXPECT_EQ(preparedAmp(192000, 64, c.voicing)->latency(), c.latency);
    }

    for (double rate : {48000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        auto amp = preparedAmp(rate, 64, 2);
        std::uint64_t const before = amp->latency();
        amp->moduleObject().params.voicing.setValue(0);
        renderInPlace(*amp, {note(rate, 4096)}, 1, 64);
        EXPECT_EQ(amp->moduleObject().currentVoicing(), 0u);
        EXPECT_EQ(amp->moduleObject().latencySamples(), before);
        EXPECT_EQ(amp->latency(), before);
    }
}

// Control ticks count samples, not blocks: any split of the stream, with a knob moved at
// the same moment, gives the same sound (to the oversampler's flushing of tiny filter
// states, which happens per block).
TEST(TubeAmp, OutputDoesNotDependOnTheBlockSize) {
    constexpr double rate = 48000;
    std::vector<float> const in = note(rate, 8192);
    std::vector<std::vector<float>> outs;
    for (std::uint64_t block : {64u, 512u, 37u, 1u}) {
        auto amp = preparedAmp(rate, block, 3);
        outs.push_back(renderInPlace(*amp, {in}, 1, block, {{4096, [&] {
                                                                amp->moduleObject().params.gain.setValue(9);
                                                                amp->moduleObject().params.treble.setValue(1);
                                                            }}})[0]);
    }
    for (std::size_t k = 1; k < outs.size(); ++k)
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_NEAR(outs[k][i], outs[0][i], 1e-5f) << "run " << k << " at " << i;
    // The knobs did reach the sound.
    EXPECT_GT(std::abs(kv::test::rms(outs[0], 6000, 8192) - kv::test::rms(outs[0], 2000, 4096)), 1e-3);
}

// Every tube amp at one oversampled rate plays through the same prepared tables. Two amps
// played in turn, block by block, sound as each alone (no state is shared), and an amp made
// after amps at every other rate have come and gone sounds as the first one did (the shared
// stages are those of its rate, whether kept or built again).
TEST(TubeAmp, AmpsShareTheirTablesButNothingThatPlays) {
    constexpr double rate = 48000;
    constexpr std::uint64_t block = 64;
    std::vector<float> const soft = note(rate, 4096);
    std::vector<float> loud = soft;
    for (float& x : loud) x *= 20.0f;
    auto const alone = [&](std::vector<float> const& in) {
        return renderInPlace(*preparedAmp(rate, block, 7), {in}, 1, block)[0];
    };
    std::vector<float> const softAlone = alone(soft);
    std::vector<float> const loudAlone = alone(loud);

    auto first = preparedAmp(rate, block, 7);
    auto second = preparedAmp(rate, block, 7);
    std::vector<float> softInTurn, loudInTurn;
    for (std::size_t at = 0; at < soft.size(); at += block) {
        std::vector<float> const a(soft.begin() + static_cast<long>(at), soft.begin() + static_cast<long>(at + block));
        std::vector<float> const b(loud.begin() + static_cast<long>(at), loud.begin() + static_cast<long>(at + block));
        auto const outA = renderInPlace(*first, {a}, 1, block);
        auto const outB = renderInPlace(*second, {b}, 1, block);
        softInTurn.insert(softInTurn.end(), outA[0].begin(), outA[0].end());
        loudInTurn.insert(loudInTurn.end(), outB[0].begin(), outB[0].end());
    }
    EXPECT_EQ(softInTurn, softAlone);
    EXPECT_EQ(loudInTurn, loudAlone);

    // Four other oversampled rates (176.4, 88.2, 128 and 96 kHz), more than are kept.
    for (double other : {44100.0, 22050.0, 32000.0, 24000.0})
        (void)renderInPlace(*preparedAmp(other, block, 7), {note(other, 1024)}, 1, block, {}, other);
    EXPECT_EQ(alone(soft), softAlone);
}

// The stages side by side in vector lanes and one by one are the same circuit: on every
// voicing, played softly and hard enough to send steps outside the tables and into half
// steps, in blocks that start and end the lanes' skew anywhere.
TEST(TubeAmp, StagesInVectorLanesSoundAsStagesOneByOne) {
    using StageRun = kv::modules::TubeAmp::StageRun;
    constexpr double rate = 48000;
    std::vector<float> in(9600);
    for (std::size_t i = 0; i < in.size(); ++i) {
        double const t = static_cast<double>(i) / rate;
        double const level = i < 4800 ? 0.1 : 3.0;
        in[i] = static_cast<float>(level * std::exp(-4.0 * t) *
                                   (std::sin(2.0 * std::numbers::pi * 110.0 * t) +
                                    0.8 * std::sin(2.0 * std::numbers::pi * 164.8 * t)));
    }
    auto const render = [&](float voicing, float gain, StageRun most) {
        Amp amp;
        amp.moduleObject().params.voicing.setValue(voicing);
        amp.moduleObject().params.gain.setValue(gain);
        amp.moduleObject().limitStageRun(most);
        amp.prepare(kv::ProcessSpec{rate, 37, 1, 1});
        return std::pair{amp.moduleObject().stageRun(), renderInPlace(amp, {in}, 1, 37)[0]};
    };
    int compared = 0;
    for (StageRun const lanes : {StageRun::lanesAvx2, StageRun::lanesAvx512})
        for (float v = 0; v < 12; ++v)
            for (float gain : {5.0f, 10.0f}) {
                SCOPED_TRACE(testing::Message() << kv::modules::amp::voicingNames[static_cast<std::size_t>(v)]
                                                << " at " << gain << " in lanes " << static_cast<int>(lanes));
                auto const [used, fromLanes] = render(v, gain, lanes);
                if (used != lanes) continue;  // this processor cannot run them so
                auto const [single, oneByOne] = render(v, gain, StageRun::oneByOne);
                ASSERT_EQ(single, StageRun::oneByOne);
                double difference = 0.0, signal = 0.0;
                for (std::size_t i = 0; i < in.size(); ++i) {
                    difference += std::pow(double{fromLanes[i]} - double{oneByOne[i]}, 2);
                    signal += std::pow(double{oneByOne[i]}, 2);
                }
                EXPECT_LT(10.0 * std::log10(difference / signal), -120.0);
                ++compared;
            }
    if (compared == 0) GTEST_SKIP() << "this processor runs the stages one by one only";
}

// Knobs are read at control ticks, every 32 samples from the build: a level moved at a
// block start (itself a tick) is first seen by the following tick, 32 samples later, and
// only then does the sound change.
TEST(TubeAmp, AMovedKnobIsHeardFromTheNextControlTick) {
    constexpr double rate = 48000;
    constexpr std::uint64_t move = 64 * 40;
    std::vector<float> const in = note(rate, move + 512);
    auto still = preparedAmp(rate, 64, 0);
    auto moved = preparedAmp(rate, 64, 0);
    Channels const reference = renderInPlace(*still, {in}, 1, 64);
    Channels const out =
        renderInPlace(*moved, {in}, 1, 64, {{move, [&] { moved->moduleObject().params.level.setValue(12); }}});
    for (std::uint64_t i = 0; i < move + 32; ++i) ASSERT_EQ(out[0][i], reference[0][i]) << i;
    // The glide's first oversampled steps reach the output through the decimator's smallest
    // taps, at times below a float's resolution: the change shows within the tick's first
    // two samples.
    EXPECT_TRUE(out[0][move + 32] != reference[0][move + 32] || out[0][move + 33] != reference[0][move + 33]);
    EXPECT_GT(kv::test::rms(out[0], move + 256, move + 512),
              kv::test::rms(reference[0], move + 256, move + 512));
}

// The bright shelf's blend moves a thirtieth per control tick: switching it on sweeps the
// boost in over 20 ms instead of stepping it in.
TEST(TubeAmp, BrightSweepsInOverTwentyMilliseconds) {
    constexpr double rate = 48000;
    constexpr std::uint64_t on = 64 * 40;
    std::vector<float> in = note(rate, on + 2048);
    std::vector<float> const treble = kv::test::sine(3100.0, rate, in.size(), 0.05);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += treble[i];
    auto plain = preparedAmp(rate, 64, 0);
    auto bright = preparedAmp(rate, 64, 0);
    for (auto* amp : {plain.get(), bright.get()}) amp->moduleObject().params.gain.setValue(0);
    for (auto* amp : {plain.get(), bright.get()}) amp->prepare(kv::ProcessSpec{rate, 64, 1, 1});
    Channels const a = renderInPlace(*plain, {in}, 1, 64);
    Channels const b = renderInPlace(*bright, {in}, 1, 64,
                                     {{on, [&] { bright->moduleObject().params.bright.setValue(1); }}});
    std::vector<float> difference(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) difference[i] = b[0][i] - a[0][i];
    EXPECT_EQ(kv::test::rms(difference, 0, on), 0.0);
    double const first = kv::test::rms(difference, on, on + 128);
    double const full = kv::test::rms(difference, on + 1024, on + 2048);
    EXPECT_GT(first, 0.0);
    EXPECT_LT(first, 0.2 * full) << "the boost stepped in";
}

TEST(TubeAmp, ReadsOnlyInputChannelZeroAndWritesItToEveryOutput) {
    constexpr double rate = 48000;
    std::vector<float> const in = note(rate, 2048);
    std::vector<float> const noise = kv::test::sine(3000.0, rate, 2048, 0.5);
    auto mono = preparedAmp(rate, 64, 1, 1);
    auto wide = preparedAmp(rate, 64, 1, 3);
    Channels const a = renderInPlace(*mono, {in}, 1, 64);
    // The graph hands a mono module a block of its own channel count; a wider one still
    // only reads channel 0.
    Channels const b = renderInPlace(*wide, {in, noise, noise}, 3, 64);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(b[c], a[0]) << "channel " << c;
}

TEST(TubeAmp, NotANumberOrInfinityInTheInputLeavesTheOutputFiniteAndTheAmpPlaying) {
    constexpr double rate = 48000;
    std::vector<float> in = note(rate, 9600);
    for (std::size_t i = 1000; i < 1064; ++i) in[i] = (i % 2 == 0) ? NAN : INFINITY;
    auto amp = preparedAmp(rate, 64, 7);
    Channels const out = renderInPlace(*amp, {in}, 1, 64);
    for (std::size_t i = 0; i < out[0].size(); ++i) ASSERT_TRUE(std::isfinite(out[0][i])) << i;
    EXPECT_GT(kv::test::rms(out[0], 7200, 9600), 1e-3);
}

TEST(TubeAmp, EveryVoicingPlaysAGuitarNoteAudiblyAndBoundedUnderTheAllocationGuard) {
    constexpr double rate = 48000;
    std::vector<float> const in = note(rate, 4800);
    for (float v = 0; v < 12; ++v) {
        SCOPED_TRACE(kv::modules::amp::voicingNames[static_cast<std::size_t>(v)]);
        auto amp = preparedAmp(rate, 128, v);
        Channels const out = renderInPlace(*amp, {in}, 1, 128);
        double const level = kv::test::rms(out[0], 2400, 4800);
        EXPECT_GT(level, 1e-3);
        EXPECT_LT(level, 4.0);
    }
}

}  // namespace

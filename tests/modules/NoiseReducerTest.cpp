// The noise reducer: its frame geometry, passing everything until a rest is heard,
// lowering hiss-only bands by the set amount while a played note keeps its bands open,
// and forgetting the hiss floors when the playing goes on without rests.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "Measures.h"
#include "ModuleRig.h"
#include "Signals.h"
#include "kv/dsp/Biquad.h"
#include "kv/modules/input/NoiseReducer.h"

namespace {

using kv::modules::NoiseReducer;
using ReducerRig = kv::test::ModuleRig<NoiseReducer>;

using kv::test::rate;

std::size_t seconds(double s) {
    return static_cast<std::size_t>(s * rate);
}

/// A plucked-string-like note: eight harmonics of `hz` falling off as 1/k, decaying over
/// about a second.
std::vector<float> note(std::size_t frames, double hz) {
    std::vector<float> out(frames, 0.0f);
    for (int k = 1; k <= 8; ++k) {
        auto const partial = kv::test::sine(hz * k, rate, frames, 0.2 / k, 0.7 * k);
        for (std::size_t i = 0; i < frames; ++i)
            out[i] +=
                partial[i] * static_cast<float>(std::exp(-static_cast<double>(i) / rate / (1.0 + 0.1 * k)));
    }
    return out;
}

/// Notes of 1 s with rests of 0.8 s between them, over hiss of RMS 1e-3 (-60 dB).
struct Phrase {
    std::vector<float> clean;
    std::vector<float> hiss;
    std::vector<float> mixed;
};

Phrase phrase(int notes) {
    std::size_t const period = seconds(1.8);
    Phrase p;
    p.hiss = kv::test::gaussianNoise(period * notes, 1e-3, 21);
    p.clean.assign(p.hiss.size(), 0.0f);
    double const pitches[] = {196.0, 247.0, 294.0, 165.0, 220.0};
    for (int n = 0; n < notes; ++n) {
        auto const played = note(seconds(1.0), pitches[n % 5]);
        std::copy(played.begin(), played.end(), p.clean.begin() + static_cast<std::ptrdiff_t>(n * period));
    }
    p.mixed = p.clean;
    for (std::size_t i = 0; i < p.mixed.size(); ++i) p.mixed[i] += p.hiss[i];
    return p;
}

/// An eighth-order high-pass: what lies above `hz` without the notes below it.
std::vector<float> highpassed(std::vector<float> const& x, double hz) {
    std::array<kv::dsp::Biquad, 4> sections;
    for (auto& section : sections)
        section.setCoefficients(kv::dsp::designBiquad(kv::dsp::BiquadShape::highPass, rate, hz, 0.7071, 0.0));
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        float v = x[i];
        for (auto& section : sections) v = section.processSample(v);
        out[i] = v;
    }
    return out;
}

TEST(NoiseReducer, UpdateAndFrameLengthsPerRate) {
    struct Case {
        double rate;
        std::uint64_t update;
        std::uint64_t frame;
    };
    Case const cases[] = {{48000, 12, 2400}, {44100, 11, 2205}, {96000, 24, 4800}, {1000, 1, 50}};
    for (Case const& c : cases) {
        ReducerRig rig(c.rate, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        EXPECT_EQ(rig.module().updateLength(), c.update) << c.rate;
        EXPECT_EQ(rig.module().frameLength(), c.frame) << c.rate;
    }
}

TEST(NoiseReducer, PassesEverythingUntilARestIsHeard) {
    // Steady hiss alone has nothing 20 dB louder in its history: never a rest. Nor has
    // playing at zero reduction anything to lower.
    struct Case {
        float reduction;
        bool playing;
    };
    for (Case const c : {Case{24, false}, Case{0, true}}) {
        ReducerRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        rig.set("reduction", c.reduction);
        auto const x = c.playing ? phrase(3).mixed : kv::test::gaussianNoise(seconds(5.0), 1e-3, 3);
        auto const y = rig.renderMono(x, 64);
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], x[i]) << i;
        EXPECT_EQ(rig.read()[0], 0.0f);
    }
}

TEST(NoiseReducer, LowersTheHissInRestsByTheSetAmount) {
    for (float const reduction : {12.0f, 24.0f, 40.0f}) {
        ReducerRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        rig.set("reduction", reduction);
        Phrase const p = phrase(4);
        auto const y = rig.renderMono(p.mixed, 64);
        EXPECT_TRUE(rig.module().isBelieving());
        // The last 0.4 s of the third rest.
        std::size_t const from = seconds(3 * 1.8 - 0.4);
        std::size_t const to = seconds(3 * 1.8);
        // The wide upper bands, which hold most of the hiss, are lowered by the full
        // amount; the narrow low bands flicker open on the hiss's own swings, so the
        // whole hiss drops a little less.
        auto const upperIn = highpassed(p.mixed, 5000.0);
        auto const upperOut = highpassed(y, 5000.0);
        double const upperTaken =
            kv::test::levelDb(upperIn, from, to) - kv::test::levelDb(upperOut, from, to);
        EXPECT_GT(upperTaken, reduction - 2.0) << reduction;
        EXPECT_LT(upperTaken, reduction + 0.5) << reduction;
        double const taken = kv::test::levelDb(p.mixed, from, to) - kv::test::levelDb(y, from, to);
        EXPECT_GT(taken, std::min(reduction - 3.0, 15.0)) << reduction;
        EXPECT_NEAR(rig.read()[0], -reduction, 0.5) << reduction;
    }
}

TEST(NoiseReducer, ANoteKeepsItsBandsOpenWhileHissOnlyBandsStayLowered) {
    ReducerRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    Phrase const p = phrase(4);
    auto const y = rig.renderMono(p.mixed, 64);
    // The third note (294 Hz, harmonics to 2.4 kHz), past its first 50 ms.
    std::size_t const from = seconds(2 * 1.8 + 0.05);
    std::size_t const to = seconds(2 * 1.8 + 0.9);
    // The note comes through nearly unchanged: its level within 0.5 dB, and what was
    // taken off it (the little of the note that leaks into the lowered upper bands)
    // lies 17 dB under it.
    double const noteDb = kv::test::levelDb(p.clean, from, to);
    EXPECT_NEAR(kv::test::levelDb(y, from, to), noteDb, 0.5);
    EXPECT_LT(kv::test::differenceDb(y, p.clean, from, to), noteDb - 17.0);
    // Above 10 kHz there is only hiss, and it stays lowered under the note (a whole-band
    // gate would let it all through; the band below, which the note's upper harmonics
    // open, reaches a little past 10 kHz).
    auto const hissIn = highpassed(p.mixed, 10000.0);
    auto const hissOut = highpassed(y, 10000.0);
    EXPECT_GT(kv::test::levelDb(hissIn, from, to) - kv::test::levelDb(hissOut, from, to), 10.0);
}

TEST(NoiseReducer, ForgetsTheFloorsWhenPlayingGoesOnWithoutRests) {
    ReducerRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    Phrase const p = phrase(2);
    rig.renderMono(p.mixed, 512);
    ASSERT_TRUE(rig.module().isBelieving());
    // A held chord with no rest: the last rest stays in the 2 s history for up to 1.6 s
    // and the belief then lasts 6 s.
    auto chord = kv::test::gaussianNoise(seconds(8.5), 1e-3, 8);
    for (double hz : {196.0, 247.0, 294.0}) {
        auto const tone = kv::test::sine(hz, rate, chord.size(), 0.1);
        for (std::size_t i = 0; i < chord.size(); ++i) chord[i] += tone[i];
    }
    auto const y = rig.renderMono(chord, 512);
    EXPECT_FALSE(rig.module().isBelieving());
    // Nothing lowered any more: the output is the input again.
    for (std::size_t i = chord.size() - seconds(0.5); i < chord.size(); ++i) ASSERT_EQ(y[i], chord[i]) << i;
    EXPECT_EQ(rig.read()[0], 0.0f);
}

}  // namespace

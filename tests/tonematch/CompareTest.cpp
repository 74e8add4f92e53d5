/*
 * Checks the two calculations behind a tone match on hand-made spectra, so no audio is rendered.
 * The ToneMatchCompare tests hand compare a reference and a rig spectrum and look at the range it
 * covers, the target and fitted curves, the notes and the gain hint; the ToneMatchFit tests check
 * that band gains and their summed response agree. Points lie six to an octave, from 31.25 Hz at
 * point 0 to 16 kHz at point 54, and the expected frequencies follow from that. The compare tests
 * mostly start from the same guitar-like levels and change one thing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "kv/tonematch/Fit.h"
#include "kv/tonematch/Match.h"

namespace {

using kv::tonematch::bandCount;
using kv::tonematch::pointCount;
using kv::tonematch::pointHz;
using kv::tonematch::Spectrum;
using Levels = std::array<float, pointCount>;

/// A spectrum as a long, clean, steady recording at 48 kHz would give.
Spectrum spectrumOf(Levels const& levels) {
    Spectrum spectrum;
    spectrum.levels = levels;
    // Just above the 16 kHz of the last point, so the full point range takes part unless a test
    // lowers this.
    spectrum.topHz = 16951.409509748726;
    spectrum.seconds = 30.0;
    spectrum.soundSeconds = 30.0;
    // Equal spreads on both sides give a gain hint of 0; the hint test changes only the
    // reference's.
    spectrum.spreadDb = 10.0f;
    return spectrum;
}

/// A guitar-like slope: −3 dB an octave above 500 Hz.
Levels guitarLevels() {
    Levels levels{};
    // Point 24 is 500 Hz, so the level stays at −30 dB up to there and then falls: −33 dB at 1 kHz
    // (point 30), −45 dB at 16 kHz (point 54).
    for (std::size_t m = 0; m < pointCount; ++m)
        levels[m] = -30.0f - 3.0f * static_cast<float>(std::max(0.0, std::log2(pointHz(m) / 500.0)));
    return levels;
}

TEST(ToneMatchCompare, IdenticalSpectraNeedNothing) {
    Spectrum const both = spectrumOf(guitarLevels());
    std::string error;
    std::optional<kv::tonematch::Match> const match = kv::tonematch::compare(both, both, error);
    ASSERT_TRUE(match) << error;
    for (std::size_t m = 0; m < pointCount; ++m) {
        // Exact zeros are meant, not near ones: equal inputs must leave no remainder from
        // smoothing, fitting or rounding.
        EXPECT_EQ(match->target[m], 0.0f) << m;
        EXPECT_EQ(match->fitted[m], 0.0f) << m;
    }
    for (float gain : match->gains) EXPECT_EQ(gain, 0.0f);
    EXPECT_EQ(match->level, 0.0f);
    EXPECT_EQ(match->gainHint, 0);
    EXPECT_EQ(match->lowHz, 31.25);
    EXPECT_EQ(match->highHz, 16000.0);
    // The range note comes first even when the full point range was compared, so other tests look
    // for further notes from index 1.
    ASSERT_EQ(match->notes.size(), 1u);
    EXPECT_EQ(
        match->notes[0],
        "Matched from 31 Hz to 16 kHz; outside that one side is too quiet to compare, so the curve eases "
        "off.");
}

// Seven points make six steps, one octave: 315 Hz (point 20) to 630 Hz (point 26). Six points span
// five sixths of an octave, so compare returns nothing and fills the error instead.
TEST(ToneMatchCompare, NeedsAnOctaveInCommon) {
    // The rig is loud only over points 20 .. 20 + run − 1; elsewhere 80 dB down.
    for (std::size_t const run : {6u, 7u}) {
        SCOPED_TRACE(run);
        Levels rig{};
        for (std::size_t m = 0; m < pointCount; ++m) rig[m] = m >= 20 && m < 20 + run ? -20.0f : -100.0f;
        std::string error;
        std::optional<kv::tonematch::Match> const match =
            kv::tonematch::compare(spectrumOf(guitarLevels()), spectrumOf(rig), error);
        if (run == 6) {
            EXPECT_FALSE(match);
            EXPECT_EQ(error,
                      "The rig and the reference have less than an octave in common to compare: is the "
                      "reference a guitar?");
        } else {
            ASSERT_TRUE(match) << error;
            EXPECT_EQ(match->lowHz, pointHz(20));
            EXPECT_EQ(match->highHz, pointHz(26));
            EXPECT_EQ(match->rig[40], -100.0f) << "kept as measured outside the range";
        }
    }
}

TEST(ToneMatchCompare, BigDifferencesAreClampedWithANote) {
    Levels reference = guitarLevels();
    // 20 dB is well past the 12 dB cap on the target, and six neighbouring points are wide enough
    // for the bands to follow, which the check on point 32 relies on.
    for (std::size_t m = 30; m < 36; ++m) reference[m] += 20.0f;
    std::string error;
    std::optional<kv::tonematch::Match> const match =
        kv::tonematch::compare(spectrumOf(reference), spectrumOf(guitarLevels()), error);
    ASSERT_TRUE(match) << error;
    EXPECT_EQ(*std::max_element(match->target.begin(), match->target.end()), 12.0f);
    // Single bands may go past the target's 12 dB cap, but not past 15 dB.
    for (float gain : match->gains) EXPECT_LE(std::abs(gain), 15.0f);
    ASSERT_GE(match->notes.size(), 2u);
    EXPECT_EQ(
        match->notes[1],
        "Some of the difference is more than 12 dB: an amp or cab closer to the reference will get nearer "
        "than EQ can.");
    // The boost sits around 1–1.8 kHz, and the output level takes back what it adds.
    EXPECT_GT(match->fitted[32], 8.0f);
    EXPECT_LT(match->level, -1.0f);
    EXPECT_EQ(match->level, std::round(match->level * 10.0f) / 10.0f);
}

TEST(ToneMatchCompare, TheTargetEasesOffBelowTheRange) {
    // The rig has nothing below point 10; above it it tilts against the reference.
    Levels rig = guitarLevels();
    // The −150 dB points move the lower end up to point 10, about 99 Hz. The tilt makes the
    // difference change from point to point, so the target at that edge is far enough from 0 to
    // show the fade.
    for (std::size_t m = 0; m < pointCount; ++m)
        rig[m] = m < 10 ? -150.0f : rig[m] - 0.3f * static_cast<float>(m);
    std::string error;
    std::optional<kv::tonematch::Match> const match =
        kv::tonematch::compare(spectrumOf(guitarLevels()), spectrumOf(rig), error);
    ASSERT_TRUE(match) << error;
    EXPECT_EQ(match->lowHz, pointHz(10));
    // Read from the levels in the match rather than from the inputs, so any shift compare gave
    // them is included.
    auto const d = [&](std::size_t m) { return static_cast<double>(match->reference[m]) - match->rig[m]; };
    // The target is smoothed across neighbours: 3 to 1 is what a 1-2-1 average gives when point 10
    // also stands in for the unusable point 9.
    double const edge = (3.0 * d(10) + d(11)) / 4.0;
    // With an edge value near 0, the fade checks below would pass on a flat target too.
    EXPECT_GT(std::abs(edge), 1.0);
    EXPECT_EQ(match->target[4], 0.0f);
    EXPECT_EQ(match->target[0], 0.0f);
    // The fade is a straight line over six steps, one octave: 5/6 of the edge value at point 9,
    // 1/6 at point 5, and 0 from point 4 down.
    for (std::size_t m = 5; m < 10; ++m)
        EXPECT_NEAR(match->target[m], edge * (1.0 - static_cast<double>(10 - m) / 6.0), 1e-5) << m;
    EXPECT_NEAR(match->target[10], edge, 1e-5);
    EXPECT_EQ(match->notes[0].substr(0, 34), "Matched from 99 Hz to 16 kHz; outs");
}

TEST(ToneMatchCompare, NotesOnClippingShortReferencesAndTheGainHint) {
    struct Case {
        bool includesClipping;
        double clippedSeconds, soundSeconds;
        float referenceSpread;
        std::vector<std::string> notes;
        int gainHint;
    };
    std::string const clips = "The reference clips almost throughout; its spectrum includes the clipping.";
    std::string const few = "The reference has only a few seconds of sound; a longer clip compares better.";
    // The rig's spread is 10 dB: a reference 4 dB narrower (6.0) gives hint 1, one 4 dB wider
    // (14.0) gives 2, and 13.9 still gives 0. Sound of 4.9 s draws the short-clip note and 5.0 s
    // does not. Clipping of 1.26 s is shown as 1.3 s, while 0.05 s is not mentioned.
    Case const cases[] = {
        {true, 0.0, 30.0, 10.0f, {clips}, 0},
        {false, 1.26, 30.0, 6.0f, {"Left out 1.3 s of the reference where it clips."}, 1},
        {false, 0.05, 4.9, 14.0f, {few}, 2},
        {false, 0.0, 5.0, 13.9f, {}, 0},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.clippedSeconds);
        Spectrum reference = spectrumOf(guitarLevels());
        reference.includesClipping = test.includesClipping;
        reference.clippedSeconds = test.clippedSeconds;
        reference.soundSeconds = test.soundSeconds;
        reference.spreadDb = test.referenceSpread;
        std::string error;
        std::optional<kv::tonematch::Match> const match =
            kv::tonematch::compare(reference, spectrumOf(guitarLevels()), error);
        ASSERT_TRUE(match) << error;
        // Skips the range note, which is present in each case.
        EXPECT_EQ(std::vector<std::string>(match->notes.begin() + 1, match->notes.end()), test.notes);
        EXPECT_EQ(match->gainHint, test.gainHint);
    }
}

TEST(ToneMatchCompare, TheCommonTopIsTheLowerRecordingsTop) {
    Spectrum reference = spectrumOf(guitarLevels());
    // Between point 53 (about 14254 Hz) and point 54 (16 kHz), so only point 54 falls out of the
    // comparison.
    reference.topHz = 14400.0;  // a 32 kHz recording
    reference.levels[54] = -200.0f;
    std::string error;
    std::optional<kv::tonematch::Match> const match =
        kv::tonematch::compare(reference, spectrumOf(guitarLevels()), error);
    ASSERT_TRUE(match) << error;
    EXPECT_EQ(match->highHz, pointHz(53));
    EXPECT_EQ(match->reference[54], -200.0f);
    // The rig's own level here was −45 dB; above the common top both sides are reported as −200.
    EXPECT_EQ(match->rig[54], -200.0f);
}

TEST(ToneMatchFit, SmoothBandsAreFoundAgain) {
    for (double const phase : {0.0, 1.0, 2.5}) {
        SCOPED_TRACE(phase);
        std::array<float, bandCount> bands{};
        // One wave takes 18 bands, so neighbours differ by about 2.1 dB at most. The phases move
        // the peaks along, so the outermost bands get different values in each round.
        for (std::size_t b = 0; b < bandCount; ++b)
            bands[b] = static_cast<float>(
                6.0 * std::sin(phase + 2.0 * std::numbers::pi * static_cast<double>(b) / 18.0));
        Levels target{}, weights{};
        for (std::size_t m = 0; m < pointCount; ++m) {
            target[m] = static_cast<float>(kv::tonematch::responseDb(bands, pointHz(m)));
            weights[m] = 1.0f;
        }
        std::array<float, bandCount> const gains = kv::tonematch::fit(target, weights);
        for (std::size_t b = 0; b < bandCount; ++b) {
            EXPECT_NEAR(gains[b], bands[b], 0.2f) << "band " << b;
            // The gains come back already rounded to tenths; that rounding alone can use 0.05 dB
            // of the 0.2 dB allowed above.
            EXPECT_EQ(gains[b], static_cast<float>(kv::tonematch::roundToTenth(gains[b]))) << "band " << b;
        }
    }
}

TEST(ToneMatchFit, ResponseSumsTheBandsThatAreSet) {
    std::array<float, bandCount> gains{};
    EXPECT_EQ(kv::tonematch::responseDb(gains, 1000.0), 0.0);
    gains[15] = 6.0f;  // the 1 kHz band
    EXPECT_NEAR(kv::tonematch::responseDb(gains, 1000.0), 6.0, 1e-9);
    gains[27] = -6.0f;
    // The 1 kHz band is still set, four octaves below, so the tolerance has to cover what is left
    // of it at 16 kHz.
    EXPECT_NEAR(kv::tonematch::responseDb(gains, 16000.0), -6.0, 0.05);
    EXPECT_LT(std::abs(kv::tonematch::responseDb(gains, 31.25)), 0.01);
}

}  // namespace

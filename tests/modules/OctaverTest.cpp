/*
 * Plays plucked notes and plain sines through an octaver at 48 kHz and judges each voice by the
 * amplitude left at its expected frequency, such as half, a quarter or twice the input pitch. Most
 * tests silence the voices they don't study, so that what remains at a frequency can be
 * attributed. Some render twice on one rig and depend on the pitch tracker and the up voice
 * carrying state from the first render into the second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "ModuleChecks.h"
#include "Signals.h"
#include "kv/modules/pitch/Octaver.h"

namespace {

using kv::modules::Octaver;
using namespace kv::test;

using kv::test::rate;

/// A plucked note: six harmonics falling off as 1/k, the whole dying away over seconds.
Samples guitarNote(double hz, std::uint64_t frames, double level = 0.4) {
    Samples x(frames);
    for (std::uint64_t t = 0; t < frames; ++t) {
        double const time = static_cast<double>(t) / rate;
        double sum = 0.0;
        for (int k = 1; k <= 6; ++k) sum += std::sin(2.0 * std::numbers::pi * k * hz * time) / k;
        // The six partials together peak at about 1.62, so the default level of 0.4 stays near
        // 0.65, under full scale.
        x[t] = static_cast<float>(level * sum * std::exp(-time / 2.0));
    }
    return x;
}

void voicesOnly(ModuleRig<Octaver>& runner, float sub, float deep) {
    runner.set("dry", 0.0f);
    runner.set("sub", sub);
    runner.set("deep", deep);
    runner.set("up", 0.0f);
    runner.set("tone", 2000.0f);
}

// Only the sub is turned down, so exact equality also depends on the other defaults adding
// nothing.
TEST(Octaver, WithOnlyDryTheOutputIsTheInput) {
    ModuleRig<Octaver> runner(48000.0, 64);
    runner.set("sub", 0.0f);
    Samples const note = guitarNote(110.0, 24000);
    Channels const out = runner.renderEach(note);
    for (Samples const& channel : out) EXPECT_EQ(channel, note);
}

TEST(Octaver, TheSubVoicesDivideATrackedGuitarNote) {
    struct Case {
        double noteHz;
        float sub, deep;
        double voiceHz;  // the square's fundamental
    };
    for (Case const c : {Case{110.0, 1.0f, 0.0f, 55.0}, Case{110.0, 0.0f, 1.0f, 27.5},
                         Case{196.0, 1.0f, 0.0f, 98.0}, Case{82.4, 1.0f, 0.0f, 41.2}}) {
        SCOPED_TRACE(testing::Message() << c.noteHz << " Hz, sub " << c.sub << ", sub 2 " << c.deep);
        ModuleRig<Octaver> runner(48000.0, 64);
        voicesOnly(runner, c.sub, c.deep);
        Channels const out = runner.renderEach(guitarNote(c.noteHz, 48000));
        // Over 0.25 to 1 s the square's fundamental dominates: the note's own pitch and the
        // other division are far weaker.
        double const voice = toneAmplitude(out[0], c.voiceHz, rate, 12000, 48000);
        double const note = toneAmplitude(out[0], c.noteHz, rate, 12000, 48000);
        // The division not under test lies an octave above the deep voice (55 Hz for 27.5) or an
        // octave below the sub (27.5 Hz for 55).
        double const other =
            toneAmplitude(out[0], c.deep > 0.0f ? c.voiceHz * 2.0 : c.voiceHz / 2.0, rate, 12000, 48000);
        EXPECT_GT(voice, 0.02);
        EXPECT_GT(voice, 4.0 * note);
        EXPECT_GT(voice, 4.0 * other);
        // The tracker settles near 0.6 of the fundamental.
        EXPECT_NEAR(runner.module().trackingHz(0), 0.6 * c.noteHz, 0.15 * c.noteHz);
    }
}

TEST(Octaver, TheSubFlipsOnRisingCrossingsOfASteadyTone) {
    ModuleRig<Octaver> runner(48000.0, 64);
    voicesOnly(runner, 1.0f, 0.0f);
    Channels const out = runner.renderEach(sine(110.0, rate, 48000, 0.5));
    // A 55 Hz square: its third harmonic (165 Hz) at about a third, no 110 Hz to speak of.
    double const first = toneAmplitude(out[0], 55.0, rate, 24000, 48000);
    EXPECT_GT(first, 0.05);
    // A square with equal halves has no even harmonics, so unevenly spaced flips would show at 110
    // Hz, its second.
    EXPECT_LT(toneAmplitude(out[0], 110.0, rate, 24000, 48000), 0.1 * first);
}

TEST(Octaver, AQuietInputGetsNoLowVoicesAndSendsTheTrackerBackToRest) {
    // The loud note comes first to pull the tracker away from its 80 Hz rest, otherwise finding it
    // there would prove nothing.
    ModuleRig<Octaver> runner(48000.0, 64);
    runner.set("sub", 1.0f);
    runner.set("deep", 1.0f);
    (void)runner.renderEach(guitarNote(110.0, 24000));
    Samples const quiet = sine(110.0, rate, 24000, 0.001);  // envelope below 0.0015
    Channels const out = runner.renderEach(quiet);
    EXPECT_EQ(runner.module().trackingHz(0), 80.0f);
    // The first 0.25 s is left out because the envelope and the low voices need time to die away
    // after the note.
    for (std::uint64_t t = 12000; t < quiet.size(); ++t) ASSERT_NEAR(out[0][t], quiet[t], 1e-6f) << t;

    // A rig that has heard nothing loud has no tail to wait for, so the match is exact from the
    // first sample.
    ModuleRig<Octaver> fresh(48000.0, 64);
    fresh.set("sub", 1.0f);
    Channels const silent = fresh.renderEach(quiet);
    EXPECT_EQ(silent[0], quiet);
}

TEST(Octaver, TheUpVoiceKeepsRecordingWhileItIsOff) {
    ModuleRig<Octaver> runner(48000.0, 64);
    runner.set("sub", 0.0f);
    runner.set("dry", 0.0f);
    Samples const tone = sine(220.0, rate, 48000, 0.5);
    (void)runner.renderEach(Samples(tone.begin(), tone.begin() + 24000));
    runner.set("up", 1.0f);
    Channels const out = runner.renderEach(Samples(tone.begin() + 24000, tone.end()));
    // Had the voice not recorded, its first 240 samples would be silence.
    EXPECT_GT(peak(out[0], 0, 240), 0.01f);
    EXPECT_GT(toneAmplitude(out[0], 440.0, rate, 4800, 24000), 0.3);
}

TEST(Octaver, AMonoStreamWritesOnlyItsChannel) {
    ModuleRig<Octaver> runner(rate, 64, 1, 1);
    Channels const out = runner.renderEach(guitarNote(110.0, 9600));
    EXPECT_TRUE(allFinite(out));
    // Silence would pass the finite check, so a level is required too.
    EXPECT_GT(peak(out[0]), 0.1f);
}

}  // namespace

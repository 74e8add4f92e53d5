// The whine filter and its detector: the analysis geometry per rate, a steady whine
// found in a rest, notched and kept off while notes are played over it, an accurate
// frequency between bins, and the notch released when "lowest" passes it.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Measures.h"
#include "ModuleRig.h"
#include "Signals.h"
#include "kv/modules/input/WhineFilter.h"

namespace {

using kv::modules::WhineFilter;
using WhineRig = kv::test::ModuleRig<WhineFilter>;

using kv::test::rate;

std::size_t seconds(double s) {
    return static_cast<std::size_t>(s * rate);
}

/// A whine of amplitude 0.003 over faint hiss (RMS 1e-4): a rest with a charger plugged in.
std::vector<float> whine(double hz, std::size_t frames, double amplitude = 0.003) {
    auto x = kv::test::gaussianNoise(frames, 1e-4, 17);
    auto const tone = kv::test::sine(hz, rate, frames, amplitude);
    for (std::size_t i = 0; i < frames; ++i) x[i] += tone[i];
    return x;
}

TEST(WhineFilter, AnalysisGeometryPerRate) {
    struct Case {
        double rate;
        std::uint64_t frame, hop, chunk, history, firstBin, entries, workPerSample;
    };
    Case const cases[] = {
        {48000, 16384, 8192, 1024, 59, 170, 6664, 38},
        {44100, 16384, 8192, 1024, 54, 185, 7253, 39},
        {96000, 32768, 16384, 2048, 59, 170, 6664, 30},
        {4000, 1024, 512, 64, 79, 128, 351, 31},
    };
    for (Case const& c : cases) {
        WhineRig rig(c.rate, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        WhineFilter& w = rig.module();
        EXPECT_EQ(w.frameLength(), c.frame) << c.rate;
        EXPECT_EQ(w.hopLength(), c.hop) << c.rate;
        EXPECT_EQ(w.chunkLength(), c.chunk) << c.rate;
        EXPECT_EQ(w.historyLength(), c.history) << c.rate;
        EXPECT_EQ(w.firstPeakBin(), c.firstBin) << c.rate;
        EXPECT_EQ(w.tableEntries(), c.entries) << c.rate;
        EXPECT_EQ(w.workPerSample(), c.workPerSample) << c.rate;
    }
}

TEST(WhineFilter, FindsAWhineInTheRestsAndNotchesItUnderTheNotes) {
    WhineRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    // Four judgements of eight frames each, one frame a hop (171 ms), after two hops.
    auto const rest = whine(3000.0, seconds(5.0));
    auto const y0 = rig.renderMono(rest, 64);
    EXPECT_EQ(rig.read()[0], 0.0f);
    auto const more = whine(3000.0, seconds(2.0));
    rig.renderMono(more, 64);
    EXPECT_EQ(rig.read()[0], 1.0f);
    // Untouched before the notch.
    EXPECT_NEAR(kv::test::toneAmplitude(y0, 3000.0, rate, seconds(1.0), seconds(2.0)), 0.003, 1e-4);

    // A note at 2.5 kHz played over the whine: the note passes, the whine stays cut.
    auto x = whine(3000.0, seconds(2.0));
    auto const note = kv::test::sine(2500.0, rate, x.size(), 0.2);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += note[i];
    auto const y = rig.renderMono(x, 512);
    std::size_t const from = seconds(1.0);
    EXPECT_NEAR(kv::test::toneAmplitude(y, 2500.0, rate, from, x.size()), 0.2, 0.2 * 0.01);
    EXPECT_LT(kv::test::toneAmplitude(y, 3000.0, rate, from, x.size()), 0.003 * 0.03);  // 30 dB down
    EXPECT_EQ(rig.read()[0], 1.0f);

    ASSERT_FALSE(rig.module().tones().empty());
    bool found = false;
    for (auto const& tone : rig.module().tones())
        if (tone.active && tone.slot >= 0) {
            found = true;
            EXPECT_NEAR(tone.frequency, 3000.0, 0.05);
        }
    EXPECT_TRUE(found);
}

TEST(WhineFilter, AWhineBetweenBinsIsPlacedWithinAFractionOfABin) {
    double const binHz = rate / 16384.0;
    for (double const offset : {0.25, 0.5}) {
        WhineRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        double const hz = 1024.0 * binHz + offset * binHz;
        rig.renderMono(whine(hz, seconds(7.0)), 512);
        int notched = 0;
        for (auto const& tone : rig.module().tones())
            if (tone.active && tone.slot >= 0) {
                ++notched;
                EXPECT_NEAR(tone.frequency, hz, 0.1 * binHz) << offset;
            }
        EXPECT_EQ(notched, 1) << offset;
    }
}

TEST(WhineFilter, RaisingLowestAboveAWhineReleasesItsNotch) {
    WhineRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
    rig.prepare();
    rig.renderMono(whine(3000.0, seconds(7.0)), 512);
    ASSERT_EQ(rig.read()[0], 1.0f);
    rig.set("lowest", 4000);
    // At the next hop end the notch starts fading out over 0.25 s.
    auto const x = whine(3000.0, seconds(1.0));
    auto const y = rig.renderMono(x, 512);
    EXPECT_EQ(rig.read()[0], 0.0f);
    EXPECT_NEAR(kv::test::toneAmplitude(y, 3000.0, rate, seconds(0.5), seconds(1.0)), 0.003, 1e-4);
}

TEST(WhineFilter, NothingIsAnalysedWhilePlayingOrInDigitalSilence) {
    for (bool const silence : {false, true}) {
        WhineRig rig(48000.0, 512, 1, 1, kv::test::Buffers::split);
        rig.prepare();
        std::vector<float> x(seconds(8.0), 0.0f);
        if (!silence) {
            // Playing all the time: the quietest chunk is far above -40 dB.
            x = whine(3000.0, x.size());
            auto const chord = kv::test::sine(196.0, rate, x.size(), 0.3);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] += chord[i];
        }
        auto const y = rig.renderMono(x, 512);
        EXPECT_EQ(rig.read()[0], 0.0f);
        for (auto const& tone : rig.module().tones()) EXPECT_FALSE(tone.active);
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], x[i]);
    }
}

}  // namespace

/*
 * Tests a plucked-string voice mostly from the sound it renders: pitch comes from the phase
 * advance between two windows of the output, decay from the level difference between two windows.
 * A voice must be prepared for its rate before a pluck can start it; after that, process() yields
 * one sample per call, and strikes, glides and chokes act on the ringing note. Other tests compare
 * two or three voices run in lockstep, where each must be advanced by the same number of samples.
 * The last ones feed in unusable values and a voice that was never prepared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "AudioThreadGuard.h"
#include "Measures.h"
#include "kv/dsp/PluckedString.h"

namespace {

using kv::dsp::Pluck;
using kv::dsp::PluckedString;
using kv::dsp::StringTone;

PluckedString prepared(double rate) {
    PluckedString s;
    s.prepare(rate);
    return s;
}

// Advances the voice, so a second call continues where the first stopped.
std::vector<double> render(PluckedString& s, double seconds, double rate) {
    std::vector<double> out(static_cast<std::size_t>(seconds * rate));
    for (auto& y : out) y = s.process();
    return out;
}

// Does not check its range: the caller must have rendered at least fromSeconds + seconds.
std::vector<double> slice(std::vector<double> const& x, double fromSeconds, double seconds, double rate) {
    auto const from = x.begin() + static_cast<std::ptrdiff_t>(fromSeconds * rate);
    return {from, from + static_cast<std::ptrdiff_t>(seconds * rate)};
}

// The fundamental's period in samples, from how far its phase advances between two
// windows `gap` seconds apart (roughHz must be within 1/(2·gap) of the truth).
double measuredPeriod(std::vector<double> const& x, double roughHz, double rate, double from, double window,
                      double gap) {
    auto const a = kv::test::toneAt(slice(x, from, window, rate), roughHz, rate);
    auto const b = kv::test::toneAt(slice(x, from + gap, window, rate), roughHz, rate);
    double const gapFrames = std::floor(gap * rate);
    // Each window's phase counts from its own first sample, so b/a turns by the true frequency
    // times the gap. Turning it back by roughHz leaves only the excess, small enough for arg to
    // give without losing a whole turn. With a true 110.01 Hz, a rough 110 Hz and a gap of 0.1 s,
    // 2π·0.001 ≈ 0.0063 rad remains.
    double const advance =
        std::arg(b / a * std::polar(1.0, -2 * std::numbers::pi * roughHz * gapFrames / rate));
    // Converts the excess phase back to Hz: 0.0063 rad over 0.1 s is the missing 0.01 Hz.
    return rate / (roughHz + advance * rate / (2 * std::numbers::pi * gapFrames));
}

// Both windows have the same length, so a steady decay within the window lowers both readings by
// the same factor, which cancels in b/a.
double decayDbPerSecond(std::vector<double> const& x, double hz, double rate, double t1, double t2,
                        double window) {
    double const a = std::abs(kv::test::toneAt(slice(x, t1, window, rate), hz, rate));
    double const b = std::abs(kv::test::toneAt(slice(x, t2, window, rate), hz, rate));
    return kv::test::toDb(b / a) / (t2 - t1);
}

TEST(PluckedString, SizesItsBuffersForTwentyHertz) {
    struct Case {
        double rate;
        std::uint64_t line, excitation;
    };
    // The excitation holds one period of 20 Hz plus 8 samples: 48000/20 + 8 = 2408. The line is
    // the next power of two above that period: 2400 gives 4096, and 4800 gives 8192.
    for (auto const& c : {Case{48000, 4096, 2408}, Case{44100, 4096, 2213}, Case{96000, 8192, 4808}}) {
        auto const s = prepared(c.rate);
        EXPECT_EQ(s.lineLength(), c.line) << c.rate;
        EXPECT_EQ(s.excitationCapacity(), c.excitation) << c.rate;
    }
}

TEST(PluckedString, PlaysAtItsFrequency) {
    struct Case {
        double rate, hz, stiffness, damping, pickup2, expectedHz;
    };
    // The all-passes and the loss filter delay the loop; without their compensation every
    // row is off by several cents.
    Case const cases[] = {
        {48000, 110, 0.0, 0.3, 0, 110},        {48000, 440, 0.5, 0.3, 0, 440},
        {44100, 82.41, 0.2, 0.05, 0.3, 82.41}, {44100, 1318.5, 1.0, 2.0, 0, 1318.5},
        {96000, 440, 0.8, 0.1, 0.45, 440},     {96000, 3000, 0.3, 0.5, 0, 3000},
        {48000, 6000, 0.0, 0.3, 0, 4800},  // limited to a tenth of the rate
        {48000, 10, 0.0, 2.0, 0, 20},      // and to at least 20 Hz
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate << " Hz");
        auto s = prepared(c.rate);
        s.pluck(c.hz, Pluck{}, StringTone{8.0, c.damping, c.stiffness, 0.15, c.pickup2});
        EXPECT_NEAR(s.frequency(), c.expectedHz, 1e-9 * c.expectedHz);
        // The 20 Hz row needs the longer window to hold ten cycles; a tenth of a second would hold
        // two. Since the window is also the gap, the rough frequency must then be within 1 Hz
        // rather than 5 Hz.
        double const window = c.expectedHz < 50 ? 0.5 : 0.1;
        // Measuring starts at 0.2 s, past the attack, and uses two windows; the third is spare.
        auto const out = render(s, 0.2 + 3 * window, c.rate);
        double const period = measuredPeriod(out, c.expectedHz, c.rate, 0.2, window, window);
        EXPECT_NEAR(period / (c.rate / c.expectedHz), 1.0, 5e-5);  // 0.09 cents
    }
}

TEST(PluckedString, FundamentalDecaysSixtyDecibelsInTheDecayTime) {
    struct Case {
        double rate, hz, decay, damping, stiffness;
    };
    for (auto const& c : {Case{48000, 110, 2.0, 0.3, 0.1}, Case{44100, 440, 1.0, 2.0, 0.5},
                          Case{96000, 1318.5, 0.5, 0.05, 0.0}, Case{48000, 220, 4.0, 0.002, 1.0}}) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, " << c.decay << " s");
        auto s = prepared(c.rate);
        s.pluck(c.hz, Pluck{}, StringTone{c.decay, c.damping, c.stiffness, 0.2, 0});
        auto const out = render(s, 0.8, c.rate);
        // A decay time of 2 s means −30 dB per second, allowed to miss by 2 %, or 0.6 dB per
        // second.
        EXPECT_NEAR(decayDbPerSecond(out, c.hz, c.rate, 0.1, 0.5, 0.2), -60.0 / c.decay,
                    0.02 * 60.0 / c.decay);
    }
}

// The loss filter gives 5 kHz (the damping frequency) its own, shorter decay: the decay
// time times the damping ratio.
TEST(PluckedString, DampingShortensTheTrebleDecay) {
    struct Case {
        double rate, hz, damping;
    };
    for (auto const& c :
         {Case{48000, 200, 0.1}, Case{48000, 250, 0.3}, Case{96000, 125, 0.1}, Case{96000, 200, 0.05}}) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate << ", damping " << c.damping);
        auto s = prepared(c.rate);
        // Every frequency in the list divides 5000 (25·200, 20·250, 40·125), and the stiffness is
        // 0, so a partial lies exactly at 5 kHz to be measured.
        s.pluck(c.hz, Pluck{0.13, 1.0f, 1.0f, 0.0f, 7}, StringTone{2.0, c.damping, 0.0, 0.13, 0});
        EXPECT_GT(s.lossFilterPole(), 0.0f);
        auto const out = render(s, 0.3, c.rate);
        // With damping 0.1, 5 kHz decays in 0.2 s, at −300 dB per second. Hence the short windows
        // only 0.05 s apart: they already differ by 15 dB, and much later little treble would be
        // left to measure.
        double const expected = -60.0 / (2.0 * c.damping);
        EXPECT_NEAR(decayDbPerSecond(out, 5000, c.rate, 0.05, 0.1, 0.05), expected,
                    0.05 * std::abs(expected));
        EXPECT_NEAR(decayDbPerSecond(out, c.hz, c.rate, 0.05, 0.2, 0.05), -30.0, 1.0)
            << "the fundamental keeps its decay";
    }
    // Above 1 there is no loss filter: a plain gain, every partial decays alike.
    auto s = prepared(48000);
    s.pluck(200, Pluck{0.13, 1.0f, 1.0f, 0.0f, 7}, StringTone{2.0, 1.5, 0.0, 0.13, 0});
    EXPECT_EQ(s.lossFilterPole(), 0.0f);
    auto const out = render(s, 0.6, 48000);
    // Now 5 kHz falls at the fundamental's own −60/2 = −30 dB per second, slow enough to measure
    // over 0.4 s.
    EXPECT_NEAR(decayDbPerSecond(out, 5000, 48000, 0.05, 0.45, 0.05), -30.0, 1.0);
}

TEST(PluckedString, SwitchesItselfOffOnceTheLoopHasDiedAway) {
    auto s = prepared(48000);
    s.pluck(440, Pluck{}, StringTone{0.05, 0.5, 0.1, 0.2, 0});
    EXPECT_TRUE(s.active);
    auto const out = render(s, 1.0, 48000);
    EXPECT_FALSE(s.active);
    double largestLate = 0.0;
    // Compared with exact zero below: an inactive voice outputs 0, not a faint remainder of the
    // loop.
    for (std::size_t i = out.size() - 1000; i < out.size(); ++i)
        largestLate = std::max(largestLate, std::abs(out[i]));
    EXPECT_EQ(largestLate, 0.0);
    EXPECT_EQ(s.read(10.0), 0.0f) << "the line is cleared when the voice ends";
}

// The burst comes from a seeded generator: the same pluck always sounds the same.
TEST(PluckedString, SameSeedSameNote) {
    // A 24-bit integer times 2^-23 lies in [0, 2), so subtracting 1 gives [−1, 1). Here it comes
    // to about 0.7666.
    EXPECT_DOUBLE_EQ(PluckedString::noise(0, 0),
                     0xe220a8 * 0x1p-23 - 1.0);  // SplitMix64's first value from 0
    auto a = prepared(48000), b = prepared(48000), c = prepared(48000);
    Pluck const pick{0.3, 0.8f, 0.9f, 0.1f, 1234};
    StringTone const tone{1.0, 0.2, 0.3, 0.1, 0.25};
    a.pluck(196, pick, tone);
    b.pluck(196, pick, tone);
    Pluck other = pick;
    other.seed = 1235;
    c.pluck(196, other, tone);
    int differences = 0;
    for (int i = 0; i < 4800; ++i) {
        float const ya = a.process();
        // Exact equality of floats: both voices must go through the same arithmetic, not merely
        // sound alike.
        ASSERT_EQ(ya, b.process()) << i;
        differences += ya != c.process();
    }
    EXPECT_GT(differences, 4000) << "another seed makes another burst";
    // And again after the voice has been used and reset.
    a.reset();
    b.reset();
    a.pluck(196, pick, tone);
    // Voice b plays another note first and is then plucked without a reset, while a starts from a
    // reset. They match only if pluck() itself clears everything the earlier note left behind.
    b.pluck(330, Pluck{}, StringTone{});
    for (int i = 0; i < 100; ++i) b.process();
    b.pluck(196, pick, tone);
    for (int i = 0; i < 4800; ++i) ASSERT_EQ(a.process(), b.process()) << i;
}

TEST(PluckedString, NoiseIsUniformInPlusMinusOne) {
    double sum = 0.0, squares = 0.0;
    int const count = 100000;
    for (int j = 0; j < count; ++j) {
        double const n = PluckedString::noise(99, static_cast<std::uint64_t>(j));
        ASSERT_GE(n, -1.0);
        ASSERT_LT(n, 1.0);
        sum += n;
        squares += n * n;
    }
    // A uniform variable on [−1, 1) has mean 0 and mean square 1/3. Over 100000 draws the mean's
    // standard error is about 0.002, so 0.01 leaves ample room; the fixed seed makes the outcome
    // repeatable anyway.
    EXPECT_NEAR(sum / count, 0.0, 0.01);
    EXPECT_NEAR(squares / count, 1.0 / 3.0, 0.01);
}

TEST(PluckedString, ChokeFadesLinearlyThenEnds) {
    for (std::uint64_t const samples : {0ull, 1ull, 480ull}) {
        SCOPED_TRACE(samples);
        // The free voice plays the same note unchoked, so its output times the expected ramp is
        // what the choked one should give.
        auto choked = prepared(48000), free = prepared(48000);
        for (auto* s : {&choked, &free}) {
            s->pluck(220, Pluck{}, StringTone{});
            for (int i = 0; i < 1000; ++i) s->process();
        }
        choked.choke(samples);
        // A choke of 0 samples acts like one of 1. The first sample after choke() still has full
        // level and sample number `samples` is the first at zero: with 480, k = 240 is at one half
        // and k = 480 at 0.
        double const step = 1.0 / static_cast<double>(std::max<std::uint64_t>(1, samples));
        for (std::uint64_t k = 0; k <= samples + 1; ++k) {
            float const expected = free.process() * static_cast<float>(std::max(0.0, 1.0 - k * step));
            EXPECT_NEAR(choked.process(), expected, 1e-5 + 1e-4 * std::abs(expected)) << k;
        }
        EXPECT_FALSE(choked.active);
        // The level returns to full once the voice has ended, or the next note would start silent.
        EXPECT_EQ(choked.chokeLevel, 1.0f);
        EXPECT_EQ(choked.process(), 0.0f);
    }
}

TEST(PluckedString, AFasterChokeStaysInForce) {
    auto s = prepared(48000);
    s.pluck(220, Pluck{}, StringTone{});
    s.choke(100);
    s.choke(1000);
    // Had the slower choke taken over, the level would still be about 0.9 here and the voice
    // active.
    for (int i = 0; i < 101; ++i) s.process();  // the float steps may leave a crumb for one more
    EXPECT_FALSE(s.active);
}

TEST(PluckedString, ChokeAndStrikeIgnoreASilentVoice) {
    auto s = prepared(48000);
    s.choke(10);
    s.strike(Pluck{});
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.process(), 0.0f);
    s.pluck(220, Pluck{}, StringTone{});
    for (int i = 0; i < 100; ++i) s.process();
    EXPECT_TRUE(s.active) << "the earlier choke must not carry into the note";
    EXPECT_EQ(s.chokeLevel, 1.0f);
}

// The loop is linear: a strike adds the new burst's ringing on top of the old note, which
// is exactly a fresh pluck of the same burst started at that moment.
TEST(PluckedString, StrikeAddsABurstOnTopOfTheRingingLine) {
    StringTone const tone{2.0, 0.3, 0.2, 0.15, 0};
    Pluck const first{0.2, 0.5f, 1.0f, 0.0f, 1}, second{0.35, 0.9f, 0.5f, 0.0f, 2};
    auto struck = prepared(48000), plucked = prepared(48000), fresh = prepared(48000);
    struck.pluck(147, first, tone);
    plucked.pluck(147, first, tone);
    for (int i = 0; i < 5000; ++i) {
        struck.process();
        plucked.process();
    }
    // strike() takes only the burst; frequency and tone stay those of the ringing note. So `fresh`
    // must use the same 147 Hz and tone for its loop to match.
    struck.strike(second);
    fresh.pluck(147, second, tone);
    double largest = 0.0;
    for (int i = 0; i < 4800; ++i) {
        double const sum = plucked.process() + fresh.process();
        double const y = struck.process();
        largest = std::max(largest, std::abs(y));
        ASSERT_NEAR(y, sum, 2e-5) << i;
    }
    // Guards against the comparison passing on near silence.
    EXPECT_GT(largest, 0.1);
}

TEST(PluckedString, GlidesInLogFrequency) {
    double const rate = 48000;
    auto s = prepared(rate);
    s.pluck(220, Pluck{}, StringTone{8.0, 0.3, 0.1, 0.15, 0});
    s.glideTo(440, 0.1);
    std::vector<double> out;
    // 2400 samples are half of the 0.1 s glide. The geometric mean is 311.1 Hz; a glide linear in
    // Hz would be at 330, far outside the tolerance.
    for (int i = 0; i < 2400; ++i) out.push_back(s.process());
    EXPECT_NEAR(s.frequency(), std::sqrt(220.0 * 440.0), 2.0) << "halfway in time is halfway in pitch";
    // The extra 32 samples allow for one more control step, as the glide moves in steps and not
    // per sample.
    for (int i = 0; i < 2400 + 32; ++i) out.push_back(s.process());
    EXPECT_NEAR(s.frequency(), 440.0, 1e-9);
    auto const rest = render(s, 0.6, rate);
    out.insert(out.end(), rest.begin(), rest.end());
    // frequency() only reports the target, so the sound is measured too, from 0.2 s on, well after
    // the glide has ended.
    double const period = measuredPeriod(out, 440, rate, 0.2, 0.1, 0.1);
    EXPECT_NEAR(period / (rate / 440), 1.0, 1e-4);

    // No time still takes one control step; pitchRatio bends on top.
    s.glideTo(110, 0.0);
    for (int i = 0; i < 32; ++i) s.process();
    EXPECT_NEAR(s.frequency(), 110.0, 1e-9);
    s.pitchRatio = 2.0;
    // No process() call is needed in between: frequency() includes the current ratio.
    EXPECT_NEAR(s.frequency(), 220.0, 1e-9);
}

TEST(PluckedString, EveryAudioThreadCallIsAllocationFreeAndFinite) {
    struct Case {
        char const* name;
        double hz;
        Pluck pluck;
        StringTone tone;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    float const nanf = std::numeric_limits<float>::quiet_NaN();
    Case const cases[] = {
        {"ordinary", 196, Pluck{}, StringTone{}},
        {"nan everywhere", nan, Pluck{nan, nanf, nanf, nanf, 3}, StringTone{nan, nan, nan, nan, nan}},
        {"out of range", 1e9, Pluck{-5, 7.0f, 1e30f, -40.0f, 4}, StringTone{0, 0, 9, -1, 3}},
        {"infinite", std::numeric_limits<double>::infinity(),
         Pluck{1e300, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(), 1e30f, 5},
         StringTone{1e300, -1, -9, 1e9, 1e-9}},
        {"lowest and longest", -3, Pluck{0.5, 0.0f, 1.0f, 1.0f, 6}, StringTone{1e6, 1.0, 0.0, 0.5, 0.5}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = prepared(48000);
        bool finite = true;
        {
            // Covers the calls made while playing, reset() included; prepare() stays outside. The
            // results are gathered in a flag and checked after the scope, because a failing gtest
            // assertion allocates its message.
            kv::test::AudioThreadScope audio("PluckedString");
            s.pluck(c.hz, c.pluck, c.tone);
            for (int i = 0; i < 9600; ++i) {
                // The events are spread out so that each acts on a voice that has run on for a
                // while after the one before. The final choke has 600 samples left for its 100.
                if (i == 2000) s.strike(c.pluck);
                if (i == 3000) s.glideTo(c.hz / 3, 0.01);
                if (i == 4000) s.pitchRatio = 1e9;
                if (i == 5000) s.pitchRatio = nan;
                if (i == 9000) s.choke(100);
                finite = finite && std::isfinite(s.process());
            }
            s.reset();
        }
        EXPECT_TRUE(finite);
        EXPECT_FALSE(s.active);
        // reset() must restore the ratio as well, here from NaN.
        EXPECT_EQ(s.pitchRatio, 1.0);
    }
}

// Without prepare() there is no rate or line to play on: pluck() must leave the voice inactive,
// and each of the other calls must cope with that.
TEST(PluckedString, UnpreparedVoiceStaysSilent) {
    PluckedString s;
    s.pluck(220, Pluck{}, StringTone{});
    s.tick();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.process(), 0.0f);
    EXPECT_EQ(s.read(3.0), 0.0f);
}

}  // namespace

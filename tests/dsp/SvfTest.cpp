/*
 * Tests the Svf filter in two layers. The design function is checked analytically, by evaluating
 * the magnitude of its coefficients against known decibel values and against a biquad of the same
 * shape. The running filter is then fed samples, to see that its steady gain, glides, decay and
 * recovery from bad input follow from those coefficients. The design tests hold no filter state,
 * while the processing tests depend on the order of coefficient changes and samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "AudioThreadGuard.h"
#include "TestSignals.h"
#include "kv/dsp/Biquad.h"
#include "kv/dsp/Svf.h"

namespace {

using kv::dsp::designSvf;
using kv::dsp::Svf;
using kv::dsp::SvfCoefficients;
using kv::dsp::SvfShape;
using kv::test::toDb;

constexpr double butterworthQ = 0.7071067811865476;
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

struct MagnitudeCase {
    char const* name;
    SvfShape shape;
    double rate, frequency, q, gainDb;
    double probeHz, expectedDb, toleranceDb;
};

MagnitudeCase const magnitudeCases[] = {
    {"low-pass corner", SvfShape::lowPass, 48000, 1000, butterworthQ, 0, 1000, -3.0103, 0.001},
    {"low-pass pass band", SvfShape::lowPass, 48000, 1000, butterworthQ, 0, 10, 0.0, 0.001},
    {"low-pass corner near Nyquist", SvfShape::lowPass, 96000, 20000, butterworthQ, 0, 20000, -3.0103, 0.001},
    {"resonant low-pass corner (Q 4)", SvfShape::lowPass, 48000, 1000, 4.0, 0, 1000, 12.0412, 0.001},
    {"resonant high-pass corner (Q 0.5)", SvfShape::highPass, 48000, 1000, 0.5, 0, 1000, -6.0206, 0.001},
    {"high-pass corner", SvfShape::highPass, 44100, 100, butterworthQ, 0, 100, -3.0103, 0.001},
    {"high-pass pass band", SvfShape::highPass, 44100, 100, butterworthQ, 0, 15000, 0.0, 0.01},
    {"band-pass centre", SvfShape::bandPass, 48000, 1000, 2.0, 0, 1000, 0.0, 1e-9},
    {"band-pass far below", SvfShape::bandPass, 48000, 1000, 2.0, 0, 10, -46.0, 0.1},
    {"all-pass low", SvfShape::allPass, 48000, 1000, 0.7, 0, 50, 0.0, 1e-9},
    {"all-pass centre", SvfShape::allPass, 48000, 1000, 0.7, 0, 1000, 0.0, 1e-9},
    {"all-pass high", SvfShape::allPass, 48000, 1000, 0.7, 0, 20000, 0.0, 1e-9},
    {"bell +6 dB centre", SvfShape::bell, 48000, 1000, 1.0, 6.0, 1000, 6.0, 1e-9},
    {"bell -9 dB centre", SvfShape::bell, 48000, 1000, 1.0, -9.0, 1000, -9.0, 1e-9},
    {"bell +6 dB far away", SvfShape::bell, 48000, 1000, 1.0, 6.0, 10, 0.0, 0.01},
    {"bell -200 dB is -120 dB", SvfShape::bell, 48000, 1000, 1.0, -200.0, 1000, -120.0, 1e-6},
    {"bell NaN gain is flat", SvfShape::bell, 48000, 1000, 1.0, notANumber, 1000, 0.0, 1e-9},
};

TEST(Svf, DesignsHaveTheirTextbookMagnitudes) {
    for (MagnitudeCase const& c : magnitudeCases) {
        SCOPED_TRACE(c.name);
        auto const coefficients = designSvf(c.shape, c.rate, c.frequency, c.q, c.gainDb);
        EXPECT_NEAR(toDb(magnitudeAt(coefficients, c.rate, c.probeHz)), c.expectedDb, c.toleranceDb);
    }
    // The notch is compared as a linear magnitude because its centre gain is zero, which has no
    // finite decibel value to put in the table.
    EXPECT_LT(magnitudeAt(designSvf(SvfShape::notch, 48000, 1000, 2.0, 0), 48000, 1000), 1e-9);
}

// Each shape bilinear-transforms the same analogue prototype as the cookbook biquad of
// that shape, prewarped at its frequency, so the two agree at every frequency: this pins
// how Q and gain enter (including the bell's damping k/A) away from the few textbook
// points above.
TEST(Svf, RespondsLikeTheBiquadOfTheSameShape) {
    struct Pair {
        SvfShape svf;
        kv::dsp::BiquadShape biquad;
    };
    Pair const pairs[] = {
        {SvfShape::lowPass, kv::dsp::BiquadShape::lowPass},
        {SvfShape::highPass, kv::dsp::BiquadShape::highPass},
        {SvfShape::bandPass, kv::dsp::BiquadShape::bandPass},
        {SvfShape::notch, kv::dsp::BiquadShape::notch},
        {SvfShape::allPass, kv::dsp::BiquadShape::allPass},
        {SvfShape::bell, kv::dsp::BiquadShape::peak},
    };
    for (Pair pair : pairs) {
        for (double q : {0.3, 1.0, 6.0}) {
            // Both signs of gain are tried, so a bell that cuts has to match its biquad as closely
            // as one that boosts.
            for (double gainDb : {-15.0, 9.0}) {
                SCOPED_TRACE(testing::Message()
                             << "shape " << int(pair.svf) << ", Q " << q << ", " << gainDb << " dB");
                auto const svf = designSvf(pair.svf, 44100, 2500, q, gainDb);
                auto const biquad = kv::dsp::designBiquad(pair.biquad, 44100, 2500, q, gainDb);
                // The probes crowd around the design frequency of 2500 Hz, where Q matters most,
                // and reach 20 kHz, close to the 22.05 kHz Nyquist limit, where the bilinear
                // transform bends the frequency axis most.
                for (double probeHz : {30.0, 900.0, 2400.0, 2500.0, 3000.0, 8000.0, 20000.0}) {
                    double const svfDb = toDb(magnitudeAt(svf, 44100, probeHz));
                    double const biquadDb = toDb(magnitudeAt(biquad, 44100, probeHz));
                    // The notch's zero gives -inf in both; compare levels above -200 dB only.
                    if (biquadDb > -200.0) {
                        EXPECT_NEAR(svfDb, biquadDb, 1e-6) << probeHz << " Hz";
                    }
                }
            }
        }
    }
}

// The digital filter has exactly the prototype's response at the prewarped frequency.
TEST(Svf, ProcessingMatchesTheDesignedResponse) {
    struct Case {
        SvfShape shape;
        double rate, frequency, gainDb, probeHz, expectedDb;
    };
    for (Case c : {Case{SvfShape::lowPass, 48000, 1000, 0, 1000, -3.0103},
                   Case{SvfShape::highPass, 96000, 20000, 0, 20000, -3.0103},
                   Case{SvfShape::bandPass, 48000, 1000, 0, 1000, 0.0},
                   Case{SvfShape::bell, 48000, 1000, 6, 1000, 6.0},
                   Case{SvfShape::bell, 48000, 1000, -12, 1000, -12.0}}) {
        SCOPED_TRACE(testing::Message() << int(c.shape) << " at " << c.probeHz << " Hz");
        Svf filter;
        // One Q serves all the cases: it gives the two corner rows their -3.0103 dB, while the
        // band-pass and bell gains at the centre do not depend on it.
        filter.setCoefficients(designSvf(c.shape, c.rate, c.frequency, butterworthQ, c.gainDb));
        // The lambda captures the filter by reference, so its state carries from one sample to the
        // next and the gain can settle.
        double const gain =
            kv::test::steadySineGain([&](float x) { return filter.process(x); }, c.probeHz, c.rate);
        EXPECT_NEAR(toDb(gain), c.expectedDb, 0.01);
    }
}

TEST(Svf, InvalidRatesGiveThePassThroughSetAndQIsClamped) {
    for (double rate : {0.0, -1.0, std::numeric_limits<double>::infinity(), notANumber}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(designSvf(SvfShape::lowPass, rate, 1000, 0.7, 0), SvfCoefficients{});
    }
    // k is the reciprocal of Q, so 100 means that a Q of 0 was raised to 0.01. NaN ends at the
    // same floor.
    EXPECT_EQ(designSvf(SvfShape::lowPass, 48000, 1000, 0.0, 0).k, 100.0);
    EXPECT_EQ(designSvf(SvfShape::lowPass, 48000, 1000, notANumber, 0).k, 100.0);
    // 2 Hz lies above the Nyquist limit of a 3 Hz rate. The design must equal the one for 1.47 Hz,
    // which is 0.49 of the rate.
    EXPECT_EQ(designSvf(SvfShape::lowPass, 3, 2, 1, 0), designSvf(SvfShape::lowPass, 3, 1.47, 1, 0));
    EXPECT_EQ(designSvf(SvfShape::lowPass, 48000, notANumber, 1, 0),
              designSvf(SvfShape::lowPass, 48000, 2, 1, 0));
}

// After a glide the filter must behave exactly like one set to the target: coefficients
// and the cached a1, a2, a3 alike.
TEST(Svf, GlideLandsExactlyOnTheTarget) {
    auto const from = designSvf(SvfShape::lowPass, 48000, 300, 0.7, 0);
    auto const to = designSvf(SvfShape::bell, 48000, 3000, 2.0, 8);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Svf gliding;
    gliding.setCoefficients(from);
    // Running noise first gives the filter a non-zero state, so the glide starts in the middle of
    // a signal.
    for (int i = 0; i < 100; ++i) gliding.process(dist(rng));
    {
        kv::test::AudioThreadScope audio("Svf::glideCoefficients and process");
        gliding.glideCoefficients(to, 16);
        for (int i = 0; i < 15; ++i) gliding.process(dist(rng));
    }
    // The glide lasts 16 samples: after 15 the coefficients must still be on their way, and the
    // sixteenth must land on the target exactly, not within rounding.
    EXPECT_NE(gliding.current, to);
    gliding.process(dist(rng));
    EXPECT_EQ(gliding.current, to);
    EXPECT_EQ(gliding.remaining, 0u);

    // The copy takes over the filter's state, so the two can differ only through what
    // setCoefficients computes afresh. A cached value left slightly off by the glide would show in
    // the outputs below.
    Svf set = gliding;
    set.setCoefficients(to);
    for (int i = 0; i < 50; ++i) {
        // One draw feeds both filters; a draw for each would compare different inputs.
        float const x = dist(rng);
        ASSERT_EQ(gliding.process(x), set.process(x)) << i;
    }
}

TEST(Svf, NewFilterPassesAudioThroughAndFlushesDecayToZero) {
    Svf filter;
    EXPECT_EQ(filter.process(0.75f), 0.75f);
    EXPECT_EQ(filter.process(-2.0f), -2.0f);
    filter.setCoefficients(designSvf(SvfShape::lowPass, 48000, 20, butterworthQ, 0));
    filter.process(1.0f);
    // Two seconds of silence at 48 kHz shrink the 20 Hz low-pass's ringing by about e^-178, or
    // 10^-77. A double still holds that easily, so the exact zeros expected below need the filter
    // to flush small state itself.
    for (int i = 0; i < 96000; ++i) filter.process(0.0f);
    EXPECT_EQ(filter.ic1eq, 0.0);
    EXPECT_EQ(filter.ic2eq, 0.0);
}

// A NaN or infinite sample must not leave the state NaN, which would silence the filter
// until its owner resets it.
TEST(Svf, RecoversFromNaNAndInfiniteInput) {
    for (SvfShape shape : {SvfShape::lowPass, SvfShape::highPass, SvfShape::bandPass, SvfShape::notch,
                           SvfShape::allPass, SvfShape::bell}) {
        for (float bad : {NAN, INFINITY, -INFINITY}) {
            SCOPED_TRACE(testing::Message() << "shape " << int(shape) << ", input " << bad);
            Svf filter;
            filter.setCoefficients(designSvf(shape, 48000, 1000, 0.7, 6.0));
            // The filter has processed nothing yet, so the untouched copy starts from the initial
            // state. A difference of exactly 0 therefore means the hit copy was back in that state
            // before the sine began.
            EXPECT_EQ(
                kv::test::differenceAfterBadSample(filter, bad, [](Svf& f, float x) { return f.process(x); }),
                0.0);
        }
    }
}

}  // namespace

/*
 * Checks a second-order filter section in two stages: the coefficients from designBiquad, by
 * evaluating their magnitude response, and then the running Biquad that uses them. The design
 * tests compare against known levels, an analogue formula, or another design that clamping should
 * make identical. The processing tests load a set with setCoefficients or glideCoefficients, feed
 * samples, and look at the output or directly at the filter's current, remaining, s1 and s2. Calls
 * that have to suit the audio thread run inside an AudioThreadScope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "AudioThreadGuard.h"
#include "TestSignals.h"
#include "kv/dsp/Biquad.h"

namespace {

using kv::dsp::Biquad;
using kv::dsp::BiquadCoefficients;
using kv::dsp::BiquadShape;
using kv::dsp::designBiquad;
using kv::test::toDb;

// This is 1/√2. A low-pass or high-pass has a gain equal to Q at its corner, so this value gives
// 20·log10(0.7071) = -3.0103 dB there, and a Q of 4 gives +12.0412 dB.
constexpr double butterworthQ = 0.7071067811865476;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr BiquadShape allShapes[] = {BiquadShape::lowPass,  BiquadShape::highPass, BiquadShape::bandPass,
                                     BiquadShape::notch,    BiquadShape::allPass,  BiquadShape::peak,
                                     BiquadShape::lowShelf, BiquadShape::highShelf};

// The first group of numbers goes into the design and the second says where to measure it and what
// to expect. A probe of 0 Hz reads the gain at DC, and half the rate reads it at Nyquist.
struct MagnitudeCase {
    char const* name;
    BiquadShape shape;
    double rate, frequency, q, gainDb;
    double probeHz, expectedDb, toleranceDb;
};

// Corner and gain frequencies with their textbook levels. The 96 kHz / 20 kHz row fails
// any design that skips prewarping; the shelf rows check both plateaus and the half-gain
// point at the corner.
MagnitudeCase const magnitudeCases[] = {
    {"low-pass corner", BiquadShape::lowPass, 48000, 1000, butterworthQ, 0, 1000, -3.0103, 0.001},
    {"low-pass pass band", BiquadShape::lowPass, 48000, 1000, butterworthQ, 0, 10, 0.0, 0.001},
    {"low-pass one octave up", BiquadShape::lowPass, 48000, 1000, butterworthQ, 0, 2000, -12.30, 0.1},
    {"low-pass near Nyquist", BiquadShape::lowPass, 96000, 20000, butterworthQ, 0, 20000, -3.0103, 0.001},
    {"resonant low-pass corner (Q 4)", BiquadShape::lowPass, 48000, 1000, 4.0, 0, 1000, 12.0412, 0.001},
    {"resonant high-pass corner (Q 0.5)", BiquadShape::highPass, 48000, 1000, 0.5, 0, 1000, -6.0206, 0.001},
    {"high-pass corner", BiquadShape::highPass, 44100, 100, butterworthQ, 0, 100, -3.0103, 0.001},
    {"high-pass pass band", BiquadShape::highPass, 44100, 100, butterworthQ, 0, 15000, 0.0, 0.01},
    {"band-pass centre", BiquadShape::bandPass, 48000, 1000, 2.0, 0, 1000, 0.0, 1e-6},
    {"band-pass far below", BiquadShape::bandPass, 48000, 1000, 2.0, 0, 10, -46.0, 0.1},
    {"all-pass low", BiquadShape::allPass, 48000, 1000, 0.7, 0, 50, 0.0, 1e-9},
    {"all-pass centre", BiquadShape::allPass, 48000, 1000, 0.7, 0, 1000, 0.0, 1e-9},
    {"all-pass high", BiquadShape::allPass, 48000, 1000, 0.7, 0, 20000, 0.0, 1e-9},
    {"peak +6 dB centre", BiquadShape::peak, 48000, 1000, 1.0, 6.0, 1000, 6.0, 1e-9},
    {"peak +6 dB far away", BiquadShape::peak, 48000, 1000, 1.0, 6.0, 10, 0.0, 0.01},
    {"peak -200 dB is -120 dB", BiquadShape::peak, 48000, 1000, 1.0, -200.0, 1000, -120.0, 1e-6},
    {"peak NaN gain is flat", BiquadShape::peak, 48000, 1000, 1.0, nan, 1000, 0.0, 1e-9},
    {"low shelf +12 dB at DC", BiquadShape::lowShelf, 48000, 200, butterworthQ, 12.0, 0, 12.0, 1e-9},
    {"low shelf +12 dB at its corner", BiquadShape::lowShelf, 48000, 200, butterworthQ, 12.0, 200, 6.0, 1e-6},
    {"low shelf +12 dB at Nyquist", BiquadShape::lowShelf, 48000, 200, butterworthQ, 12.0, 24000, 0.0, 1e-9},
    {"high shelf -12 dB at Nyquist", BiquadShape::highShelf, 48000, 5000, butterworthQ, -12.0, 24000, -12.0,
     1e-9},
    {"high shelf -12 dB at its corner", BiquadShape::highShelf, 48000, 5000, butterworthQ, -12.0, 5000, -6.0,
     1e-6},
    {"high shelf -12 dB at DC", BiquadShape::highShelf, 48000, 5000, butterworthQ, -12.0, 0, 0.0, 1e-9},
};

TEST(Biquad, DesignsHaveTheirTextbookMagnitudes) {
    for (MagnitudeCase const& c : magnitudeCases) {
        SCOPED_TRACE(c.name);
        auto const coefficients = designBiquad(c.shape, c.rate, c.frequency, c.q, c.gainDb);
        // Expected levels can be worked out by hand. An octave above a Butterworth corner the
        // power falls by 1 + 2^4 = 17, or -12.30 dB. A band-pass with Q 2 at a hundredth of its
        // centre has a gain of about 1 / (2 * 100), or -46 dB.
        EXPECT_NEAR(toDb(magnitudeAt(coefficients, c.rate, c.probeHz)), c.expectedDb, c.toleranceDb);
    }
    auto const notch = designBiquad(BiquadShape::notch, 48000, 1000, 2.0, 0);
    // The notch stays out of the table because its centre gain is zero, which has no finite level
    // in dB; the bare magnitude is compared instead.
    EXPECT_LT(magnitudeAt(notch, 48000, 1000), 1e-9);
    EXPECT_NEAR(toDb(magnitudeAt(notch, 48000, 20)), 0.0, 0.01);
}

/// The shelves' analogue prototypes at the prewarped frequency, in dB: with s = jΩ and
/// r = √A/Q, a low shelf is A·(s² + r·s + A)/(A·s² + r·s + 1) and a high shelf
/// A·(A·s² + r·s + 1)/(s² + r·s + A).
double shelfPrototypeDb(bool low, double gainDb, double q, double rate, double cornerHz, double probeHz) {
    // Dividing by 40 rather than 20 makes this the square root of the shelf's linear gain. The
    // plateau is A², the full gain, and the corner is A, half of it in dB.
    double const a = std::pow(10.0, gainDb / 40.0);
    // The bilinear transform maps a digital frequency to a tangent. Dividing by the corner's own
    // tangent puts the corner at Ω = 1, where the prototype expects it.
    double const omega =
        std::tan(std::numbers::pi * probeHz / rate) / std::tan(std::numbers::pi * cornerHz / rate);
    std::complex<double> const s(0.0, omega);
    double const r = std::sqrt(a) / q;
    std::complex<double> const h = low ? a * (s * s + r * s + a) / (a * s * s + r * s + 1.0)
                                       : a * (a * s * s + r * s + 1.0) / (s * s + r * s + a);
    return toDb(std::abs(h));
}

// Q shapes the shelves' knee exactly as it does the other shapes' resonance (a shelf slope
// parameter in its place gives the same design only at Q = 1/√2, so these rows avoid it).
TEST(Biquad, ShelvesTakeQAsTheQualityFactor) {
    for (bool low : {true, false}) {
        for (double q : {0.5, 2.0, 5.0}) {
            // The corner itself, 1000 Hz, is left out on purpose: the gain there is A whatever Q
            // is, so it would not notice a wrong Q. These probes lie on both sides of it, where Q
            // does change the level.
            for (double probeHz : {250.0, 700.0, 1400.0, 4000.0}) {
                SCOPED_TRACE(testing::Message()
                             << (low ? "low" : "high") << " shelf, Q " << q << ", " << probeHz << " Hz");
                auto const shelf =
                    designBiquad(low ? BiquadShape::lowShelf : BiquadShape::highShelf, 48000, 1000, q, 9.0);
                EXPECT_NEAR(toDb(magnitudeAt(shelf, 48000, probeHz)),
                            shelfPrototypeDb(low, 9.0, q, 48000, 1000, probeHz), 1e-6);
            }
        }
    }
}

// The filter itself, not just its design: a sine at the corner of a Butterworth low-pass
// comes out 3 dB down, one at a +6 dB peak's centre 6 dB up.
TEST(Biquad, ProcessingMatchesTheDesignedResponse) {
    struct Case {
        BiquadShape shape;
        double gainDb, probeHz, expectedDb;
    };
    for (Case c : {Case{BiquadShape::lowPass, 0, 1000, -3.0103}, Case{BiquadShape::lowPass, 0, 100, 0.0},
                   Case{BiquadShape::peak, 6.0, 1000, 6.0}, Case{BiquadShape::highPass, 0, 1000, -3.0103}}) {
        SCOPED_TRACE(testing::Message() << int(c.shape) << " at " << c.probeHz << " Hz");
        Biquad filter;
        // The peak uses Q 1 and the other shapes the Butterworth value, which the -3.0103 dB
        // corner levels depend on.
        filter.setCoefficients(
            designBiquad(c.shape, 48000, 1000, c.shape == BiquadShape::peak ? 1.0 : butterworthQ, c.gainDb));
        // The lambda captures the filter by reference, so its state carries over from one sample
        // to the next.
        double const gain =
            kv::test::steadySineGain([&](float x) { return filter.processSample(x); }, c.probeHz, 48000);
        EXPECT_NEAR(toDb(gain), c.expectedDb, 0.01);
    }
}

TEST(Biquad, InvalidRatesGiveTheIdentitySet) {
    // Each of these must give the default coefficients, which pass audio through unchanged, as
    // NewSectionPassesAudioThrough shows.
    for (double rate : {0.0, -1.0, std::numeric_limits<double>::infinity(), nan}) {
        for (BiquadShape shape : allShapes) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << ", shape " << int(shape));
            EXPECT_EQ(designBiquad(shape, rate, 1000, 0.7, 6.0), BiquadCoefficients{});
        }
    }
    // The value lies below the smallest normal double, about 2.2e-308, but is still above zero. A
    // check that took tiny rates for zero would fail here.
    EXPECT_NE(designBiquad(BiquadShape::lowPass, 1e-310, 1000, 0.7, 0), BiquadCoefficients{})
        << "a subnormal positive rate is still a rate";
}

TEST(Biquad, ClampsFrequencyQAndGain) {
    struct Case {
        char const* name;
        double rate, frequency, q, gainDb;
        double sameAsFrequency, sameAsQ, sameAsGainDb;
    };
    // Frequency is held between 2 Hz and 0.49 of the rate: 0.49 * 48000 = 23520. At a rate of 3 Hz
    // the upper limit, 1.47, is below 2 and wins. A NaN frequency or Q goes to its lower limit,
    // while a NaN gain becomes 0 dB.
    Case const cases[] = {
        {"above 0.49 of the rate", 48000, 30000, 1, 3, 23520, 1, 3},
        {"infinite frequency", 48000, INFINITY, 1, 3, 23520, 1, 3},
        {"below 2 Hz", 48000, 0.5, 1, 3, 2, 1, 3},
        {"NaN frequency", 48000, nan, 1, 3, 2, 1, 3},
        {"rate 3 Hz, 2 Hz requested", 3, 2, 1, 3, 1.47, 1, 3},
        {"rate 3 Hz, 0.5 Hz requested", 3, 0.5, 1, 3, 1.47, 1, 3},
        {"Q 0", 48000, 1000, 0, 3, 1000, 0.01, 3},
        {"NaN Q", 48000, 1000, nan, 3, 1000, 0.01, 3},
        {"huge Q", 48000, 1000, 1e9, 3, 1000, 1e6, 3},
        {"gain above 120 dB", 48000, 1000, 1, 150, 1000, 1, 120},
        {"gain below -120 dB", 48000, 1000, 1, -200, 1000, 1, -120},
        {"NaN gain", 48000, 1000, 1, nan, 1000, 1, 0},
    };
    for (Case const& c : cases) {
        for (BiquadShape shape : allShapes) {
            SCOPED_TRACE(testing::Message() << c.name << ", shape " << int(shape));
            // Both sides go through the same design and are compared exactly, so clamping has to
            // leave no trace in the coefficients.
            EXPECT_EQ(designBiquad(shape, c.rate, c.frequency, c.q, c.gainDb),
                      designBiquad(shape, c.rate, c.sameAsFrequency, c.sameAsQ, c.sameAsGainDb));
        }
    }
}

TEST(Biquad, GlideLandsExactlyOnTheTargetOnItsLastSample) {
    auto const from = designBiquad(BiquadShape::lowPass, 48000, 500, 0.7, 0);
    auto const to = designBiquad(BiquadShape::highShelf, 48000, 4000, 0.7, 9);
    Biquad filter;
    filter.setCoefficients(from);
    {
        kv::test::AudioThreadScope audio("Biquad::glideCoefficients");
        // Sixteen samples are asked for, so each one moves every coefficient by a sixteenth of the
        // distance. The first processed sample already uses up one step.
        filter.glideCoefficients(to, 16);
    }
    float x = 0.25f;
    filter.processSample(x);
    EXPECT_NEAR(filter.current.b1, from.b1 + (to.b1 - from.b1) / 16.0, 1e-12);
    EXPECT_NEAR(filter.current.a1, from.a1 + (to.a1 - from.a1) / 16.0, 1e-12);
    for (int i = 2; i <= 15; ++i) filter.processSample(x);
    // After fifteen samples the filter is 15/16 of the way, with one step left.
    EXPECT_EQ(filter.remaining, 1u);
    EXPECT_NEAR(filter.current.b0, from.b0 + 15.0 * (to.b0 - from.b0) / 16.0, 1e-12);
    filter.processSample(x);
    EXPECT_EQ(filter.remaining, 0u);
    // Compared exactly, unlike the points along the way: sixteen rounded additions could miss the
    // target by a few bits, so the last step has to land on it.
    EXPECT_EQ(filter.current, to);
    filter.processSample(x);
    // With no steps left, a further sample must not push the coefficients past the target.
    EXPECT_EQ(filter.current, to);

    // A length of zero jumps to the target at once, without waiting for a sample to be processed.
    filter.glideCoefficients(from, 0);
    EXPECT_EQ(filter.current, from);
    EXPECT_EQ(filter.remaining, 0u);
}

TEST(Biquad, NewSectionPassesAudioThrough) {
    Biquad filter;
    // The 3.0 is beyond full scale and must come out the same, so a new section does not clip
    // either.
    std::vector<float> samples{0.5f, -1.0f, 0.25f, 3.0f};
    auto const original = samples;
    filter.process(samples);
    EXPECT_EQ(samples, original);
}

TEST(Biquad, DecayingStateIsFlushedToExactZero) {
    Biquad filter;
    filter.setCoefficients(designBiquad(BiquadShape::lowPass, 48000, 20, butterworthQ, 0));
    // Two seconds at 48 kHz. The response to the impulse decays at about 89 per second, so by
    // itself it would only shrink to around 1e-77, a value a double can still hold. An exact zero
    // therefore has to come from the flush and not from underflow.
    std::vector<float> samples(96000, 0.0f);
    samples[0] = 1.0f;
    {
        // The inner braces end the guarded scope before the checks, so it covers the processing
        // alone.
        kv::test::AudioThreadScope audio("Biquad::process");
        filter.process(samples);
    }
    EXPECT_EQ(filter.s1, 0.0);
    EXPECT_EQ(filter.s2, 0.0);
}

// A NaN or infinite sample must not leave the state NaN, which would silence the filter
// until its owner resets it: the flush clears it within a few samples.
TEST(Biquad, RecoversFromNaNAndInfiniteInput) {
    for (BiquadShape shape : allShapes) {
        // Infinities are tried as well because subtracting one from another inside the filter
        // gives NaN, so they can spoil the state just as a NaN input does.
        for (float bad : {NAN, INFINITY, -INFINITY}) {
            SCOPED_TRACE(testing::Message() << "shape " << int(shape) << ", input " << bad);
            Biquad filter;
            filter.setCoefficients(designBiquad(shape, 48000, 1000, 0.7, 6.0));
            // The difference must be exactly zero, with no tolerance, for each shape.
            EXPECT_EQ(kv::test::differenceAfterBadSample(
                          filter, bad, [](Biquad& f, float x) { return f.processSample(x); }),
                      0.0);
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "PedalMeasure.h"
#include "kv/modules/drive/Distortion.h"

namespace {

using kv::test::Complex;

double taper(double x) {
    return (std::pow(10.0, 2.0 * x) - 1.0) / 99.0;
}

/// The pedal's small-signal gain at 48 kHz (circuit at 384 kHz), from the components: a
/// single-pole op-amp (1 MHz) around 150 Ω + 100 kΩ·taper(drive) ∥ 100 pF and two legs to
/// ground (47 Ω + 4.7 µF, 560 Ω + 4.7 µF); 2.2 kΩ into 6.8 nF ∥ the diodes' small-signal
/// conductance; the tone low-pass 220 Hz × (16000/220)^tone; the -16 dB trim.
Complex opAmpGain(double drive, double f) {
    Complex const s(0.0, 2.0 * std::numbers::pi * f);
    double const rf = 150.0 + 100000.0 * taper(drive / 10.0);
    Complex const zf = 1.0 / (1.0 / rf + s * 1e-10);
    Complex const leg1 = 47.0 + 1.0 / (s * 4.7e-6), leg2 = 560.0 + 1.0 / (s * 4.7e-6);
    Complex const zleg = leg1 * leg2 / (leg1 + leg2);
    Complex const beta = zleg / (zleg + zf);
    return 1.0 / (beta + s / (2.0 * std::numbers::pi * 1e6));
}

double expectedDistortionGainDb(double drive, double tone, double f) {
    Complex const s(0.0, 2.0 * std::numbers::pi * f);
    Complex const opAmp = opAmpGain(drive, f);
    double const diodes = 2.0 * 2.52e-9 / 0.0453;
    Complex const clipper = (1.0 / 2200.0) / (1.0 / 2200.0 + diodes + s * 6.8e-9);
    double const corner = 220.0 * std::pow(16000.0 / 220.0, tone / 10.0);
    Complex const h = opAmp * clipper * kv::test::lowPassAt(f, corner, 384000.0) * kv::test::fromDb(-16.0);
    return kv::test::toDb(std::abs(h));
}

struct DistortionCase {
    double drive, tone, frequencyHz, amplitude;
};

TEST(Distortion, SmallSignalsFollowTheOpAmpStageAndTheToneControl) {
    DistortionCase const cases[] = {
        {0, 10, 1000, 1e-3},   // about 13 dB in the stage
        {0, 10, 100, 1e-3},    // the legs' capacitors: the gain falls toward unity in the bass
        {0, 0, 220, 1e-3},     // tone at 0: the low-pass corner at 220 Hz
        {0, 5, 3000, 1e-3},    // tone in the middle: about 1.9 kHz
        {5, 10, 1000, 1e-4},   // about 9.2 kΩ of feedback
        {10, 10, 1000, 1e-5},  // 67 dB asked, held to about 60 dB by the gain-bandwidth product
        {10, 10, 300, 1e-5},
    };
    for (DistortionCase const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "drive " << c.drive << ", tone " << c.tone << ", " << c.frequencyHz << " Hz");
        kv::test::Pedal<kv::modules::Distortion> pedal;
        pedal.set("drive", static_cast<float>(c.drive)).set("tone", static_cast<float>(c.tone)).reset();
        EXPECT_NEAR(pedal.gainDb(c.frequencyHz, c.amplitude),
                    expectedDistortionGainDb(c.drive, c.tone, c.frequencyHz), 0.2);
    }
    // The stage's mid-band gain at drive 0 is 1 + 150 / (47 ∥ 560) ≈ 13 dB; at drive 10 the
    // ideal 67 dB is cut to the gain-bandwidth product's 1 MHz / 1 kHz ≈ 60 dB.
    EXPECT_NEAR(kv::test::toDb(std::abs(opAmpGain(0, 20000))), 13.0, 0.3);
    EXPECT_NEAR(kv::test::toDb(std::abs(opAmpGain(10, 1000))), 60.0, 1.5);
    EXPECT_LT(std::abs(opAmpGain(10, 1000)), 0.5 * 2311.0);
}

/// The diode voltage when the op-amp's output sits at `source` volts behind 2.2 kΩ: the
/// current source / 2200 splits into 2200 Ω and the diode pair 2·Is·sinh(v / nVt); by
/// bisection.
double diodeVoltage(double source = 3.5) {
    double lo = 0.0, hi = source;
    for (int i = 0; i < 200; ++i) {
        double const v = 0.5 * (lo + hi);
        double const current = v / 2200.0 + 2.0 * 2.52e-9 * std::sinh(v / 0.0453);
        (current < source / 2200.0 ? lo : hi) = v;
    }
    return lo;
}

// Driven hard, the op-amp sits at its rails and the diodes hold about ±0.6 V: the output
// is a square wave of that height (after the host's 0.5 and the trim).
TEST(Distortion, LargeInputsAreHeldByTheDiodes) {
    double const held = diodeVoltage();
    EXPECT_NEAR(held, 0.6, 0.02);
    kv::test::Pedal<kv::modules::Distortion> pedal;
    pedal.set("drive", 10.0f).set("tone", 10.0f).reset();
    std::vector<float> const in = kv::test::sine(100.0, pedal.spec.sampleRate, 48000, 0.9);
    std::vector<float> const out = pedal.render(in);
    std::vector<double> y(out.begin() + 24000, out.end());
    // The fundamental of a square wave of height A is 4A/π.
    double const height = std::abs(kv::test::toneAt(y, 100.0, 48000.0)) * std::numbers::pi / 4.0;
    EXPECT_NEAR(height, 0.5 * held * kv::test::fromDb(-16.0), 0.02 * 0.5 * held * kv::test::fromDb(-16.0));
    // Twice the input changes next to nothing: it is already clipped.
    kv::test::Pedal<kv::modules::Distortion> louder;
    louder.set("drive", 10.0f).set("tone", 10.0f).reset();
    std::vector<float> const out2 = louder.render(kv::test::sine(100.0, louder.spec.sampleRate, 48000, 1.8));
    std::vector<double> y2(out2.begin() + 24000, out2.end());
    EXPECT_NEAR(
        std::abs(kv::test::toneAt(y2, 100.0, 48000.0)) / std::abs(kv::test::toneAt(y, 100.0, 48000.0)), 1.0,
        0.01);
}

// Nothing blocks DC: the op-amp stage has unity gain there (its legs' capacitors open),
// so a constant 0.25 (0.5 V) settles at the diodes' voltage for 0.5 V behind 2.2 kΩ.
TEST(Distortion, PassesAConstantInputAtUnityIntoTheDiodes) {
    kv::test::Pedal<kv::modules::Distortion> pedal;
    pedal.set("drive", 10.0f).reset();
    std::vector<float> const out = pedal.render(std::vector<float>(48000, 0.25f));
    EXPECT_NEAR(out.back(), 0.5 * diodeVoltage(0.5) * kv::test::fromDb(-16.0), 5e-4);
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "PedalMeasure.h"
#include "kv/modules/drive/Overdrive.h"

namespace {

using kv::test::Complex;

double taper(double x) {
    return (std::pow(10.0, 2.0 * x) - 1.0) / 99.0;
}

/// The pedal's small-signal gain at 48 kHz (circuit at 192 kHz) with the diodes not
/// conducting: the input high-pass (80 Hz Warm, 30 Hz Clear); the stage's 1 + Z/4700
/// above the gain leg's corner (720 Hz, 72 Hz), Z the drive resistance 51 k + 500 k·taper
/// ∥ 51 pF ∥ the diodes' small-signal conductance; the clean mix (0, 2); two shelves of
/// (26·tone − 25)/2 dB above 2 kHz (4 kHz Clear); the 9 kHz low-pass; the trim (-10.3 dB,
/// -15.2 dB).
double expectedOverdriveGainDb(bool clear, double drive, double tone, double f) {
    double const fs = 192000.0;
    Complex const s(0.0, 2.0 * std::numbers::pi * f);
    double const r = 51000.0 + 500000.0 * taper(drive / 10.0);
    Complex const z = 1.0 / (1.0 / r + 2.0 * 2.52e-9 / 0.0453 + s * 5.1e-11);
    Complex const vh = kv::test::highPassAt(f, clear ? 30.0 : 80.0, fs);
    Complex const leg = kv::test::highPassAt(f, clear ? 72.0 : 720.0, fs);
    double const mix = clear ? 2.0 : 0.0;
    Complex const stage = vh * (1.0 + mix + leg * z / 4700.0);
    double const m = std::pow(10.0, (26.0 * tone / 10.0 - 25.0) * 0.5 / 20.0);
    Complex const l = kv::test::lowPassAt(f, clear ? 4000.0 : 2000.0, fs);
    Complex const shelf = l + m * (1.0 - l);
    Complex const h =
        stage * shelf * shelf * kv::test::lowPassAt(f, 9000.0, fs) * kv::test::fromDb(clear ? -15.2 : -10.3);
    return kv::test::toDb(std::abs(h));
}

struct OverdriveCase {
    bool clear;
    double drive, tone, frequencyHz, amplitude;
};

TEST(Overdrive, SmallSignalsFollowTheStageTheShelvesAndTheVoice) {
    OverdriveCase const cases[] = {
        {false, 0, 10, 1000, 1e-3},   // 1 + 51 k / 4.7 k above the leg's corner: about 21.5 dB
        {false, 10, 10, 1000, 1e-4},  // 551 k: about 41.5 dB, less the 51 pF
        {false, 5, 10, 150, 1e-3},    // Warm: the bass stays near unity
        {false, 5, 10, 40, 1e-3},     // and the input high-pass cuts below 80 Hz
        {false, 5, 0, 8000, 1e-3},    // tone 0: 25 dB down above 2 kHz
        {false, 5, 5, 3000, 1e-3},
        {true, 5, 10, 150, 1e-3},  // Clear: the whole range into the clipper, clean signal added
        {true, 5, 0, 8000, 1e-3},  // corner at 4 kHz
        {true, 0, 5, 40, 1e-3},
    };
    for (OverdriveCase const& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.clear ? "Clear" : "Warm") << ", drive " << c.drive << ", tone "
                                        << c.tone << ", " << c.frequencyHz << " Hz");
        kv::test::Pedal<kv::modules::Overdrive> pedal;
        pedal.set("voice", c.clear ? 1.0f : 0.0f)
            .set("drive", static_cast<float>(c.drive))
            .set("tone", static_cast<float>(c.tone))
            .reset();
        EXPECT_NEAR(pedal.gainDb(c.frequencyHz, c.amplitude),
                    expectedOverdriveGainDb(c.clear, c.drive, c.tone, c.frequencyHz), 0.2);
    }
    // Without the capacitors, the stage's gain is 21.5 dB at drive 0 and 41.5 dB at 10.
    EXPECT_NEAR(kv::test::toDb(1.0 + 51000.0 / 4700.0), 21.5, 0.1);
    EXPECT_NEAR(kv::test::toDb(1.0 + 551000.0 / 4700.0), 41.5, 0.1);
}

// The diodes limit what the stage adds to its input: a loud note comes out far below the
// small-signal gain, and the output never passes the op-amp's ±4 V swing.
TEST(Overdrive, TheDiodesClipOnlyTheGainedUpPart) {
    kv::test::Pedal<kv::modules::Overdrive> pedal;
    pedal.set("drive", 10.0f).set("tone", 10.0f).reset();
    double const small = pedal.gainDb(1000, 1e-4);
    kv::test::Pedal<kv::modules::Overdrive> loud;
    loud.set("drive", 10.0f).set("tone", 10.0f).reset();
    EXPECT_LT(loud.gainDb(1000, 0.3), small - 20.0);
    std::vector<float> const out = loud.render(kv::test::sine(1000, loud.spec.sampleRate, 24000, 1.0));
    for (float v : out) ASSERT_LT(std::abs(v), 0.5 * 4.0 * kv::test::fromDb(1.0 - 10.3) + 0.05);
}

struct GlideFixture : testing::Test {
    void SetUp() override {
        circuit.prepare(192000.0, kv::dsp::circuit::shipping);
        circuit.reset();
    }
    void run(int samples) {
        for (int i = 0; i < samples; ++i) circuit.process(0.0);
    }
    kv::modules::drive::OverdriveCircuit circuit;
};

// At 192 kHz: a step every 64 samples, each 1/90, so Warm to Clear takes 30 ms.
TEST_F(GlideFixture, SwitchingToClearMovesThePositionInEqualStepsOverThirtyMilliseconds) {
    EXPECT_EQ(circuit.glideInterval(), 64);
    EXPECT_NEAR(circuit.glideStep(), 1.0 / 90.0, 1e-15);
    EXPECT_EQ(circuit.voicePosition(), 0.0);
    circuit.chooseVoice(true);
    run(1);  // the first step comes at once
    EXPECT_NEAR(circuit.voicePosition(), 1.0 / 90.0, 1e-12);
    for (int k = 1; k < 89; ++k) {
        run(63);
        ASSERT_NEAR(circuit.voicePosition(), k / 90.0, 1e-12) << "one sample before step " << k + 1;
        run(1);
        ASSERT_NEAR(circuit.voicePosition(), (k + 1) / 90.0, 1e-12) << "step " << k + 1;
        ASSERT_NEAR(circuit.cleanMix(), 2.0 * circuit.voicePosition(), 1e-15);
    }
    run(64 * 2);
    EXPECT_EQ(circuit.voicePosition(), 1.0);
    EXPECT_EQ(circuit.cleanMix(), 2.0);
    // 30 ms at 192 kHz is 5760 samples; by then the glide is done.
}

TEST_F(GlideFixture, SwitchingBackDuringAGlideReversesFromWhereItIs) {
    circuit.chooseVoice(true);
    run(1 + 64 * 44);  // 45 steps: halfway
    EXPECT_NEAR(circuit.voicePosition(), 0.5, 1e-12);
    circuit.chooseVoice(false);
    run(64);
    EXPECT_NEAR(circuit.voicePosition(), 0.5 - 1.0 / 90.0, 1e-12);
    run(64 * 60);
    EXPECT_EQ(circuit.voicePosition(), 0.0);
}

TEST_F(GlideFixture, AResetSnapsToTheChosenVoice) {
    circuit.chooseVoice(true);
    circuit.reset();
    EXPECT_EQ(circuit.voicePosition(), 1.0);
    EXPECT_EQ(circuit.cleanMix(), 2.0);
    EXPECT_DOUBLE_EQ(circuit.outputTrimDb(), -15.2);
    circuit.chooseVoice(false);
    EXPECT_DOUBLE_EQ(circuit.outputTrimDb(), -10.3);
}

// The module reads the voice per sub-block: after switching to Clear it glides, and at
// 48 kHz (circuit at 192 kHz) 30 ms later the sound is the Clear voice's.
TEST(Overdrive, TheModuleGlidesToANewVoice) {
    kv::test::Pedal<kv::modules::Overdrive> pedal;
    pedal.reset();
    EXPECT_EQ(pedal.instance.moduleObject().pedal().circuit.voicePosition(), 0.0);
    pedal.set("voice", 1.0f);
    pedal.render(std::vector<float>(480, 0.0f), 32);  // 10 ms
    double const p = pedal.instance.moduleObject().pedal().circuit.voicePosition();
    EXPECT_GT(p, 0.25);
    EXPECT_LT(p, 0.45);
    pedal.render(std::vector<float>(1440, 0.0f), 32);
    EXPECT_EQ(pedal.instance.moduleObject().pedal().circuit.voicePosition(), 1.0);
    EXPECT_NEAR(pedal.gainDb(150, 1e-3), expectedOverdriveGainDb(true, 5, 5, 150), 0.2);
}

// Inputs beyond ±2.0 (±4 V at the circuit) are limited: 10 V behaves as 4 V, and a NaN
// as silence.
TEST(Overdrive, TheInputIsLimitedToFourVolts) {
    kv::modules::drive::OverdriveCircuit a, b;
    a.prepare(192000.0, kv::dsp::circuit::shipping);
    b.prepare(192000.0, kv::dsp::circuit::shipping);
    for (int i = 0; i < 2000; ++i) {
        double const sign = (i / 200) % 2 ? -1.0 : 1.0;
        ASSERT_EQ(a.process(sign * 10.0), b.process(sign * 4.0)) << "sample " << i;
    }
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.process(std::nan("")), b.process(0.0));
}

}  // namespace

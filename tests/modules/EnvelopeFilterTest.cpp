#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "ModuleChecks.h"
#include "Signals.h"
#include "kv/modules/filter/EnvelopeFilter.h"

namespace {

using kv::modules::EnvelopeFilter;
using namespace kv::test;

using kv::test::rate;
enum Shape { lowPass = 0, bandPass = 1, highPass = 2 };

/// The steady gain for a sine of the given amplitude (rms of the second half).
double gainAt(ModuleRig<EnvelopeFilter>& runner, double hz, double amplitude) {
    Channels const out = runner.renderEach(sine(hz, rate, 24000, amplitude));
    return rms(out[0], 12000, 24000) * std::sqrt(2.0) / amplitude;
}

float sweepReading(ModuleRig<EnvelopeFilter>& runner) {
    float value = -1.0f;
    runner.instance.read(std::span<float>(&value, 1));
    return value;
}

TEST(EnvelopeFilter, AQuietInputLeavesTheFilterAtFrequency) {
    // −60 dB is below the −40.8 dB where the default Sensitivity starts to sweep. A
    // state-variable low-pass has gain Q at its cut-off, a band-pass 1.
    struct Case {
        Shape shape;
        double hz, gain;
    };
    for (Case const c : {Case{lowPass, 250.0, 4.0}, Case{bandPass, 250.0, 1.0},
                         Case{bandPass, 1000.0, 0.0667}, Case{highPass, 250.0, 4.0}}) {
        SCOPED_TRACE(testing::Message() << "shape " << c.shape << " at " << c.hz << " Hz");
        ModuleRig<EnvelopeFilter> runner(48000.0, 64);
        runner.set("shape", static_cast<float>(c.shape));
        EXPECT_NEAR(gainAt(runner, c.hz, 0.001), c.gain, 0.02 * c.gain);
        EXPECT_EQ(sweepReading(runner), 0.0f);
    }
}

TEST(EnvelopeFilter, ALoudInputSweepsTheCutOffByRangeOctaves) {
    struct Case {
        float frequency, range;
        int direction;
        double peakHz;  // where the band-pass then has unit gain
    };
    Case const cases[] = {
        {250.0f, 3.0f, 0, 2000.0},    // the defaults: 8 × 250 Hz
        {1000.0f, 2.0f, 1, 250.0},    // Down: 1000 / 4
        {100.0f, 5.0f, 1, 20.0},      // Down would ask for 3.125 Hz: held at 20 Hz
        {4000.0f, 5.0f, 0, 21600.0},  // Up would ask for 128 kHz: held at 0.45 × rate
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.frequency << " Hz, range " << c.range << ", direction " << c.direction);
        ModuleRig<EnvelopeFilter> runner(48000.0, 64);
        runner.set("shape", static_cast<float>(bandPass));
        runner.set("frequency", c.frequency);
        runner.set("range", c.range);
        runner.set("direction", static_cast<float>(c.direction));
        runner.set("decay", 1500.0f);  // holds the envelope up between the peaks of slow tones
        // 0.5 is −6 dB: a full sweep at Sensitivity 0.6 (anything above −10.8 dB).
        EXPECT_NEAR(gainAt(runner, c.peakHz, 0.5), 1.0, 0.03);
        EXPECT_EQ(sweepReading(runner), 1.0f);
    }
}

TEST(EnvelopeFilter, TheSweepFollowsTheLevelInDecibels) {
    // At Sensitivity 0.6 the sweep starts at −40.8 dB and is full 30 dB higher.
    struct Case {
        float sensitivity;
        double levelDb, sweep;
    };
    for (Case const c : {Case{0.6f, -25.8, 0.5}, Case{0.0f, -4.5, 0.25}, Case{1.0f, -45.0, 0.5}}) {
        SCOPED_TRACE(c.levelDb);
        ModuleRig<EnvelopeFilter> runner(48000.0, 64);
        runner.set("sensitivity", c.sensitivity);
        runner.set("decay", 1500.0f);
        double const amplitude = std::pow(10.0, c.levelDb / 20.0);
        // A constant level: the envelope settles on it exactly.
        (void)runner.renderEach(Samples(48000, static_cast<float>(amplitude)));
        EXPECT_NEAR(sweepReading(runner), c.sweep, 1e-3);
    }
}

TEST(EnvelopeFilter, AShapeChangeCrossfadesOverTenMilliseconds) {
    // A steady quiet DC input settles the low-pass at the input and the band at 0, so the
    // output is the low-pass weight times the input as it fades from 1 to 0.
    ModuleRig<EnvelopeFilter> runner(48000.0, 64);
    Samples const level(48000, 0.001f);
    (void)runner.renderEach(level);
    runner.set("shape", static_cast<float>(highPass));
    Channels const out = runner.renderEach(Samples(960, 0.001f));
    EXPECT_NEAR(out[0][0], 0.001f * (1.0f - 1.0f / 480.0f), 1e-7f);
    EXPECT_NEAR(out[0][239], 0.0005f, 1e-7f);
    EXPECT_NEAR(out[0][479], 0.0f, 1e-7f);
    EXPECT_NEAR(peak(out[0], 480), 0.0f, 1e-7f);
}

TEST(EnvelopeFilter, LevelScalesTheFilterOutput) {
    ModuleRig<EnvelopeFilter> plain(48000.0, 64), quiet;
    quiet.set("level", -18.0f);
    double const ratio = gainAt(quiet, 300.0, 0.001) / gainAt(plain, 300.0, 0.001);
    EXPECT_NEAR(ratio, std::pow(10.0, -18.0 / 20.0), 1e-4);
}

TEST(EnvelopeFilter, TheFrameworkMixBlendsTheDrySignal) {
    ModuleRig<EnvelopeFilter> runner(48000.0, 64);
    runner.set("mix", 0.0f);
    Samples const tone = sine(300.0, rate, 4800, 0.5);
    Channels const out = runner.renderEach(tone);
    for (std::uint64_t t = 0; t < tone.size(); ++t) ASSERT_EQ(out[0][t], tone[t]);
}

}  // namespace

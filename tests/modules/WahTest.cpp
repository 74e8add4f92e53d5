#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "ModuleChecks.h"
#include "Signals.h"
#include "kv/modules/filter/Wah.h"

namespace {

using kv::MidiEvent;
using kv::modules::Wah;
using namespace kv::test;

using kv::test::rate;

double gainAt(ModuleRig<Wah>& runner, double hz) {
    double const amplitude = 0.01;  // far below the limiter
    Channels const out = runner.renderEach(sine(hz, rate, 24000, amplitude));
    return rms(out[0], 12000, 24000) * std::sqrt(2.0) / amplitude;
}

/// The input's 70 Hz first-order high-pass at a frequency.
double lowCutGain(double hz) {
    return hz / std::hypot(hz, 70.0);
}

float pedalReading(ModuleRig<Wah>& runner) {
    float value = -1.0f;
    runner.instance.read(std::span<float>(&value, 1));
    return value;
}

TEST(Wah, ThePeakSitsBetweenHeelAndToeWithTheSameHeightAtAnyQ) {
    struct Case {
        float pedal, voice, resonance;
        double peakHz;
    };
    Case const cases[] = {
        {0.5f, 0, 0.5f, 420.0 * std::sqrt(1800.0 / 420.0)},  // at rest: about 869.5 Hz, Q 5.5
        {0.0f, 0, 0.5f, 420.0},
        {1.0f, 0, 0.5f, 1800.0},
        {0.0f, 1, 0.5f, 320.0},
        {1.0f, 1, 0.5f, 2600.0},
        {0.5f, 0, 1.0f, 869.5},
        {0.5f, 0, 0.0f, 869.5},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "pedal " << c.pedal << ", voice " << c.voice << ", resonance " << c.resonance);
        auto measure = [&](double hz) {
            ModuleRig<Wah> runner(48000.0, 64);
            runner.set("position", c.pedal);
            runner.set("voice", c.voice);
            runner.set("resonance", c.resonance);
            return gainAt(runner, hz);
        };
        double const top = measure(c.peakHz);
        EXPECT_NEAR(top, 3.43 * lowCutGain(c.peakHz), 0.015 * 3.43);
        EXPECT_GT(top, measure(c.peakHz * std::exp2(1.0 / 12.0)));
        EXPECT_GT(top, measure(c.peakHz * std::exp2(-1.0 / 12.0)));
    }
    Wah wah;
    kv::dsp::SvfCoefficients const rest = wah.tune(0.5, 0.5, 0.0);
    EXPECT_NEAR(1.0 / rest.k, 5.5, 1e-9);
    EXPECT_NEAR(std::atan(rest.g) * rate / std::numbers::pi, 869.5, 0.1);
    // Resonance 1 at the heel would ask for Q 12.25, within the cap; the cap holds Q where the
    // band gain would turn imaginary.
    EXPECT_LE(1.0 / wah.tune(0.0, 1.0, 0.0).k, 14.031818181818183);
}

/// A control change on a channel at a frame.
MidiEvent controlChange(std::uint8_t channel, std::uint8_t number, std::uint8_t value, std::uint32_t frame) {
    return MidiEvent{.frameOffset = frame,
                     .status = static_cast<std::uint8_t>(0xB0 | channel),
                     .data1 = number,
                     .data2 = value,
                     .size = 3};
}

/// Runs silence with one block's events and returns the reading after each block.
std::vector<float> readings(ModuleRig<Wah>& runner, std::vector<MidiEvent> const& firstBlockEvents,
                            int blocks) {
    kv::AudioBuffer buffer(2, 64);
    std::vector<float> values;
    for (int b = 0; b < blocks; ++b) {
        kv::ProcessContext context{.input = buffer.block(), .output = buffer.block()};
        if (b == 0) context.events = firstBlockEvents;
        {
            AudioThreadScope audio("Wah process with MIDI");
            runner.instance.process(context);
        }
        values.push_back(pedalReading(runner));
    }
    return values;
}

TEST(Wah, AnExpressionPedalTakesOverUntilThePedalKnobMoves) {
    struct Case {
        float controller;  // "Pedal CC" choice
        MidiEvent event;
        float settled;  // reading after 100 ms
    };
    Case const cases[] = {
        {1, controlChange(5, 11, 127, 10), 1.0f},  // CC 11 on any channel: to the toe
        {1, controlChange(0, 11, 0, 0), 0.0f},     // and to the heel
        {1, controlChange(0, 4, 127, 0), 0.5f},    // CC 4 is not the chosen pedal
        {2, controlChange(0, 4, 127, 0), 1.0f},
        {0, controlChange(0, 11, 127, 0), 0.5f},  // "Off": nothing moves it
        {1, MidiEvent{.status = 0xB0, .data1 = 11, .data2 = 127, .size = 2}, 0.5f},  // not a whole message
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "choice " << c.controller << ", cc " << int(c.event.data1));
        ModuleRig<Wah> runner(48000.0, 64);
        runner.set("controller", c.controller);
        std::vector<float> const values = readings(runner, {c.event}, 75);
        EXPECT_NEAR(values.back(), c.settled, 1e-4f);
        if (c.settled != 0.5f) {
            // Two 6 ms stages: the first block has barely moved.
            EXPECT_NEAR(values.front(), 0.5f, 0.1f);
        }
    }
    // Moving the Pedal knob afterwards takes the pedal back.
    ModuleRig<Wah> runner(48000.0, 64);
    (void)readings(runner, {controlChange(0, 11, 127, 0)}, 75);
    runner.set("position", 0.2f);
    EXPECT_NEAR(readings(runner, {}, 75).back(), 0.2f, 1e-4f);
}

TEST(Wah, AutoModePushesThePedalTowardsTheToeWithTheLevel) {
    struct Case {
        float pedal;
        double levelDb;
        float reading;
    };
    // Sensitivity 0.5: the sweep starts at −36 dB and is full at −6 dB.
    for (Case const c : {Case{0.0f, -40.0, 0.0f}, Case{0.0f, -3.0, 1.0f}, Case{0.0f, -21.0, 0.5f},
                         Case{1.0f, -60.0, 1.0f}, Case{0.4f, -21.0, 0.7f}}) {
        SCOPED_TRACE(testing::Message() << "pedal " << c.pedal << " at " << c.levelDb << " dB");
        ModuleRig<Wah> runner(48000.0, 64);
        runner.set("mode", 1.0f);
        runner.set("position", c.pedal);
        (void)runner.renderEach(Samples(24000, static_cast<float>(std::pow(10.0, c.levelDb / 20.0))));
        EXPECT_NEAR(pedalReading(runner), c.reading, 1e-3f);
    }
}

TEST(Wah, TheLimiterStopsPositiveAndNegativeHalfWavesApart) {
    // A loud tone at the peak: y / (1 + (y/s)^4)^(1/4) flattens towards +1.3 and −1.1. The
    // DC blocker then centres the lopsided wave, which keeps its 2.4 span (give or take
    // the slight tilt the 10 Hz blocker puts on its flat tops).
    ModuleRig<Wah> runner(48000.0, 64);
    Channels const out = runner.renderEach(sine(869.5, rate, 48000, 4.0));
    float const high = *std::max_element(out[0].begin() + 24000, out[0].end());
    float const low = *std::min_element(out[0].begin() + 24000, out[0].end());
    EXPECT_NEAR(high - low, 2.4f, 0.05f);
    EXPECT_GT(high, -low);
}

TEST(Wah, LevelScalesTheOutput) {
    ModuleRig<Wah> plain(48000.0, 64), loud;
    loud.set("level", 12.0f);
    EXPECT_NEAR(gainAt(loud, 600.0) / gainAt(plain, 600.0), std::pow(10.0, 12.0 / 20.0), 1e-3);
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/modules/drive/CleanBoostCircuit.h"
#include "kv/modules/drive/DistortionCircuit.h"
#include "kv/modules/drive/FuzzCircuit.h"
#include "kv/modules/drive/OverdriveCircuit.h"

namespace {

using kv::dsp::circuit::Precision;

// A decaying two-note chord (A2 and E3 with a few harmonics), as a guitar gives it, at
// `volts` peak and the circuit's oversampled rate.
std::vector<double> chord(double rate, double volts) {
    std::vector<double> x(static_cast<std::size_t>(0.25 * rate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        double const t = static_cast<double>(i) / rate;
        double sum = 0.0;
        for (double const f : {110.0, 164.8})
            for (int h = 1; h <= 4; ++h) sum += std::sin(2.0 * std::numbers::pi * f * h * t) / h;
        x[i] = volts * 0.4 * sum * std::exp(-4.0 * t);
    }
    return x;
}

// The level of the difference between the circuit with the pedals' fast solves and with
// the reference solves, relative to the output, in dB.
template <typename Circuit>
double differenceDb(typename Circuit::Knobs const& knobs, double rate, double volts) {
    Circuit fast, exact;
    fast.prepare(rate, kv::dsp::circuit::shipping);
    exact.prepare(rate, kv::dsp::circuit::reference);
    for (Circuit* c : {&fast, &exact}) {
        c->set(knobs);
        c->reset();
    }
    std::vector<double> const input = chord(rate, volts);
    double signal = 0.0, difference = 0.0;
    kv::test::AudioThreadScope const audio;
    for (double const x : input) {
        double const a = fast.process(x), b = exact.process(x);
        signal += b * b;
        difference += (a - b) * (a - b);
    }
    return 10.0 * std::log10(std::max(difference, 1e-300) / signal);
}

// The solves' shortcuts change nothing that could be heard: on a chord, soft and hard, at
// gentle and full settings, each circuit stays at least 80 dB closer to its reference
// render than its own level.
TEST(PedalCircuits, FollowTheReferenceSolvesOnAChord) {
    using namespace kv::modules::drive;
    for (double const volts : {0.2, 2.0})
        for (double const knob : {0.2, 1.0}) {
            SCOPED_TRACE(testing::Message() << volts << " V, knobs at " << knob);
            EXPECT_LT(differenceDb<OverdriveCircuit>({knob, 0.5}, 192000.0, volts), -80.0) << "overdrive";
            EXPECT_LT(differenceDb<DistortionCircuit>({knob, 0.5}, 384000.0, volts), -80.0) << "distortion";
            EXPECT_LT(differenceDb<FuzzCircuit>({knob, 0.5, 0.5}, 384000.0, volts), -80.0) << "fuzz";
            EXPECT_LT(differenceDb<CleanBoostCircuit>({knob, 0.5}, 192000.0, volts), -80.0) << "clean boost";
        }
}

}  // namespace

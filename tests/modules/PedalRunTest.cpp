#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/dsp/circuit/DiodeFeedback.h"
#include "kv/modules/drive/DistortionCircuit.h"
#include "kv/modules/drive/OverdriveCircuit.h"

namespace {

/// Two seconds at 192 kHz of a decaying chord over a little noise, reaching ±3 V: both
/// quiet stretches and hard clipping.
std::vector<double> playing() {
    std::vector<double> x(384000);
    unsigned state = 12345;
    for (std::size_t i = 0; i < x.size(); ++i) {
        double const t = static_cast<double>(i) / 192000.0;
        state = state * 1664525u + 1013904223u;
        double const noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
        x[i] = 3.0 * std::exp(-3.0 * t) * (0.6 * std::sin(691.0 * t) + 0.4 * std::sin(1035.0 * t)) + noise;
    }
    return x;
}

/// A circuit that takes runs of samples: `single` processes one sample, `run` a run in
/// place, `between` changes what a knob or switch would (called with the run's index).
struct RunCase {
    std::string name;
    std::function<double(double)> single;
    std::function<void(double*, std::size_t)> run;
    std::function<void(int, bool)> between;  ///< run index; true for the run-fed copy
};

// Fed in runs of every length up to 256, with the controls moving between runs, a circuit
// gives bit for bit what it gives sample by sample.
TEST(PedalRuns, MatchSampleBySample) {
    using kv::dsp::circuit::DiodeFeedback;
    using kv::modules::drive::DistortionCircuit;
    using kv::modules::drive::OverdriveCircuit;
    DiodeFeedback networks[2];
    OverdriveCircuit overdrives[2];
    DistortionCircuit distortions[2];
    for (DiodeFeedback& n : networks) {
        n.prepare(192000, 51e-12, kv::dsp::circuit::silicon, kv::dsp::circuit::shipping);
        n.setResistance(300e3);
    }
    for (OverdriveCircuit& o : overdrives) o.prepare(192000, kv::dsp::circuit::shipping);
    for (DistortionCircuit& d : distortions) d.prepare(384000, kv::dsp::circuit::shipping);

    RunCase const cases[] = {
        {"diode feedback", [&](double x) { return networks[0].process(x * 1e-5); },
         [&](double* v, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i) v[i] *= 1e-5;
             networks[1].process(v, n);
         },
         [&](int run, bool copy) { networks[copy ? 1 : 0].setResistance(run % 7 == 0 ? 51e3 : 300e3); }},
        {"overdrive", [&](double x) { return overdrives[0].process(x); },
         [&](double* v, std::size_t n) { overdrives[1].process(v, n); },
         [&](int run, bool copy) {
             OverdriveCircuit& o = overdrives[copy ? 1 : 0];
             o.set({0.1 * (run % 11), 1.0 - 0.05 * (run % 5)});
             if (run % 40 == 39) o.chooseVoice(!o.isClear());
         }},
        {"distortion", [&](double x) { return distortions[0].process(x); },
         [&](double* v, std::size_t n) { distortions[1].process(v, n); },
         [&](int run, bool copy) { distortions[copy ? 1 : 0].set({0.1 * (run % 11), 1.0 - 0.05 * (run % 5)}); }},
    };
    std::vector<double> const input = playing();
    for (RunCase const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> run(256);
        kv::test::AudioThreadScope audio("pedal circuit runs");
        std::size_t at = 0;
        for (int r = 0; at < input.size(); ++r) {
            std::size_t const n = std::min<std::size_t>(input.size() - at, 1 + (static_cast<std::size_t>(r) * 37) % 256);
            c.between(r, false);
            c.between(r, true);
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), n, run.begin());
            c.run(run.data(), n);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(run[i], c.single(input[at + i])) << at + i;
            at += n;
        }
    }
}

}  // namespace

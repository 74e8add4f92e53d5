#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/dsp/circuit/DiodeFeedback.h"
#include "kv/modules/drive/CleanBoostCircuit.h"
#include "kv/modules/drive/DistortionCircuit.h"
#include "kv/modules/drive/FuzzCircuit.h"
#include "kv/modules/drive/OverdriveCircuit.h"
#include "kv/modules/drive/TrebleBoostCircuit.h"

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
    std::function<void(int)> between;
};

/// Two copies of pedal circuit C at `rate`: one fed sample by sample, one run by run, both
/// settled, as the host does after each sub-block, and set alike by `adjust` before each run;
/// `setup`, where given, is applied to the run copy before it is prepared.
template <typename C>
RunCase pedal(std::string name, double rate, void (*adjust)(C&, int), void (*setup)(C&) = nullptr) {
    auto copies = std::make_shared<std::array<C, 2>>();
    if (setup != nullptr) setup((*copies)[1]);
    for (C& c : *copies) c.prepare(rate, kv::dsp::circuit::shipping);
    return {std::move(name), [copies](double x) { return (*copies)[0].process(x); },
            [copies](double* v, std::size_t n) { (*copies)[1].process(v, n); },
            [copies, adjust](int run) {
                for (C& c : *copies) {
                    c.settle();
                    adjust(c, run);
                }
            }};
}

/// Knob positions that move every run, some runs apart.
double sweep(int run, int period) {
    return static_cast<double>(run % period) / (period - 1);
}

// Fed in runs of every length up to 256, with the controls moving between runs, a circuit
// gives bit for bit what it gives sample by sample.
TEST(PedalRuns, MatchSampleBySample) {
    using namespace kv::modules::drive;
    auto network = std::make_shared<std::array<kv::dsp::circuit::DiodeFeedback, 2>>();
    for (auto& n : *network) n.prepare(192000, 51e-12, kv::dsp::circuit::silicon, kv::dsp::circuit::shipping);
    RunCase const cases[] = {
        {"diode feedback", [network](double x) { return (*network)[0].process(x * 1e-5); },
         [network](double* v, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i) v[i] *= 1e-5;
             (*network)[1].process(v, n);
         },
         [network](int run) {
             for (auto& n : *network) n.setResistance(run % 7 == 0 ? 51e3 : 300e3);
         }},
        pedal<OverdriveCircuit>("overdrive", 192000,
                                [](OverdriveCircuit& c, int run) {
                                    c.set({sweep(run, 11), sweep(run, 5)});
                                    if (run % 40 == 39) c.chooseVoice(!c.isClear());
                                }),
        pedal<OverdriveCircuit>(
            "overdrive without the wide registers", 192000,
            [](OverdriveCircuit& c, int run) {
                c.set({sweep(run, 11), sweep(run, 5)});
                if (run % 40 == 39) c.chooseVoice(!c.isClear());
            },
            [](OverdriveCircuit& c) { c.allowWideRun(false); }),
        pedal<DistortionCircuit>("distortion", 384000,
                                 [](DistortionCircuit& c, int run) {
                                     c.set({sweep(run, 11), sweep(run, 5)});
                                 }),
        pedal<DistortionCircuit>(
            "distortion without the wide registers", 384000,
            [](DistortionCircuit& c, int run) { c.set({sweep(run, 11), sweep(run, 5)}); },
            [](DistortionCircuit& c) { c.allowWideRun(false); }),
        pedal<CleanBoostCircuit>("clean boost", 192000,
                                 [](CleanBoostCircuit& c, int run) {
                                     c.set({sweep(run, 11), sweep(run, 5)});
                                 }),
        pedal<TrebleBoostCircuit>("treble boost", 192000,
                                  [](TrebleBoostCircuit& c, int run) {
                                      c.set({sweep(run, 11), sweep(run, 5)});
                                  }),
        pedal<FuzzCircuit>("fuzz", 384000,
                           [](FuzzCircuit& c, int run) {
                               c.set({sweep(run, 11), sweep(run, 13), sweep(run, 5)});
                           }),
    };
    std::vector<double> const input = playing();
    for (RunCase const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> run(256);
        kv::test::AudioThreadScope audio("pedal circuit runs");
        std::size_t at = 0;
        for (int r = 0; at < input.size(); ++r) {
            std::size_t const n =
                std::min<std::size_t>(input.size() - at, 1 + (static_cast<std::size_t>(r) * 37) % 256);
            c.between(r);
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), n, run.begin());
            c.run(run.data(), n);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(run[i], c.single(input[at + i])) << at + i;
            at += n;
        }
    }
}

}  // namespace

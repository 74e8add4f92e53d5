#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <utility>

#include "AudioThreadGuard.h"
#include "Measures.h"
#include "kv/dsp/ToneStack.h"

namespace {

using kv::dsp::ToneStackKnobs;
using kv::dsp::ToneStackParts;

// Two voicings from the range amps use: a 250 kΩ / 1 MΩ / 25 kΩ stack with a 56 kΩ slope
// resistor, and a brighter 220 kΩ / 1 MΩ / 22 kΩ one with 33 kΩ and 470 pF.
constexpr ToneStackParts classic{250e3, 1e6, 25e3, 56e3, 250e-12, 22e-9, 22e-9};
constexpr ToneStackParts bright{220e3, 1e6, 22e3, 33e3, 470e-12, 22e-9, 47e-9};

double potLaw(double x) {
    return (std::pow(100.0, x) - 1.0) / 99.0;
}

// The network solved node by node with complex admittances, independently of the
// transfer-function coefficients: the input drives the treble cap C1 into the top of the
// treble pot (node a) and the slope resistor R4 into node j; C2 runs from j to the
// bottom of the treble pot (node b, the top of the bass pot), C3 from j to the middle
// pot's wiper (node m); the bass pot and the upper part of the middle pot join b and m,
// the lower part of the middle pot takes m to ground; the output is the treble wiper.
double nodalMagnitude(ToneStackParts const& p, double treble, double middle, double bass, double hz) {
    constexpr double shortCircuit = 1e-3;  // stands in for a pot turned fully to one end
    double const rm = potLaw(middle) * p.middlePot;
    double const rb = std::max(1e-4, potLaw(bass)) * p.bassPot;  // the bass pot never reaches 0 Ω
    double const rx = p.middlePot - rm + rb;
    std::complex<double> const s{0.0, 2.0 * std::numbers::pi * hz};
    enum { a, j, b, m, out, nodes };
    std::array<std::array<std::complex<double>, nodes + 1>, nodes>
        system{};                                                      // admittances | injected current
    auto const link = [&](int from, int to, std::complex<double> y) {  // -1: ground, -2: the 1 V input
        for (auto [n, o] : {std::pair{from, to}, std::pair{to, from}}) {
            if (n < 0) continue;
            system[n][n] += y;
            if (o >= 0) system[n][o] -= y;
            if (o == -2) system[n][nodes] += y;
        }
    };
    link(-2, a, s * p.trebleCap);
    link(-2, j, 1.0 / p.slopeResistor);
    link(j, b, s * p.bassCap);
    link(j, m, s * p.middleCap);
    link(b, m, 1.0 / rx);
    link(m, -1, 1.0 / std::max(rm, shortCircuit));
    link(a, out, 1.0 / std::max((1.0 - treble) * p.treblePot, shortCircuit));
    link(out, b, 1.0 / std::max(treble * p.treblePot, shortCircuit));
    for (int c = 0; c < nodes; ++c) {  // Gauss-Jordan with partial pivoting
        int pivot = c;
        for (int r = c + 1; r < nodes; ++r)
            if (std::abs(system[r][c]) > std::abs(system[pivot][c])) pivot = r;
        std::swap(system[c], system[pivot]);
        for (int r = 0; r < nodes; ++r) {
            if (r == c) continue;
            auto const f = system[r][c] / system[c][c];
            for (int k = c; k <= nodes; ++k) system[r][k] -= f * system[c][k];
        }
    }
    return std::abs(system[out][nodes] / system[out][out]);
}

struct Setting {
    double treble, middle, bass;
};
constexpr std::array settings{
    Setting{0.5, 0.5, 0.5}, Setting{1, 1, 1}, Setting{0, 0, 0},        Setting{0.3, 0.8, 0.2},
    Setting{1, 0, 1},       Setting{0, 1, 0}, Setting{0.7, 0.25, 0.9},
};
constexpr std::array frequencies{20.0, 100.0, 400.0, 1000.0, 3000.0, 10000.0};

TEST(ToneStack, AnalogueMagnitudeMatchesTheNetworkSolvedNodeByNode) {
    // Rows with bass 0 fail by about 0.3 % below 300 Hz if the bass pot may reach 0 Ω;
    // the row (1, 1, 1) covers the middle pot fully in circuit (Rm = R3, Rx = R2).
    for (auto const* parts : {&classic, &bright})
        for (auto const& k : settings)
            for (double const hz : frequencies) {
                SCOPED_TRACE(testing::Message() << "knobs " << k.treble << "/" << k.middle << "/" << k.bass
                                                << " at " << hz << " Hz");
                double const expected = nodalMagnitude(*parts, k.treble, k.middle, k.bass, hz);
                double const got = kv::dsp::toneStackMagnitude(*parts, {k.treble, k.middle, k.bass}, hz);
                EXPECT_NEAR(got / expected, 1.0, 1e-6);
            }
}

// The bilinear transform without prewarping maps the digital frequency f to the analogue
// frequency (rate/π)·tan(π·f/rate); a wrong coefficient mapping misses this by far more.
TEST(ToneStack, DigitalFilterIsTheNetworkAtTheWarpedFrequency) {
    for (double const rate : {44100.0, 48000.0, 192000.0})
        for (auto const& k : settings)
            for (double const hz : frequencies) {
                SCOPED_TRACE(testing::Message() << rate << " Hz rate, " << hz << " Hz");
                ToneStackKnobs const knobs{k.treble, k.middle, k.bass};
                auto const filter = kv::dsp::designToneStack(classic, knobs, rate);
                double const warped = rate / std::numbers::pi * std::tan(std::numbers::pi * hz / rate);
                EXPECT_NEAR(kv::dsp::magnitudeAt(filter, hz, rate) /
                                kv::dsp::toneStackMagnitude(classic, knobs, warped),
                            1.0, 1e-7);
            }
}

TEST(ToneStack, BlocksDc) {
    for (auto const& k : settings) {
        ToneStackKnobs const knobs{k.treble, k.middle, k.bass};
        EXPECT_EQ(kv::dsp::toneStackMagnitude(bright, knobs, 0.0), 0.0);
        auto const c = kv::dsp::designToneStack(bright, knobs, 48000.0);
        EXPECT_NEAR(c.b0 + c.b1 + c.b2 + c.b3, 0.0, 1e-12 * std::abs(c.b0));
        EXPECT_LT(kv::dsp::magnitudeAt(c, 0.0, 48000.0), 1e-9);
    }
}

TEST(ToneStack, KnobsOutsideTheRangeActAsTheEnds) {
    struct Case {
        ToneStackKnobs outside, inside;
    };
    for (auto const& c :
         {Case{{-1, -0.5, -3}, {0, 0, 0}}, Case{{2, 1.5, 7}, {1, 1, 1}}, Case{{-0.1, 4, 0.5}, {0, 1, 0.5}}}) {
        auto const a = kv::dsp::designToneStack(classic, c.outside, 96000.0);
        auto const b = kv::dsp::designToneStack(classic, c.inside, 96000.0);
        EXPECT_EQ(a.b0, b.b0);
        EXPECT_EQ(a.b3, b.b3);
        EXPECT_EQ(a.a1, b.a1);
        EXPECT_EQ(a.a3, b.a3);
        EXPECT_EQ(kv::dsp::toneStackMagnitude(classic, c.outside, 700.0),
                  kv::dsp::toneStackMagnitude(classic, c.inside, 700.0));
    }
}

// The familiar voicing: the middle knob scoops the mids, treble and bass lift their ends.
TEST(ToneStack, KnobsMoveTheirOwnBands) {
    auto const at = [](ToneStackKnobs k, double hz) { return kv::dsp::toneStackMagnitude(classic, k, hz); };
    EXPECT_GT(at({0.5, 1, 0.5}, 500) / at({0.5, 0, 0.5}, 500), 2.0);
    EXPECT_GT(at({1, 0.5, 0.5}, 5000) / at({0, 0.5, 0.5}, 5000), 2.0);
    EXPECT_GT(at({0.5, 0.5, 1}, 60) / at({0.5, 0.5, 0}, 60), 2.0);
    EXPECT_LT(at({0.5, 0.5, 1}, 5000) / at({0.5, 0.5, 0}, 5000), 1.5);
}

TEST(ToneStackFilter, RunsAtTheMagnitudeOfItsDesign) {
    double const rate = 48000.0;
    for (auto const& k : settings)
        for (double const hz : {100.0, 1000.0, 5000.0}) {
            SCOPED_TRACE(testing::Message() << hz << " Hz");
            kv::dsp::ToneStackFilter filter;
            auto const c = kv::dsp::designToneStack(classic, {k.treble, k.middle, k.bass}, rate);
            filter.setCoefficients(c);
            auto const gain = kv::test::sineGain([&](double x) { return filter.process(x); }, hz, rate, 1.0);
            EXPECT_NEAR(std::abs(gain) / kv::dsp::magnitudeAt(c, hz, rate), 1.0, 0.005);
        }
}

TEST(ToneStackFilter, StaysFiniteForExtremeInputAndFlushesItsTail) {
    struct Case {
        char const* name;
        double (*input)(int);
    };
    static constexpr double hugeValue = std::numeric_limits<double>::max();
    Case const cases[] = {
        {"silence", [](int) { return 0.0; }},
        {"dc", [](int) { return 1.0; }},
        {"full-scale square", [](int i) { return (i / 24) % 2 ? 1.0 : -1.0; }},
        {"square of 1e6 volts", [](int i) { return (i / 7) % 2 ? 1e6 : -1e6; }},
        {"largest doubles", [](int i) { return i % 2 ? hugeValue : -hugeValue; }},
        {"nan", [](int) { return std::numeric_limits<double>::quiet_NaN(); }},
        {"infinity", [](int i) { return i % 3 ? std::numeric_limits<double>::infinity() : 0.0; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        kv::dsp::ToneStackFilter filter;
        kv::test::AudioThreadScope audio("designToneStack and ToneStackFilter::process");
        filter.setCoefficients(kv::dsp::designToneStack(bright, {1, 1, 1}, 48000.0));
        bool finite = true;
        for (int i = 0; i < 48000; ++i) finite = finite && std::isfinite(filter.process(c.input(i)));
        EXPECT_TRUE(finite);
        double last = 1.0;
        for (int i = 0; i < 48000 * 4; ++i) last = filter.process(0.0);
        EXPECT_EQ(last, 0.0) << "the tail should end in exact zeros";
    }
}

}  // namespace

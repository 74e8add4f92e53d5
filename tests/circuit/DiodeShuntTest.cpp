/*
 * Checks the diode shunt's output voltage against a slow bisection of the same circuit equation,
 * for equal and unequal diode counts on the two sides. It also covers symmetry, exact silence and
 * the lower limits on the parts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "Bisect.h"
#include "kv/dsp/circuit/DiodeShunt.h"

namespace {

using kv::dsp::circuit::DiodeShunt;
using kv::dsp::circuit::silicon;

DiodeShunt shunt(double ohms, double positive, double negative,
                 kv::dsp::circuit::Precision const& precision = kv::dsp::circuit::shipping) {
    DiodeShunt s;
    s.prepare(ohms, silicon, precision, positive, negative);
    return s;
}

// Source voltage = v + R·(current of `positive` diodes in series forward − `negative` backward).
double diodeVoltage(double ohms, double positive, double negative, double source) {
    double const is = silicon.saturationCurrent, nvt = silicon.emissionVoltage;
    // Rises steadily with v, as bisect requires; expm1 keeps the tiny currents near 0 V accurate.
    auto const f = [&](double v) {
        return v + ohms * (is * std::expm1(v / (nvt * positive)) - is * std::expm1(-v / (nvt * negative))) -
               source;
    };
    // The diodes only pull v towards zero, so the root lies within the source voltage; the bracket
    // reaches one volt past the largest, 1e6.
    return kv::test::bisect(f, -1e6 - 1, 1e6 + 1);
}

TEST(DiodeShunt, ClipsEachPolarityAtItsOwnDiodes) {
    for (auto const& [positive, negative] : {std::pair{1.0, 1.0}, std::pair{1.0, 2.0}, std::pair{3.0, 0.5}})
        for (double const ohms : {1e3, 10e3})
            for (double const source :
                 {0.0, 0.01, 0.3, 1.0, 9.0, -0.01, -0.3, -1.0, -9.0, 1e6, -1e6, 0.2, -0.05}) {
                SCOPED_TRACE(testing::Message() << positive << "/" << negative << " diodes, " << ohms
                                                << " Ω, " << source << " V");
                // A new shunt for each source, so no answer depends on the one before.
                auto s = shunt(ohms, positive, negative);
                EXPECT_NEAR(s.process(source), diodeVoltage(ohms, positive, negative, source), 1e-9);
            }
    // One diode up, two down: the negative half clips about twice as deep.
    auto s = shunt(1e3, 1, 2);
    EXPECT_NEAR(-s.process(-9.0) / s.process(9.0), 2.0, 0.05);
}

TEST(DiodeShunt, EqualSidesAnswerSymmetrically) {
    auto up = shunt(4.7e3, 2, 2), down = shunt(4.7e3, 2, 2);
    for (int i = 0; i < 200; ++i) {
        // The slow second sine varies the level, taking the pair from near silence up to hard
        // clipping.
        double const x = 5.0 * std::sin(i * 0.07) * std::sin(i * 0.011);
        EXPECT_NEAR(up.process(x), -down.process(-x), 1e-9);
    }
    auto fresh = shunt(1e3, 1, 1);
    EXPECT_EQ(fresh.process(0.0), 0.0);
}

TEST(DiodeShunt, ClampsItsParts) {
    // No resistance below a milliohm and no diode string below a thousandth.
    auto tiny = shunt(0.0, 0.0, -3.0);
    // Zero and negative values must end up at the same 0.001 given here, hence the exact
    // comparison.
    auto floor = shunt(0.001, 0.001, 0.001);
    for (double const x : {0.5, -0.5, 3.0}) EXPECT_EQ(tiny.process(x), floor.process(x)) << x;
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AudioThreadGuard.h"
#include "kv/dsp/TriodeLoadLine.h"
#include "kv/dsp/TriodeStepTable.h"

namespace {

using kv::dsp::TriodeStepTable;

// Grid-node and cathode impedances of the amp's stages at 192 kHz: a bypassed cathode
// behind a 68 kΩ stopper, a partly bypassed one, and an unbypassed 10 kΩ cathode behind
// 470 kΩ, whose grid conducts hardest.
struct ImpedanceCase {
    char const* name;
    double zg;
    double zk;
};
constexpr ImpedanceCase impedanceCases[] = {
    {"bypassed", 21736.0, 0.118},
    {"partly bypassed", 23550.0, 3.82},
    {"unbypassed", 129161.0, 1e4},
};

// Across the whole table and past both ends, the reading matches the exact solve: the
// grid-to-cathode voltage within 20 µV and the plate voltage within 25 mV, 80 dB below its
// swing of 200 V; the equation G(b) = s holds for the reading.
TEST(TriodeStepTable, ReadingsMatchTheExactSolution) {
    auto const& line = kv::dsp::standardPreampLine();
    for (auto const& c : impedanceCases) {
        SCOPED_TRACE(c.name);
        TriodeStepTable const table(line, c.zg, c.zk, -1.3);
        EXPECT_GT(table.rowCount(), 1000u);
        double const from = table.lowest() - 5.0, to = table.highest() + 5.0;
        double worstB = 0.0, worstPlate = 0.0;
        {
            kv::test::AudioThreadScope audio("TriodeStepTable::at");
            for (int i = 0; i <= 20000; ++i) {
                double const s = from + (to - from) * i / 20000.0 + 1e-4;
                auto const r = table.at(s);
                auto const exact = table.solved(s);
                worstB = std::max(worstB, std::abs(r.gridCathodeVoltage - exact.gridCathodeVoltage));
                worstPlate = std::max(worstPlate, std::abs(r.plateVoltage - exact.plateVoltage));
                double const g = r.gridCathodeVoltage +
                                 (line.supplyVoltage() - r.plateVoltage) * c.zk / line.plateLoad() +
                                 r.gridCurrent * (c.zg + c.zk);
                ASSERT_NEAR(g, s, 1e-3 * (1.0 + std::abs(s))) << s;
            }
        }
        EXPECT_LT(worstB, 2e-5);
        EXPECT_LT(worstPlate, 0.025);
    }
}

// The anchor lands on a node: a stage at rest reads back the exact solution there.
TEST(TriodeStepTable, TheAnchorReadsExactly) {
    auto const& line = kv::dsp::standardPreampLine();
    for (double const anchor : {-1.2345, -0.5, 3.0}) {
        TriodeStepTable const table(line, 21736.0, 0.118, anchor);
        auto const r = table.at(anchor);
        auto const exact = table.solved(anchor);
        EXPECT_NEAR(r.gridCathodeVoltage, exact.gridCathodeVoltage, 1e-12) << anchor;
        EXPECT_NEAR(r.plateVoltage, exact.plateVoltage, 1e-9) << anchor;
    }
}

TEST(TriodeStepTable, NotANumberReadsAsTheLowestInput) {
    TriodeStepTable const table(kv::dsp::standardPreampLine(), 21736.0, 0.118, -1.3);
    auto const r = table.at(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(r.gridCathodeVoltage, table.at(table.lowest()).gridCathodeVoltage);
    EXPECT_TRUE(std::isfinite(r.plateVoltage));
}

}  // namespace

namespace {

// Stages prepared alike share one table for as long as any of them holds it.
TEST(TriodeStepTable, SameArgumentsShareOneTable) {
    auto const& line = kv::dsp::standardPreampLine();
    auto const a = TriodeStepTable::shared(line, 21736.0, 0.118, -1.3);
    auto const b = TriodeStepTable::shared(line, 21736.0, 0.118, -1.3);
    auto const c = TriodeStepTable::shared(line, 21736.0, 0.118, -1.2);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
}

}  // namespace

#include "kv/dsp/circuit/DiodePairTable.h"

#include <cmath>
#include <utility>

#include "kv/dsp/circuit/Junction.h"

namespace kv::dsp::circuit {

DiodePairTable::DiodePairTable()
    : values(static_cast<std::size_t>(rowCount * knotCount)),
      slopes(static_cast<std::size_t>(rowCount * knotCount)) {
    for (int row = 0; row < rowCount; ++row) {
        double const k = std::exp(lowestLogK + row / rowsPerUnit);
        // In these units the pair is the junction solver's pair with Is = nVt = 1 behind k.
        FedJunction const pair{k, 1.0, 1.0, 1.0, 1.0};
        JunctionMemory memory;
        for (int knot = 0; knot < knotCount; ++knot) {
            int const octave = lowestOctave + knot / knotsPerOctave;
            double const s = std::ldexp(1.0 + (knot % knotsPerOctave) / double(knotsPerOctave), octave);
            double const u = solve(pair, s, reference, memory).voltage;
            auto const i = static_cast<std::size_t>(row * knotCount + knot);
            values[i] = u;
            slopes[i] = 1.0 / (1.0 + 2.0 * k * std::cosh(u));
        }
    }
}

DiodePairTable const& DiodePairTable::shared() {
    static DiodePairTable const table;
    return table;
}

DiodePairTable::Rows DiodePairTable::rowsFor(double k) noexcept {
    double const position = (std::log(k) - lowestLogK) * rowsPerUnit;
    if (!(position >= 0.0 && position < rowCount - 1)) return {};
    auto const first = static_cast<std::size_t>(position);
    return {true, first, position - static_cast<double>(first)};
}

void DiodePairTable::blend(Rows const& rows, double k, Row& row) const noexcept {
    row.k = k;
    row.linearSlope = 1.0 / (1.0 + 2.0 * k);
    std::size_t const a = rows.first * knotCount, b = a + knotCount;
    auto const knot = [&](std::size_t i) {
        return std::pair{values[a + i] + rows.weight * (values[b + i] - values[a + i]),
                         slopes[a + i] + rows.weight * (slopes[b + i] - slopes[a + i])};
    };
    auto [y0, slope0] = knot(0);
    for (std::size_t i = 0; i + 1 < knotCount; ++i) {
        auto const [y1, slope1] = knot(i + 1);
        // The cubic Hermite segment through both knots with t running 0 … 1 across it: the
        // slopes per unit of s times the segment's width.
        double const width =
            std::ldexp(1.0, lowestOctave + static_cast<int>(i) / knotsPerOctave) / knotsPerOctave;
        double const m0 = slope0 * width, m1 = slope1 * width;
        double const d = y1 - y0;
        row.segments[i] = {y0, m0, 3.0 * d - 2.0 * m0 - m1, m0 + m1 - 2.0 * d};
        y0 = y1;
        slope0 = slope1;
    }
}

void DiodePairTable::solveFine(double k, FineRow& row) {
    row.segments.resize(static_cast<std::size_t>(fineKnotCount - 1));
    row.k = k;
    row.linearSlope = 1.0 / (1.0 + 2.0 * k);
    FedJunction const pair{k, 1.0, 1.0, 1.0, 1.0};
    JunctionMemory memory;
    auto const knot = [&](int i) {
        int const octave = lowestOctave + i / fineKnotsPerOctave;
        double const s = std::ldexp(1.0 + (i % fineKnotsPerOctave) / double(fineKnotsPerOctave), octave);
        double const u = solve(pair, s, reference, memory).voltage;
        return std::pair{u, 1.0 / (1.0 + 2.0 * k * std::cosh(u))};
    };
    auto [y0, slope0] = knot(0);
    for (int i = 0; i + 1 < fineKnotCount; ++i) {
        auto const [y1, slope1] = knot(i + 1);
        double const width = std::ldexp(1.0, lowestOctave + i / fineKnotsPerOctave) / fineKnotsPerOctave;
        double const m0 = slope0 * width, m1 = slope1 * width;
        double const d = y1 - y0;
        row.segments[static_cast<std::size_t>(i)] = {y0, m0, 3.0 * d - 2.0 * m0 - m1, m0 + m1 - 2.0 * d};
        y0 = y1;
        slope0 = slope1;
    }
}

}  // namespace kv::dsp::circuit

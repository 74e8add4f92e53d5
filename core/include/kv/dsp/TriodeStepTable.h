#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kv/dsp/TriodeLoadLine.h"

namespace kv::dsp {

/// The solution of one triode stage's implicit step, tabulated. With the stage's grid-node
/// and cathode impedances zg and zk for one step length, the step's equation in the
/// grid-to-cathode voltage b is G(b) = s, where
///     G(b) = b + (supply − Vp(b)) · zk / Rload + Ig(b) · (zg + zk)
/// and s gathers the input and the capacitors' history. G rises with slope at least 1, so
/// b follows from s alone; so do the plate voltage, grid current, drop integral and the
/// slopes the stage reads off the load line at b. They are tabulated against s as cubic
/// Hermite segments from exact solves (the slopes, which only steer decisions, as straight
/// lines), on up to four spans of even spacing, each as fine as the steepest bend in it
/// needs: a plain step reads one row without iterating or dividing.
///
/// Built on the control thread (costly: thousands of solves; allocates); immutable after,
/// so any number of stages on any threads may read one table. Borrows the load line, which
/// must outlive it.
class TriodeStepTable {
public:
    /// What the step's solution holds.
    struct Reading {
        double gridCathodeVoltage = 0;
        double plateVoltage = 0;
        double gridCurrent = 0;
        double dropIntegral = 0;
        double plateSlope = 0;
        double gridSlope = 0;
    };

    /// gridImpedance, cathodeImpedance: zg and zk in ohms (zg at least 0, zk above 0).
    /// anchor: an s that must land exactly on a node, so that a stage at rest reads its
    /// rest point back without interpolation error.
    TriodeStepTable(TriodeLoadLine const& line, double gridImpedance, double cathodeImpedance, double anchor);

    /// The table for these arguments, shared with every other caller that asks for the
    /// same ones while any of them holds it: a tube amp prepares the same stages at the
    /// same rate again and again, and each table costs milliseconds and some 200 kB.
    /// Control thread; thread-safe.
    static std::shared_ptr<TriodeStepTable const> shared(TriodeLoadLine const& line, double gridImpedance,
                                                         double cathodeImpedance, double anchor);

    /// Any thread; allocation-free. Beyond the rows the solution continues along the
    /// load line's straight ends, where G is a straight line; NaN counts as the lowest s.
    [[nodiscard, gnu::always_inline]] Reading at(double s) const noexcept;

    /// The same by iterating on the load line to full precision (control thread, tests).
    [[nodiscard]] Reading solved(double s) const noexcept;

    std::size_t rowCount() const noexcept { return rows.size(); }
    double lowest() const noexcept { return low; }
    double highest() const noexcept { return high; }

    static constexpr std::size_t spanCount = 4;

    /// One row: b, Vp, Ig and the drop integral as c0 + c1·t + c2·t² + c3·t³ over the row
    /// position t (0 … 1), the four side by side for each power of t, and the plate and grid
    /// slopes as a + d·t.
    struct alignas(32) Row {
        std::array<std::array<double, 4>, 4> c;
        std::array<double, 4> slopes;  // plate a, grid a, plate d, grid d
    };
    /// One straight end beyond the rows, where the solution is exact and linear: with
    /// b = gridCathode + (s − input)·slope and excess = b − lineEnd (the load line's end,
    /// which b lies beyond), the plate voltage is plateVoltage, the grid current
    /// gridCurrent + gridSlope·excess, the drop integral dropIntegral + (supply − plateVoltage)·excess,
    /// the grid slope gridSlope and the plate slope 0.
    struct End {
        double input = 0;
        double gridCathode = 0;
        double slope = 1;
        double lineEnd = 0;
        double plateVoltage = 0;
        double gridCurrent = 0;
        double gridSlope = 0;
        double dropIntegral = 0;
    };
    /// Where at() finds a row, for readers that look up several tables at once: s in
    /// [low, high) reads row min(⌊u⌋, lastRow) at t = u − that row, with u the least of the
    /// spans' lines offset + s·scale, and at least 0; s below low (NaN as low) reads the
    /// lower end, s from high on the upper one.
    struct Layout {
        double low = 0;
        double high = 0;
        std::array<double, spanCount> offset{};
        std::array<double, spanCount> scale{};
        std::int64_t lastRow = 0;
        Row const* rows = nullptr;
        End below, above;
    };
    Layout layout() const noexcept;

private:

    Reading beyond(double s) const noexcept;
    Reading fromLine(double b) const noexcept;
    double slopeAt(TriodeLoadLine::Point const& p) const noexcept;

    TriodeLoadLine const* line;
    double zg;
    double zk;
    double plateFactor;  // zk / Rload
    double low = 0;
    double high = 0;
    double lowSlope = 1;   // db/ds below the rows
    double highSlope = 1;  // db/ds above them
    double lowB = 0;
    double highB = 0;
    // Span j's rows lie on the line spanOffset[j] + s·spanScale[j] (row position against
    // s). The spans grow wider as s rises, so the position is the least of the lines.
    std::array<double, spanCount> spanOffset{};
    std::array<double, spanCount> spanScale{};
    std::vector<Row> rows;
    std::int64_t lastRow = 0;
    End belowEnd, aboveEnd;  // the straight ends, for layout
};

inline TriodeStepTable::Reading TriodeStepTable::at(double s) const noexcept {
    if (!(s >= low && s < high)) return beyond(s);
    std::array<double, spanCount> lines;
    for (std::size_t j = 0; j < spanCount; ++j) lines[j] = spanOffset[j] + s * spanScale[j];
    double const u = std::max(0.0, std::min(std::min(lines[0], lines[1]), std::min(lines[2], lines[3])));
    std::int64_t const k = std::min(static_cast<std::int64_t>(u), lastRow);
    double const t = u - static_cast<double>(k);
    Row const& r = rows[static_cast<std::size_t>(k)];
    // The four cubics side by side, so that the compiler can take them two or four at once.
    std::array<double, 4> v = r.c[3];
    for (std::size_t q = 0; q < 4; ++q) v[q] = v[q] * t + r.c[2][q];
    for (std::size_t q = 0; q < 4; ++q) v[q] = v[q] * t + r.c[1][q];
    for (std::size_t q = 0; q < 4; ++q) v[q] = v[q] * t + r.c[0][q];
    return {.gridCathodeVoltage = v[0],
            .plateVoltage = v[1],
            .gridCurrent = v[2],
            .dropIntegral = v[3],
            .plateSlope = r.slopes[0] + t * r.slopes[2],
            .gridSlope = r.slopes[1] + t * r.slopes[3]};
}

}  // namespace kv::dsp

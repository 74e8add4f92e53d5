#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kv/dsp/TriodeModel.h"

namespace kv::dsp {

/// A triode on a plate load resistor and supply, tabulated once over the grid-to-cathode
/// voltage from −16 V to +2 V in steps of 1/64 V: the plate voltage and the grid current
/// as monotone cubic segments (so that the real-time solver never meets a wiggle that
/// would give it two answers), and the running integral of the voltage across the plate
/// load, which the stages use for antiderivative anti-aliasing.
///
/// Building costs some milliseconds of tube equations; after construction the line is
/// immutable, so any number of stages on any threads may read one line at once.
class TriodeLoadLine {
public:
    static constexpr int rowCount = 1153;  // 18 V at 64 rows per volt, plus the end row
    static constexpr double lowestVoltage = -16.0;
    static constexpr double highestVoltage = 2.0;
    static constexpr double rowsPerVolt = 64.0;

    /// What `at` reads off the line for one grid-to-cathode voltage.
    struct Point {
        double plateVoltage = 0;
        double plateSlope = 0;  // dVp/dVgk: never positive
        double gridCurrent = 0;
        double gridSlope = 0;     // dIg/dVgk: never negative
        double dropIntegral = 0;  // ∫ (supply − plate voltage) dVgk from −16 V
    };

    /// supplyVoltage and plateLoad: volts and ohms, each at least 1. Costly; control thread.
    TriodeLoadLine(TriodeModel const& model, double supplyVoltage, double plateLoad);

    /// Any thread; allocation-free. Beyond the range the plate voltage holds its end value
    /// (slope 0) and the grid current continues in a straight line along its end slope.
    /// Inline: the stages call it while building their step tables and past their ends.
    [[nodiscard]] Point at(double gridCathodeVoltage) const noexcept;

    TriodeModel const& model() const noexcept { return tube; }
    double supplyVoltage() const noexcept { return supply; }
    double plateLoad() const noexcept { return load; }
    /// Row k covers Vgk from −16 + k/64 to −16 + (k + 1)/64; with t the position in the
    /// row (0 … 1): plate voltage p0 + p1·t + p2·t² + p3·t³, grid current g0 + g1·t + g2·t²
    /// + g3·t³, stored as p0, p1, p2, p3, g0, g1, g2, g3. The last row holds only p0, g0
    /// and g1 (the end values and the grid current's end slope per row).
    std::vector<std::array<double, 8>> const& segments() const noexcept { return rows; }
    /// Entry k: the drop integral from −16 V to −16 + k/64 V.
    std::vector<double> const& dropIntegrals() const noexcept { return integrals; }

private:
    TriodeModel tube;
    double supply = 1;
    double load = 1;
    std::vector<std::array<double, 8>> rows;
    std::vector<double> integrals;
};

/// The one line that all preamp stages share: a 12AX7 on a 300 V supply and a 100 kΩ plate
/// load. Built on the first call (thread-safe) and never freed, so a reference stays valid
/// for the life of the process.
TriodeLoadLine const& standardPreampLine();

inline TriodeLoadLine::Point TriodeLoadLine::at(double v) const noexcept {
    constexpr int lastRow = rowCount - 1;
    constexpr double rowWidth = 1.0 / rowsPerVolt;
    if (std::isnan(v)) v = lowestVoltage;
    double const c = std::clamp(v, lowestVoltage, highestVoltage);
    double const position = (c - lowestVoltage) * rowsPerVolt;
    int const k = std::min(static_cast<int>(position), lastRow);
    double const t = position - k;
    double const excess = v - c;
    auto const& r = rows[static_cast<std::size_t>(k)];

    Point p;
    p.plateVoltage = r[0] + t * (r[1] + t * (r[2] + t * r[3]));
    double const plateSlope = rowsPerVolt * (r[1] + t * (2.0 * r[2] + t * 3.0 * r[3]));
    p.plateSlope = (excess != 0.0 || plateSlope > 0.0) ? 0.0 : plateSlope;
    p.gridSlope = std::max(0.0, rowsPerVolt * (r[5] + t * (2.0 * r[6] + t * 3.0 * r[7])));
    p.gridCurrent = r[4] + t * (r[5] + t * (r[6] + t * r[7])) + p.gridSlope * excess;
    p.dropIntegral =
        integrals[static_cast<std::size_t>(k)] +
        (t * rowWidth) * (supply - r[0] - r[1] * t / 2.0 - r[2] * t * t / 3.0 - r[3] * t * t * t / 4.0) +
        (supply - p.plateVoltage) * excess;
    return p;
}

}  // namespace kv::dsp

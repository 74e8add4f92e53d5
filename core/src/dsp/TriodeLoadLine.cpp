#include "kv/dsp/TriodeLoadLine.h"

#include <algorithm>
#include <cmath>

namespace kv::dsp {
namespace {

constexpr int lastRow = TriodeLoadLine::rowCount - 1;
constexpr double rowWidth = 1.0 / TriodeLoadLine::rowsPerVolt;

/// The plate voltage where the load line (supply − load·current) meets the tube's curve
/// for this grid voltage, by bisection: the curve is monotone, so it cannot miss.
double plateVoltageOnLine(TriodeModel const& tube, double supply, double load, double vgk) noexcept {
    double low = 0.0, high = supply;
    for (int halving = 0; halving < 80; ++halving) {
        double const mid = 0.5 * (low + high);
        if (!(low < mid && mid < high)) return mid;  // the interval cannot shrink any further
        if (supply - mid - load * tube.plateCurrent(mid, vgk) > 0.0)
            low = mid;
        else
            high = mid;
    }
    return 0.5 * (low + high);
}

/// Caps the slopes so that each cubic Hermite segment stays monotone (Fritsch-Carlson's
/// limit of three times the neighbouring secants). y must already be non-decreasing.
void limitSlopes(std::vector<double> const& y, std::vector<double>& s) noexcept {
    for (int k = 1; k < lastRow; ++k) {
        double const secant = std::min(y[k] - y[k - 1], y[k + 1] - y[k]) / rowWidth;
        s[k] = s[k] < 0.0 ? 0.0 : std::min(s[k], 3.0 * secant);
    }
    s[lastRow] =
        s[lastRow] < 0.0 ? 0.0 : std::min(s[lastRow], 3.0 * (y[lastRow] - y[lastRow - 1]) / rowWidth);
}

}  // namespace

TriodeLoadLine::TriodeLoadLine(TriodeModel const& model, double supplyVoltage, double plateLoad)
    : tube(model), supply(std::max(1.0, supplyVoltage)), load(std::max(1.0, plateLoad)) {
    std::vector<double> drop(rowCount), dropSlope(rowCount), grid(rowCount), gridSlope(rowCount);
    for (int k = 0; k < rowCount; ++k) {
        double const vgk = k * rowWidth + lowestVoltage;
        double const vp = plateVoltageOnLine(tube, supply, load, vgk);
        drop[k] = supply - vp;

        // Transconductance and plate conductance, differentiated analytically from the
        // plate-current law; the drop's slope follows from the load line.
        double const j = std::sqrt(vp * vp + tube.kvb);
        double const z = tube.kp * (1.0 / tube.mu + vgk / j);
        double const e1 = vp * detail::softplus(z) / tube.kp;
        double gm = 0.0, gp = 0.0;
        if (vp > 0.0 && e1 > 0.0) {
            double const sigma = 1.0 / (1.0 + std::exp(-z));
            double const d = tube.ex * (std::pow(e1, tube.ex) / tube.kg1) / e1;
            gm = d * vp * sigma / j;
            gp = d * (detail::softplus(z) / tube.kp - sigma * vgk * vp * vp / (j * j * j));
        }
        dropSlope[k] = gm * load / (gp * load + 1.0);

        double const zg = tube.gridKnee * vgk;
        double const q = detail::softplus(zg) / tube.gridKnee;
        grid[k] = tube.gridCurrent(vgk);
        gridSlope[k] = q > 0.0 ? tube.gridScale * std::pow(q, tube.gridExponent) * tube.gridExponent / q *
                                     (1.0 / (1.0 + std::exp(-zg)))
                               : 0.0;
    }
    dropSlope[0] = 0.0;
    gridSlope[0] = 0.0;
    for (int k = 1; k < rowCount; ++k) {
        drop[k] = std::max(drop[k - 1], drop[k]);
        grid[k] = std::max(grid[k - 1], grid[k]);
    }
    limitSlopes(drop, dropSlope);
    limitSlopes(grid, gridSlope);

    rows.assign(rowCount, {});
    integrals.assign(rowCount, 0.0);
    for (int k = 0; k < lastRow; ++k) {
        // Hermite segments in the row position t, so slopes per volt scale by the row width.
        double const m0 = -dropSlope[k] * rowWidth, m1 = -dropSlope[k + 1] * rowWidth;
        double const vp0 = supply - drop[k], delta = (supply - drop[k + 1]) - vp0;
        double const q0 = gridSlope[k] * rowWidth, q1 = gridSlope[k + 1] * rowWidth;
        double const delta2 = grid[k + 1] - grid[k];
        rows[k] = {vp0,     m0, 3.0 * delta - 2.0 * m0 - m1,  m0 + m1 - 2.0 * delta,
                   grid[k], q0, 3.0 * delta2 - 2.0 * q0 - q1, q0 + q1 - 2.0 * delta2};
        // The exact integral of the Hermite segment of the drop.
        integrals[k + 1] = integrals[k] + rowWidth * ((drop[k] + drop[k + 1]) / 2.0 +
                                                      rowWidth * (dropSlope[k] - dropSlope[k + 1]) / 12.0);
    }
    rows[lastRow] = {supply - drop[lastRow], 0, 0, 0, grid[lastRow], gridSlope[lastRow] * rowWidth, 0, 0};
}

TriodeLoadLine const& standardPreampLine() {
    // A function-local static is initialised once even when threads race to the first
    // call; the line lives on the heap and is never freed, so no static destruction order
    // can pull it from under a stage that is still running at exit.
    static TriodeLoadLine const* const line = new TriodeLoadLine(twelveAX7, 300.0, 100e3);
    return *line;
}

}  // namespace kv::dsp

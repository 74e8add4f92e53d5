#include "kv/dsp/TriodeStepTable.h"

#include <limits>
#include <mutex>

namespace kv::dsp {
namespace {

/// The rows' spacing in grid-to-cathode volts where G rises with slope 1; a span whose G
/// rises m times faster is m times wider in s, so its rows stay this fine in b.
constexpr double rowVolts = 1.0 / 64.0;
/// The least slope of G from the grid current alone at the start of spans 1, 2 and 3.
constexpr std::array<double, 3> spanSlopes = {2.0, 8.0, 32.0};

}  // namespace

TriodeStepTable::TriodeStepTable(TriodeLoadLine const& loadLine, double gridImpedance,
                                 double cathodeImpedance, double anchor)
    : line(&loadLine),
      zg(std::max(0.0, gridImpedance)),
      zk(cathodeImpedance),
      plateFactor(cathodeImpedance / loadLine.plateLoad()) {
    auto const g = [&](double b) {
        auto const p = line->at(b);
        return b + (line->supplyVoltage() - p.plateVoltage) * plateFactor + p.gridCurrent * (zg + zk);
    };

    // Where the grid current alone makes G rise 2, 8 and 32 times faster than b: the grid
    // slope only grows with b, so a scan of the load line's rows finds the first of each.
    std::array<double, spanCount + 1> bounds{};
    bounds[0] = g(TriodeLoadLine::lowestVoltage);
    double b = TriodeLoadLine::lowestVoltage;
    for (std::size_t j = 0; j < spanSlopes.size(); ++j) {
        while (b < TriodeLoadLine::highestVoltage && 1.0 + line->at(b).gridSlope * (zg + zk) < spanSlopes[j])
            b += rowVolts;
        bounds[j + 1] = g(std::min(b, TriodeLoadLine::highestVoltage));
    }
    double const top = g(TriodeLoadLine::highestVoltage);

    // Span 0 runs on a grid through the anchor, and reaches past it.
    double const h0 = rowVolts;
    if (std::isfinite(anchor) && anchor > bounds[0] - 1e6 && anchor < top + 1e6) {
        bounds[0] = anchor - std::ceil((anchor - std::min(anchor, bounds[0])) / h0) * h0;
        bounds[1] = std::max(bounds[1], anchor + h0);
    }
    std::array<double, spanCount> spacing{}, spanStart{};
    std::array<std::size_t, spanCount> spanRows{};
    std::size_t rowTotal = 0;
    double start = bounds[0];
    for (std::size_t j = 0; j < spanCount; ++j) {
        spacing[j] = j == 0 ? h0 : rowVolts * spanSlopes[j - 1];
        double const end = j + 1 < spanCount ? bounds[j + 1] : top;
        spanRows[j] = end > start ? static_cast<std::size_t>(std::ceil((end - start) / spacing[j])) : 0;
        spanStart[j] = start;
        spanScale[j] = 1.0 / spacing[j];
        spanOffset[j] = static_cast<double>(rowTotal) - start * spanScale[j];
        start += static_cast<double>(spanRows[j]) * spacing[j];
        rowTotal += spanRows[j];
    }
    low = spanStart[0];
    high = start;

    // Nodes: exact solves in order (each starts from the last), with the slopes of every
    // quantity against s from the load line's slopes at the solution.
    struct Node {
        Reading r;
        double db = 1;  // db/ds
    };
    std::vector<Node> nodes;
    nodes.reserve(rowTotal + 1);
    for (std::size_t j = 0; j < spanCount; ++j) {
        std::size_t const n = spanRows[j];
        for (std::size_t m = (j == 0 ? 0 : 1); m <= n; ++m) {
            // Span j's first node is span j − 1's last.
            Reading const r = solved(spanStart[j] + static_cast<double>(m) * spacing[j]);
            nodes.push_back({r, 1.0 / (1.0 - r.plateSlope * plateFactor + r.gridSlope * (zg + zk))});
        }
        if (j == 0 && n == 0) {
            Reading const r = solved(spanStart[0]);
            nodes.push_back({r, 1.0 / (1.0 - r.plateSlope * plateFactor + r.gridSlope * (zg + zk))});
        }
    }
    lowB = nodes.front().r.gridCathodeVoltage;
    lowSlope = nodes.front().db;
    highB = nodes.back().r.gridCathodeVoltage;
    highSlope = nodes.back().db;

    rows.reserve(nodes.size() - 1);
    double const supply = line->supplyVoltage();
    std::size_t k = 0;
    for (std::size_t j = 0; j < spanCount; ++j) {
        std::size_t const n = spanRows[j];
        double const h = spacing[j];
        for (std::size_t m = 0; m < n; ++m, ++k) {
            Node const& a = nodes[k];
            Node const& e = nodes[k + 1];
            auto const hermite = [h](double y0, double d0, double y1, double d1) {
                double const m0 = d0 * h, m1 = d1 * h;
                return std::array<double, 4>{y0, m0, 3.0 * (y1 - y0) - 2.0 * m0 - m1,
                                             2.0 * (y0 - y1) + m0 + m1};
            };
            std::array<std::array<double, 4>, 4> const q = {
                hermite(a.r.gridCathodeVoltage, a.db, e.r.gridCathodeVoltage, e.db),
                hermite(a.r.plateVoltage, a.r.plateSlope * a.db, e.r.plateVoltage, e.r.plateSlope * e.db),
                hermite(a.r.gridCurrent, a.r.gridSlope * a.db, e.r.gridCurrent, e.r.gridSlope * e.db),
                hermite(a.r.dropIntegral, (supply - a.r.plateVoltage) * a.db, e.r.dropIntegral,
                        (supply - e.r.plateVoltage) * e.db)};
            Row row;
            for (std::size_t power = 0; power < 4; ++power)
                for (std::size_t quantity = 0; quantity < 4; ++quantity)
                    row.c[power][quantity] = q[quantity][power];
            row.slopes = {a.r.plateSlope, a.r.gridSlope, e.r.plateSlope - a.r.plateSlope,
                          e.r.gridSlope - a.r.gridSlope};
            rows.push_back(row);
        }
    }
    if (rows.empty()) high = low;  // everything reads off the line
    lastRow = std::max<std::int64_t>(0, static_cast<std::int64_t>(rows.size()) - 1);
    auto const end = [this](double input, double b, double slope, double lineEnd) {
        TriodeLoadLine::Point const p = line->at(lineEnd);
        return End{input, b, slope, lineEnd, p.plateVoltage, p.gridCurrent, p.gridSlope, p.dropIntegral};
    };
    belowEnd = end(low, lowB, lowSlope, TriodeLoadLine::lowestVoltage);
    aboveEnd = end(high, highB, highSlope, TriodeLoadLine::highestVoltage);
}

std::shared_ptr<TriodeStepTable const> TriodeStepTable::shared(TriodeLoadLine const& loadLine,
                                                               double gridImpedance, double cathodeImpedance,
                                                               double anchor) {
    struct Entry {
        TriodeLoadLine const* line;
        std::array<double, 3> key;
        std::weak_ptr<TriodeStepTable const> table;
    };
    // Never destroyed, so that no exit-time destructor runs while another thread prepares.
    static std::mutex* const guard = new std::mutex;
    static std::vector<Entry>* const entries = new std::vector<Entry>;
    std::array<double, 3> const key = {gridImpedance, cathodeImpedance, anchor};
    std::lock_guard const lock(*guard);
    std::erase_if(*entries, [](Entry const& e) { return e.table.expired(); });
    for (Entry const& e : *entries)
        if (e.line == &loadLine && e.key == key)
            if (auto table = e.table.lock()) return table;
    auto table = std::make_shared<TriodeStepTable const>(loadLine, gridImpedance, cathodeImpedance, anchor);
    entries->push_back({&loadLine, key, table});
    return table;
}

TriodeStepTable::Reading TriodeStepTable::fromLine(double b) const noexcept {
    auto const p = line->at(b);
    return {.gridCathodeVoltage = b,
            .plateVoltage = p.plateVoltage,
            .gridCurrent = p.gridCurrent,
            .dropIntegral = p.dropIntegral,
            .plateSlope = p.plateSlope,
            .gridSlope = p.gridSlope};
}

TriodeStepTable::Layout TriodeStepTable::layout() const noexcept {
    return {low, high, spanOffset, spanScale, lastRow, rows.data(), belowEnd, aboveEnd};
}

TriodeStepTable::Reading TriodeStepTable::beyond(double s) const noexcept {
    // Past the load line's ends G is a straight line, so the solution is exact.
    double const b =
        !(s >= low) ? lowB + (std::isnan(s) ? 0.0 : s - low) * lowSlope : highB + (s - high) * highSlope;
    return fromLine(b);
}

TriodeStepTable::Reading TriodeStepTable::solved(double s) const noexcept {
    if (std::isnan(s)) s = 0.0;
    double const supply = line->supplyVoltage();
    double b = std::clamp(s, TriodeLoadLine::lowestVoltage, 0.0);
    double lo = -std::numeric_limits<double>::infinity(), hi = -lo;
    for (int round = 0; round < 200; ++round) {
        auto const p = line->at(b);
        double const f = b + (supply - p.plateVoltage) * plateFactor + p.gridCurrent * (zg + zk) - s;
        if (f == 0.0) break;
        if (f > 0.0)
            hi = b;
        else
            lo = b;
        double const slope = 1.0 - p.plateSlope * plateFactor + p.gridSlope * (zg + zk);
        double next = b - f / slope;
        if (!(lo < next && next < hi)) next = std::isfinite(lo) && std::isfinite(hi) ? 0.5 * (lo + hi) : next;
        if (next == b) break;
        b = next;
    }
    return fromLine(b);
}

}  // namespace kv::dsp

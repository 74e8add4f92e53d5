#include "kv/dsp/circuit/DiodePairTable.h"

#include <cmath>
#include <mutex>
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

namespace {

double fineKnotS(int i) noexcept {
    int const octave = DiodePairTable::lowestOctave + i / DiodePairTable::fineKnotsPerOctave;
    return std::ldexp(1.0 + (i % DiodePairTable::fineKnotsPerOctave) / double(DiodePairTable::fineKnotsPerOctave),
                      octave);
}

/// The fine row's segments from its knots' answers and slopes (knot(i) gives both).
template <typename Knot>
void formFineSegments(Knot&& knot, DiodePairTable::FineRow& row) noexcept {
    auto [y0, slope0] = knot(0);
    // The segments' width, doubled at each octave's end (a blend runs on the audio thread).
    double width = std::ldexp(1.0, DiodePairTable::lowestOctave) / DiodePairTable::fineKnotsPerOctave;
    for (int i = 0; i + 1 < DiodePairTable::fineKnotCount; ++i) {
        if (i > 0 && i % DiodePairTable::fineKnotsPerOctave == 0) width *= 2.0;
        auto const [y1, slope1] = knot(i + 1);
        double const m0 = slope0 * width, m1 = slope1 * width;
        double const d = y1 - y0;
        // For t counting 2^−7 across the segment.
        row.segments[static_cast<std::size_t>(i)] = {y0, m0 * 0x1p7, (3.0 * d - 2.0 * m0 - m1) * 0x1p14,
                                                     (m0 + m1 - 2.0 * d) * 0x1p21};
        y0 = y1;
        slope0 = slope1;
    }
}

/// Each knot's exact answer and slope for k, the solve warm-started from the knot before.
void solveKnots(double k, double* values, double* slopes) {
    FedJunction const pair{k, 1.0, 1.0, 1.0, 1.0};
    JunctionMemory memory;
    for (int i = 0; i < DiodePairTable::fineKnotCount; ++i) {
        double const u = solve(pair, fineKnotS(i), reference, memory).voltage;
        values[i] = u;
        slopes[i] = 1.0 / (1.0 + 2.0 * k * std::cosh(u));
    }
}

}  // namespace

void DiodePairTable::solveFine(double k, FineRow& row) {
    std::vector<double> values(static_cast<std::size_t>(fineKnotCount)), slopes(values.size());
    solveKnots(k, values.data(), slopes.data());
    row.segments.resize(static_cast<std::size_t>(fineKnotCount - 1));
    row.k = k;
    row.linearSlope = 1.0 / (1.0 + 2.0 * k);
    formFineSegments([&](int i) { return std::pair{values[std::size_t(i)], slopes[std::size_t(i)]}; }, row);
}

std::shared_ptr<DiodePairTable::FineRows const> DiodePairTable::sharedFineRows(double lowK, double highK) {
    // One row beyond the span below and two above, so that every k in it has the four
    // rows its cubic takes. Rows sit at fixed places in ln k, so a span is its first and
    // last row's numbers.
    double const first = std::floor(std::log(lowK) * fineRowsPerUnit) - 1.0;
    double const last = std::floor(std::log(highK) * fineRowsPerUnit) + 2.0;
    struct Entry {
        double first, last;
        std::weak_ptr<FineRows const> rows;
    };
    // Never destroyed, so that no exit-time destructor runs while another thread prepares.
    static std::mutex* const guard = new std::mutex;
    static std::vector<Entry>* const entries = new std::vector<Entry>;
    // The last rows asked for stay on after their networks let go: a rig that is rebuilt
    // (a new block size, a preset switched back) prepares new pedals after the old are gone.
    static std::shared_ptr<FineRows const>* const kept = new std::shared_ptr<FineRows const>;
    std::lock_guard const lock(*guard);
    std::erase_if(*entries, [](Entry const& e) { return e.rows.expired(); });
    for (Entry const& e : *entries)
        if (e.first == first && e.last == last)
            if (auto rows = e.rows.lock()) return *kept = rows;
    auto rows = std::make_shared<FineRows>();
    rows->firstLogK = first / fineRowsPerUnit;
    rows->count = static_cast<int>(last - first) + 1;
    auto const size = static_cast<std::size_t>(rows->count) * fineKnotCount;
    rows->values.assign(size, 0.0);
    rows->slopes.assign(size, 0.0);
    for (int r = 0; r < rows->count; ++r) {
        auto const at = static_cast<std::size_t>(r) * fineKnotCount;
        solveKnots(std::exp((first + r) / fineRowsPerUnit), &rows->values[at], &rows->slopes[at]);
    }
    entries->push_back({first, last, rows});
    return *kept = rows;
}

void DiodePairTable::sizeFine(FineRow& row) {
    row.segments.resize(static_cast<std::size_t>(fineKnotCount - 1));
    row.k = 0.0;
}

bool DiodePairTable::blendFine(FineRows const& rows, double k, FineRow& row) noexcept {
    double const position = (std::log(k) - rows.firstLogK) * fineRowsPerUnit;
    if (!(position >= 1.0 && position < rows.count - 2.0) ||
        row.segments.size() != static_cast<std::size_t>(fineKnotCount - 1))
        return false;
    auto const j = static_cast<int>(position);
    double const f = position - j;
    // Lagrange's cubic through rows j − 1 … j + 2.
    double const w[4] = {-f * (f - 1.0) * (f - 2.0) / 6.0, (f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0,
                         -(f + 1.0) * f * (f - 2.0) / 2.0, (f + 1.0) * f * (f - 1.0) / 6.0};
    std::size_t const at[4] = {static_cast<std::size_t>(j - 1) * fineKnotCount,
                               static_cast<std::size_t>(j) * fineKnotCount,
                               static_cast<std::size_t>(j + 1) * fineKnotCount,
                               static_cast<std::size_t>(j + 2) * fineKnotCount};
    row.k = k;
    row.linearSlope = 1.0 / (1.0 + 2.0 * k);
    formFineSegments(
        [&](int i) {
            auto const n = static_cast<std::size_t>(i);
            double value = 0.0, slope = 0.0;
            for (int q = 0; q < 4; ++q) {
                value += w[q] * rows.values[at[q] + n];
                slope += w[q] * rows.slopes[at[q] + n];
            }
            return std::pair{value, slope};
        },
        row);
    return true;
}

}  // namespace kv::dsp::circuit

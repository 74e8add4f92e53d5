#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::dsp::circuit {

/// The answer u of u + 2k·sinh(u) = s: a symmetric diode pair fed through a resistance R
/// from a source, in units of the emission voltage (s = source / nVt, k = R·Is / nVt).
/// Tabulated once per process over ln k in steps of 1/8 (k from e^−17 to e^−2) and over s
/// from 2^−6 to 2^16 with 16 knots an octave, each knot holding the exact answer and its
/// slope. A user blends the two rows nearest its k into one `Row` whenever k changes; a
/// look-up is then one cubic Hermite segment: within about 1e-4 of the answer, the start
/// of one Newton step that lands within the pedals' solver tolerance. The rows are
/// immutable once built; any thread may read.
class DiodePairTable {
public:
    static constexpr double lowestLogK = -17.0;
    static constexpr double highestLogK = -2.0;
    static constexpr double rowsPerUnit = 8.0;
    static constexpr int rowCount = 121;  // (highest − lowest)·rowsPerUnit + 1
    static constexpr int lowestOctave = -6;
    static constexpr int octaves = 22;  // 2^−6 … 2^16
    static constexpr int knotsPerOctave = 16;
    static constexpr int knotCount = octaves * knotsPerOctave + 1;

    /// The table, built on the first call (a control-thread step: it allocates and takes
    /// about a millisecond); later calls return the same table.
    static DiodePairTable const& shared();

    /// Where k sits between two rows: the first row and the second one's weight. Valid
    /// only when inRange.
    struct Rows {
        bool inRange = false;
        std::size_t first = 0;
        double weight = 0;
    };
    /// k > 0. Pure; no allocation.
    [[nodiscard]] static Rows rowsFor(double k) noexcept;

    /// One k's segments: the two rows around it blended, made when k changes so that each
    /// sample reads one segment's cubic, already in the form it is summed in. Plain data,
    /// kept by its user.
    struct Segment {
        double c0 = 0, c1 = 0, c2 = 0, c3 = 0;  ///< u = (c0 + t·c1) + t²·(c2 + t·c3), t in 0 … 1
    };
    struct Row {
        double k = 0;
        double linearSlope = 1;  ///< 1 / (1 + 2k): the answer's slope for the smallest s
        std::array<Segment, knotCount - 1> segments{};
    };
    /// Fills `row` for k and its rows (inRange). Allocation-free; a few thousand operations.
    void blend(Rows const& rows, double k, Row& row) const noexcept;

    /// The answer and its slope du/ds.
    struct Guess {
        double u = 0;
        double slope = 0;
    };
    /// The tabulated guess for 0 ≤ s < 2^16 from a blended row; s below 2^−6 gives the
    /// linear answer s / (1 + 2k). The slope is the segment's own, within a small fraction
    /// of du/ds. Allocation-free; any thread.
    [[nodiscard]] static Guess guess(Row const& row, double s) noexcept {
        constexpr double smallest = 0x1p-6;
        if (s < smallest) return {s * row.linearSlope, row.linearSlope};
        // The knot comes straight from the bits: the exponent picks the octave, the top
        // four mantissa bits the knot in it and the rest the place between two knots.
        auto const bits = std::bit_cast<std::uint64_t>(s);
        auto const exponent = static_cast<int>(bits >> 52) - 1023;
        auto const i = static_cast<std::size_t>((exponent - lowestOctave) * knotsPerOctave +
                                                static_cast<int>((bits >> 48) & 15u));
        double const t = static_cast<double>(bits & 0xFFFFFFFFFFFFull) * 0x1p-48;
        auto const octave = bits & 0x7FF0000000000000ull;
        // 1 / the segment's width, exactly: the octave's power of two mirrored in the exponent.
        double const perWidth = std::bit_cast<double>((2046ull << 52) - octave) * knotsPerOctave;
        Segment const& c = row.segments[i];
        // Estrin's scheme: two halves side by side, as the next sample waits for the sum.
        return {(c.c0 + t * c.c1) + (t * t) * (c.c2 + t * c.c3),
                (c.c1 + t * (2.0 * c.c2 + 3.0 * t * c.c3)) * perWidth};
    }

    /// A row solved for one k alone, with 128 knots an octave: its cubic is within about
    /// 3e-8 of the answer for k from e^−17 up (far closer for larger k), close enough to
    /// stand for the answer without a Newton step.
    static constexpr int fineKnotsPerOctave = 128;
    static constexpr int fineKnotCount = octaves * fineKnotsPerOctave + 1;
    struct FineRow {
        double k = 0;
        double linearSlope = 1;
        std::vector<Segment> segments;  ///< fineKnotCount − 1 once solved; t in 0 … 2^−7
    };
    /// Solves `row` for k > 0. Allocates and takes a fraction of a millisecond: control thread.
    static void solveFine(double k, FineRow& row);

    /// Fine rows over a span of k, 32 to each unit of ln k, of which any four around a k
    /// blend (a cubic in ln k) into its fine row within about 1e-9 of the one solved for it.
    static constexpr double fineRowsPerUnit = 32.0;
    struct FineRows {
        double firstLogK = 0;  ///< the first row's ln k
        int count = 0;
        std::vector<double> values;  ///< row after row, fineKnotCount each
        std::vector<double> slopes;  ///< du/ds at the knots
    };
    /// The rows that serve lowK … highK (0 < lowK ≤ highK), shared with every caller that
    /// asks for the same rows while any of them holds them, or while they are the last
    /// rows asked for: each overdrive would otherwise solve its own megabyte in
    /// milliseconds on every prepare. Allocates, and solves the rows the first time:
    /// control thread; thread-safe.
    static std::shared_ptr<FineRows const> sharedFineRows(double lowK, double highK);
    /// Sizes `row` for blendFine (allocates: control thread).
    static void sizeFine(FineRow& row);
    /// Fills `row` (sized by sizeFine) for k when the rows serve it: true; else false,
    /// `row` untouched. Allocation-free; some tens of microseconds.
    static bool blendFine(FineRows const& rows, double k, FineRow& row) noexcept;
    /// Where 2^−6 ≤ |s| < 2^16 falls in a solved fine row (the sign is ignored): its
    /// segment, and the place in it. `start` is the row's fineStart.
    struct FinePlace {
        Segment const* segment;
        double t;
    };
    [[nodiscard]] static FinePlace finePlace(std::uintptr_t start, double s) noexcept {
        // The knot comes straight from the bits: the exponent and the top seven mantissa
        // bits together count the knots from the lowest octave's first, and the other 45
        // bits are the place between two knots. That place is read as the mantissa of a
        // number in 1 … 2 less 1, which keeps it in the vector registers; the segment's
        // terms are scaled for t counting 2^−7 across it (by powers of two, so that the sum
        // is rounded as it would be in 0 … 1). The byte offset is taken from the bits in
        // one shift and one mask, which also drops the sign.
        auto const bits = std::bit_cast<std::uint64_t>(s);
        constexpr std::uint64_t knotBits = (std::uint64_t{1} << 18) - 1;
        static_assert(sizeof(Segment) == 32);
        auto const offset = (bits >> 40) & (knotBits << 5);
        return {std::bit_cast<Segment const*>(start + offset), placeBetweenKnots(s)};
    }
    /// The address finePlace counts its byte offsets from: the row's first segment's less
    /// the offset its bits give the lowest knot.
    [[nodiscard]] static std::uintptr_t fineStart(FineRow const& row) noexcept {
        constexpr std::uint64_t firstKnot = std::uint64_t{1023 + lowestOctave} << 7;
        return std::bit_cast<std::uintptr_t>(row.segments.data()) - firstKnot * sizeof(Segment);
    }
    /// The answer for 0 ≤ s < 2^16 from a solved fine row; s below 2^−6 gives the linear
    /// answer s / (1 + 2k). Allocation-free; any thread.
    [[nodiscard]] static double fineAnswer(FineRow const& row, double s) noexcept {
        constexpr double smallest = 0x1p-6;
        if (s < smallest) return s * row.linearSlope;
        FinePlace const p = finePlace(fineStart(row), s);
        Segment const& c = *p.segment;
        double const t = p.t;
        return (c.c0 + t * c.c1) + (t * t) * (c.c2 + t * c.c3);
    }

private:
    DiodePairTable();
    /// The low 45 mantissa bits of s as a number in 0 … 2^−7: s's bits with the sign, the
    /// exponent and the top seven mantissa bits replaced by 1.0's, less 1.
    [[gnu::always_inline]] static double placeBetweenKnots(double s) noexcept {
        constexpr std::uint64_t place = 0x1FFFFFFFFFFFull;
        constexpr std::uint64_t one = std::bit_cast<std::uint64_t>(1.0);
#if defined(__SSE2__)
        // In the vector registers, where s already is: through the general ones, the
        // multiplies that wait for t would wait for two moves as well.
        __m128d const bits = _mm_set_sd(s);
        __m128d const mask = _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<long long>(place)));
        __m128d const unit = _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<long long>(one)));
        return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(bits, mask), unit)) - 1.0;
#else
        return std::bit_cast<double>((std::bit_cast<std::uint64_t>(s) & place) | one) - 1.0;
#endif
    }
    std::vector<double> values;  // row after row, knotCount each
    std::vector<double> slopes;  // du/ds at the knots
};

}  // namespace kv::dsp::circuit

/*
 * Converts a sample stream between two rates with a windowed-sinc filter whose taps are tabulated
 * per fractional position. prepare reduces the rates to a ratio L/M, fills the table and ends in
 * reset; process then appends input to history and, as long as a full window is there, has readAt
 * weigh it and advance move on by L/M input samples. The position is held in whole numbers,
 * readPos and phase, so it does not drift however the input is cut into blocks.
 */
#include "kv/dsp/StreamResampler.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kv::dsp {

namespace {

struct Ratio {
    std::uint64_t in = 1, out = 1;  ///< L, M: input rate / output rate
};

constexpr double termLimit = 2147483648.0;  // 2^31
constexpr std::uint64_t convergentLimit = std::uint64_t{1} << 31;

/// The input/output rate ratio as L/M: the continued-fraction convergent of max/min that
/// is exact, or the last one whose terms stay within 2^31.
Ratio reduce(double inputRate, double outputRate) noexcept {
    bool const usable =
        std::isfinite(inputRate) && std::isfinite(outputRate) && inputRate > 0.0 && outputRate > 0.0;
    if (!usable || std::abs(inputRate - outputRate) < 0.5) return {};
    double const high = std::max(inputRate, outputRate), low = std::min(inputRate, outputRate);
    double x = high / low;
    std::uint64_t p = 1, q = 0, pPrevious = 0, qPrevious = 1;
    for (int terms = 1; terms <= 64; ++terms) {
        double const whole = std::floor(x);
        // Together with the check below this holds a, p and q to 2^31, so a · p + pPrevious cannot
        // wrap in 64 bits. It must precede the cast, which is undefined for too large a double.
        if (whole > termLimit) break;
        auto const a = static_cast<std::uint64_t>(whole);
        // 48000/44100 has the terms 1, 11, 3 and 4, which give p/q = 1/1, 12/11, 37/34 and
        // 160/147; there p · low equals q · high and the loop ends.
        std::uint64_t const pNext = a * p + pPrevious, qNext = a * q + qPrevious;
        if (pNext > convergentLimit || qNext > convergentLimit) break;
        pPrevious = p, qPrevious = q;
        p = pNext, q = qNext;
        double const rest = x - whole;
        if (static_cast<double>(p) * low == static_cast<double>(q) * high || rest == 0.0) break;
        x = 1.0 / rest;
    }
    if (q == 0) p = convergentLimit, q = 1;
    return inputRate > outputRate ? Ratio{p, q} : Ratio{q, p};
}

/// The modified Bessel function of order 0 by its power series, from z²/4.
double besselI0(double quarterSquare) noexcept {
    double sum = 1.0, term = 1.0;
    for (int j = 1; j <= 63; ++j) {
        term *= quarterSquare / (double(j) * double(j));
        sum += term;
        if (term <= 1e-17 * sum) break;
    }
    return sum;
}

std::uint64_t ceilDivide(std::uint64_t a, std::uint64_t b) noexcept {
    return (a + b - 1) / b;
}

/// Σ a[i]·b[i] in float, four lanes at a time.
float dot(float const* a, float const* b, std::uint64_t n) noexcept {
    __m128 acc = _mm_setzero_ps();
    std::uint64_t i = 0;
    for (; i + 4 <= n; i += 4) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, acc);
    float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace

std::uint64_t StreamResampler::prepare(double inputRate, double outputRate) {
    Ratio const ratio = reduce(inputRate, outputRate);
    std::uint64_t const l = ratio.in, m = ratio.out;
    bool const down = m < l;
    // Half the window in input samples, widened by L/M when down-sampling: 160/147 gives
    // ceil(2560/147) = 18, so 36 taps.
    std::uint64_t const newHalf = down ? ceilDivide(16 * l, m) : 16;
    std::uint64_t const newTaps = 2 * newHalf;
    bool const newExact = m <= 1024;
    // Up to 1024 phases get a row each. Beyond that, 257 rows stand 1/256 sample apart; the extra
    // one gives readAt an upper neighbour for row 255.
    std::uint64_t const rows = newExact ? m : 257;
    double const spacing = newExact ? 1.0 / static_cast<double>(m) : 1.0 / 256.0;

    // Down-sampling stretches the window and lowers the cutoff by L/M so that the filter
    // removes what lies above the new Nyquist frequency.
    double const stretch = down ? static_cast<double>(l) / static_cast<double>(m) : 1.0;
    double const width = 16.0 * stretch;
    double const cutoff = 0.437 / stretch;
    double const windowNorm = besselI0(9.9225);  // I0(6.3): (6.3)²/4

    std::vector<float> newTable(rows * newTaps);
    std::vector<double> row(newTaps);
    for (std::uint64_t u = 0; u < rows; ++u) {
        double sum = 0.0;
        for (std::uint64_t i = 0; i < newTaps; ++i) {
            double const x =
                static_cast<double>(i) - static_cast<double>(newHalf) + static_cast<double>(u) * spacing;
            double const relative = x / width;
            double tap = 0.0;
            if (std::abs(relative) < 1.0) {
                double const angle = 2.0 * std::numbers::pi * cutoff * x;
                double const sinc = std::abs(angle) < 1e-9 ? 1.0 : std::sin(angle) / angle;
                double const beta = 6.3 * std::sqrt(1.0 - relative * relative);
                tap = 2.0 * cutoff * sinc * besselI0(beta * beta / 4.0) / windowNorm;
            }
            row[i] = tap;
            sum += tap;
        }
        // Unit gain at DC for every phase.
        for (std::uint64_t i = 0; i < newTaps; ++i)
            newTable[u * newTaps + i] = static_cast<float>(row[i] / sum);
    }
    std::vector<float> newHistory(newTaps + 256, 0.0f);

    table = std::move(newTable);
    history = std::move(newHistory);
    tapCount = newTaps;
    half = newHalf;
    inputStep = l;
    outputStep = m;
    wholeStep = l / m;
    fracStep = l % m;
    exact = newExact;
    phaseScale = 256.0 / static_cast<double>(m);
    return reset();
}

std::uint64_t StreamResampler::reset() noexcept {
    std::fill(history.begin(), history.end(), 0.0f);
    readPos = 0;
    phase = 0;
    // The first `half` history samples are a silent lead-in, so output 0 lies on input 0.
    writePos = half;
    // The first window needs 2 · half samples and half are already there, so this many inputs must
    // arrive before the first output.
    return half;
}

std::uint64_t StreamResampler::maxOutput(std::uint64_t n) const noexcept {
    std::uint64_t const l = inputStep, m = outputStep;
    // This is ceil(n · M / L), split at whole multiples of L to keep the products small: 512
    // samples at 160/147 give 3 · 147 + ceil(32 · 147 / 160) = 441 + 30 = 471.
    return n / l * m + (l - 1 + (n % l) * m) / l;
}

float StreamResampler::readAt(float const* h) const noexcept {
    if (exact) return dot(h, table.data() + phase * tapCount, tapCount);
    double const c = static_cast<double>(phase) * phaseScale;
    std::uint64_t const r = std::min<std::uint64_t>(static_cast<std::uint64_t>(c), 255);
    float const y0 = dot(h, table.data() + r * tapCount, tapCount);
    float const y1 = dot(h, table.data() + (r + 1) * tapCount, tapCount);
    return y0 + (y1 - y0) * static_cast<float>(c - static_cast<double>(r));
}

// The output lies at history position readPos + half − phase/M, so phase counts backwards: a step
// lowers it by L % M or, where that would go below 0, borrows a whole sample. At 160/147, phase 0
// becomes 134 and readPos grows by 2, a move of 2 − 134/147 = 160/147.
void StreamResampler::advance() noexcept {
    readPos += wholeStep;
    if (phase < fracStep) {
        readPos += 1;
        phase = phase + outputStep - fracStep;
    } else {
        phase -= fracStep;
    }
}

std::uint64_t StreamResampler::process(std::span<float const> input, std::span<float> output) noexcept {
    if (tapCount == 0) return 0;
    std::uint64_t written = 0, consumed = 0;
    for (;;) {
        while (writePos >= readPos + tapCount) {
            // Outputs past the end of the span are dropped, but the position still advances, so
            // the stream keeps its timing. A span of maxOutput(input.size()) samples holds them
            // all.
            if (written < output.size()) output[written++] = readAt(history.data() + readPos);
            advance();
        }
        if (consumed == input.size()) return written;
        std::uint64_t const remaining = input.size() - consumed;
        if (history.size() - writePos < remaining) {
            // Drop what no output needs any more. When down-sampling jumps past the written
            // samples, readPos stays ahead of writePos and the skipped input is never read.
            std::uint64_t const d = std::min(readPos, writePos);
            std::memmove(history.data(), history.data() + d, (writePos - d) * sizeof(float));
            readPos -= d;
            writePos -= d;
        }
        // count is never 0, so the loop ends: less than a window is left unread above, and once
        // the move has put it at the front, at least 257 places are free.
        std::uint64_t const count = std::min<std::uint64_t>(history.size() - writePos, remaining);
        std::memcpy(history.data() + writePos, input.data() + consumed, count * sizeof(float));
        writePos += count;
        consumed += count;
    }
}

std::uint64_t StreamResampler::roundTripDelay(double outerRate, double innerRate) noexcept {
    bool const usable =
        std::isfinite(outerRate) && std::isfinite(innerRate) && outerRate > 0.0 && innerRate > 0.0;
    if (!usable || std::abs(outerRate - innerRate) < 0.5) return 0;
    Ratio const ratio = reduce(outerRate, innerRate);
    std::uint64_t const l = ratio.in, m = ratio.out;
    // The way back has the ratio M/L, hence the swapped roles. Its half window counts inner
    // samples, each worth L/M outer ones: 48000 to 44100 and back gives 17 + (147 + 160 · 16 − 2)
    // / 147 = 17 + 18 = 35 outer samples.
    std::uint64_t const forwardHalf = m < l ? ceilDivide(16 * l, m) : 16;
    std::uint64_t const backwardHalf = l < m ? ceilDivide(16 * m, l) : 16;
    return (forwardHalf - 1) + (m + l * backwardHalf - 2) / m;
}

}  // namespace kv::dsp

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "kv/dsp/circuit/SoftRailsMean.h"

// Eight steps at a time, each lane evaluating every case of next and keeping the one its
// own branch would take, operation for operation, so that the answers match bit for bit.
// The rare steps next hands to softRailsMean (crossed rails, a knee of 0, NaN) are taken
// again one at a time, by the same code.

namespace kv::dsp::circuit {
namespace {

#define KV_WIDE KV_TARGET_AVX512 __attribute__((always_inline)) inline

using Knots = detail::NegativeRangeKnots;

KV_WIDE __m512d splat(double v) noexcept {
    return _mm512_set1_pd(v);
}

// The masked forms of the instructions, with every lane on: the plain forms start from an
// undefined register, which g++ 12 reports as used uninitialised. MINPD and MAXPD give
// their second operand unless the first is smaller (larger), as std::min and std::max do
// with the operands swapped.
constexpr __mmask8 allLanes = 0xFF;

KV_WIDE __m512d smaller(__m512d a, __m512d b) noexcept {
    return _mm512_maskz_min_pd(allLanes, a, b);
}

KV_WIDE __m512d larger(__m512d a, __m512d b) noexcept {
    return _mm512_maskz_max_pd(allLanes, a, b);
}

/// The first min(left, 8) lanes.
constexpr __mmask8 firstLanes(std::size_t left) noexcept {
    return static_cast<__mmask8>(left >= 8 ? 0xFFu : (1u << left) - 1u);
}

KV_WIDE __m512d gather(double const* table, __m256i index) noexcept {
    return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), allLanes, index, table, 8);
}

/// NegativeRangeKnots::at at eight points w, and 0 where w is below the table or NaN.
KV_WIDE __m512d curveAt(Knots const& knots, __m512d w) noexcept {
    __m512d const zero = _mm512_setzero_pd();
    __mmask8 const inRange = _mm512_cmp_pd_mask(w, splat(Knots::lowest), _CMP_GE_OQ);
    __m512d const position = _mm512_mul_pd(_mm512_sub_pd(smaller(w, zero), splat(Knots::lowest)),
                                           splat(Knots::perUnit));
    // Lanes out of range are not used; their segment is kept inside the table.
    __m256i k = _mm512_maskz_cvttpd_epi32(allLanes, position);
    k = _mm256_max_epi32(_mm256_min_epi32(k, _mm256_set1_epi32(Knots::segments - 1)), _mm256_setzero_si256());
    __m256i const k1 = _mm256_add_epi32(k, _mm256_set1_epi32(1));
    __m512d const t = _mm512_sub_pd(position, _mm512_maskz_cvtepi32_pd(allLanes, k));
    __m512d const y0 = gather(knots.values.data(), k);
    __m512d const y1 = gather(knots.values.data(), k1);
    __m512d const m0 = gather(knots.slopes.data(), k);
    __m512d const m1 = gather(knots.slopes.data(), k1);
    __m512d const d = _mm512_sub_pd(y1, y0);
    __m512d const c2 = _mm512_sub_pd(_mm512_sub_pd(_mm512_mul_pd(splat(3.0), d), _mm512_mul_pd(splat(2.0), m0)), m1);
    __m512d const c3 = _mm512_sub_pd(_mm512_add_pd(m0, m1), _mm512_mul_pd(splat(2.0), d));
    __m512d const curve = _mm512_add_pd(
        y0, _mm512_mul_pd(t, _mm512_add_pd(m0, _mm512_mul_pd(t, _mm512_add_pd(c2, _mm512_mul_pd(t, c3))))));
    return _mm512_maskz_mov_pd(inRange, curve);
}

/// detail::softplusIntegralRest at eight distances.
KV_WIDE __m512d integralRest(__m512d z) noexcept {
    __m512d const zero = _mm512_setzero_pd();
    // Positive z (and NaN) read the curve at −z.
    __mmask8 const mirrored = _mm512_cmp_pd_mask(z, zero, _CMP_NLE_UQ);
    __m512d const integral = curveAt(detail::softplusIntegralKnots, _mm512_mask_sub_pd(z, mirrored, zero, z));
    return _mm512_mask_sub_pd(integral, mirrored, splat(2.0 * detail::softplusIntegralKnots.values.back()),
                              integral);
}

/// integralRest, without its look-ups where no lane is within reach of the rail (most
/// samples of a stage lie far from at least one of its rails), where the rest is 0.
KV_WIDE __m512d restAt(__m512d z) noexcept {
    if (_mm512_cmp_pd_mask(z, splat(Knots::lowest), _CMP_NLT_UQ) == 0) return _mm512_setzero_pd();
    return integralRest(z);
}

/// detail::softplusMean at eight steps.
KV_WIDE __m512d softplusMean(__m512d z0, __m512d z1, __m512d rest0, __m512d rest1) noexcept {
    constexpr double reach = -Knots::lowest;
    __m512d const zero = _mm512_setzero_pd();
    __mmask8 const bothBelow = _mm512_cmp_pd_mask(z0, splat(-reach), _CMP_LT_OQ) &
                               _mm512_cmp_pd_mask(z1, splat(-reach), _CMP_LT_OQ);
    __mmask8 const bothAbove = _mm512_cmp_pd_mask(z0, splat(reach), _CMP_GT_OQ) &
                               _mm512_cmp_pd_mask(z1, splat(reach), _CMP_GT_OQ);
    __m512d const step = _mm512_sub_pd(z1, z0);
    __m512d const length = _mm512_abs_pd(step);
    __mmask8 const short_ = static_cast<__mmask8>(~bothBelow & _mm512_cmp_pd_mask(length, splat(1e-6), _CMP_NGT_UQ));
    __m512d const half = _mm512_mul_pd(splat(0.5), _mm512_add_pd(z0, z1));
    __mmask8 const bothPositive =
        _mm512_cmp_pd_mask(z0, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(z1, zero, _CMP_GE_OQ);
    __mmask8 const bothNegative =
        _mm512_cmp_pd_mask(z0, zero, _CMP_LE_OQ) & _mm512_cmp_pd_mask(z1, zero, _CMP_LE_OQ);
    __m512d const top = larger(z1, z0);
    // The parabola's quotient only for a step across 0, which few are.
    __m512d parabola = _mm512_maskz_mov_pd(bothPositive, half);
    if (static_cast<__mmask8>(bothPositive | bothNegative) != allLanes)
        parabola = _mm512_mask_div_pd(parabola, static_cast<__mmask8>(~(bothPositive | bothNegative)),
                                      _mm512_mul_pd(_mm512_mul_pd(splat(0.5), top), top), length);
    __m512d mean = _mm512_add_pd(parabola, _mm512_div_pd(_mm512_sub_pd(rest1, rest0), step));
    mean = _mm512_mask_mov_pd(mean, bothAbove, half);
    if (short_ != 0) {
        // A step too short for the quotient: the curve at its middle,
        // max(m, 0) + softplusOfNegative(−|m|).
        __m512d const negative = _mm512_castsi512_pd(
            _mm512_or_si512(_mm512_castpd_si512(half), _mm512_castpd_si512(splat(-0.0))));
        __m512d const atMiddle = _mm512_add_pd(larger(zero, half), curveAt(detail::softplusKnots, negative));
        mean = _mm512_mask_mov_pd(mean, short_, atMiddle);
    }
    return _mm512_mask_mov_pd(mean, bothBelow, zero);
}

/// softplusMean over the steps between rests[0 … 8], 0 without its quotients where every
/// lane stays beyond the rail's reach at both ends.
KV_WIDE __m512d meanNear(__m512d z0, __m512d z1, double const* rests) noexcept {
    constexpr double reach = -Knots::lowest;
    __mmask8 const near = _mm512_cmp_pd_mask(z0, splat(-reach), _CMP_NLT_UQ) |
                          _mm512_cmp_pd_mask(z1, splat(-reach), _CMP_NLT_UQ);
    if (near == 0) return _mm512_setzero_pd();
    return softplusMean(z0, z1, _mm512_loadu_pd(rests), _mm512_loadu_pd(rests + 1));
}

}  // namespace

void SoftRailsRunningMean::runWide(double* xs, double const* lows, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; i += 64) runWideChunk(xs + i, lows + i, std::min<std::size_t>(64, count - i));
}

void SoftRailsRunningMean::runWideChunk(double* xs, double const* lows, std::size_t count) noexcept {
    // Each step's two ends side by side: [0] is the end the last call left, [n + 1] sample n's.
    alignas(64) double x[72], low[72], a[72], restA[72], b[72], restB[72];
    x[0] = lastX;
    low[0] = lastLow;
    a[0] = lowDistance;
    restA[0] = lowRest;
    b[0] = highDistance;
    restB[0] = highRest;
    __m512d const scale = splat(perKnee), high = splat(top);
    for (std::size_t n = 0; n < count; n += 8) {
        __mmask8 const lanes = firstLanes(count - n);
        __m512d const xn = _mm512_maskz_loadu_pd(lanes, xs + n);
        __m512d const lown = _mm512_maskz_loadu_pd(lanes, lows + n);
        __m512d const an = _mm512_mul_pd(_mm512_sub_pd(lown, xn), scale);
        __m512d const bn = _mm512_mul_pd(_mm512_sub_pd(xn, high), scale);
        _mm512_storeu_pd(x + n + 1, xn);
        _mm512_storeu_pd(low + n + 1, lown);
        _mm512_storeu_pd(a + n + 1, an);
        _mm512_storeu_pd(restA + n + 1, restAt(an));
        _mm512_storeu_pd(b + n + 1, bn);
        _mm512_storeu_pd(restB + n + 1, restAt(bn));
    }

    constexpr double reach = -Knots::lowest;
    __m512d const knee = splat(rounding);
    bool const kneeUnusable = !(rounding > 0.0);
    for (std::size_t n = 0; n < count; n += 8) {
        __mmask8 const lanes = firstLanes(count - n);
        __m512d const x0 = _mm512_loadu_pd(x + n), x1 = _mm512_loadu_pd(x + n + 1);
        __m512d const low0 = _mm512_loadu_pd(low + n), low1 = _mm512_loadu_pd(low + n + 1);
        __m512d const a0 = _mm512_loadu_pd(a + n), a1 = _mm512_loadu_pd(a + n + 1);
        __m512d const b0 = _mm512_loadu_pd(b + n), b1 = _mm512_loadu_pd(b + n + 1);
        __mmask8 const beyond =
            _mm512_cmp_pd_mask(a0, splat(-reach), _CMP_LT_OQ) & _mm512_cmp_pd_mask(a1, splat(-reach), _CMP_LT_OQ) &
            _mm512_cmp_pd_mask(b0, splat(-reach), _CMP_LT_OQ) & _mm512_cmp_pd_mask(b1, splat(-reach), _CMP_LT_OQ);
        __m512d const mid = _mm512_mul_pd(splat(0.5), _mm512_add_pd(x0, x1));
        __mmask8 const crossed = _mm512_cmp_pd_mask(low0, high, _CMP_NLE_UQ) |
                                 _mm512_cmp_pd_mask(low1, high, _CMP_NLE_UQ) |
                                 _mm512_cmp_pd_mask(x0, x0, _CMP_UNORD_Q) | _mm512_cmp_pd_mask(x1, x1, _CMP_UNORD_Q);
        if (static_cast<__mmask8>(beyond | ~lanes) == allLanes) {
            _mm512_mask_storeu_pd(xs + n, lanes, mid);
            continue;
        }
        __m512d const meanLow = meanNear(a0, a1, restA + n);
        __m512d const meanHigh = meanNear(b0, b1, restB + n);
        __m512d const y =
            _mm512_sub_pd(_mm512_add_pd(mid, _mm512_mul_pd(knee, meanLow)), _mm512_mul_pd(knee, meanHigh));
        // std::clamp(y, std::min(low0, low1), top)
        __m512d const floor = smaller(low1, low0);
        __m512d clamped = _mm512_mask_mov_pd(y, _mm512_cmp_pd_mask(high, y, _CMP_LT_OQ), high);
        clamped = _mm512_mask_mov_pd(clamped, _mm512_cmp_pd_mask(y, floor, _CMP_LT_OQ), floor);
        _mm512_mask_storeu_pd(xs + n, lanes, _mm512_mask_mov_pd(clamped, beyond, mid));

        unsigned unserved = static_cast<unsigned>(crossed) | (kneeUnusable ? 0xFFu : 0u);
        unserved &= static_cast<unsigned>(lanes & static_cast<__mmask8>(~beyond));
        for (; unserved != 0; unserved &= unserved - 1) {
            std::size_t const i = n + static_cast<std::size_t>(__builtin_ctz(unserved));
            xs[i] = stepMean({x[i], low[i], a[i], restA[i], b[i], restB[i]},
                             {x[i + 1], low[i + 1], a[i + 1], restA[i + 1], b[i + 1], restB[i + 1]});
        }
    }

    lastX = x[count];
    lastLow = low[count];
    lowDistance = a[count];
    lowRest = restA[count];
    highDistance = b[count];
    highRest = restB[count];
}

}  // namespace kv::dsp::circuit

#undef KV_WIDE

/*
 * Transforms real signals of a power-of-two size to half + 1 spectrum bins and back, working on
 * complex arrays of half that size. prepare must come first: it builds the tables and pass list,
 * sizes the work arrays and picks the instruction set. Each transform then wraps those tables in a
 * Plan and hands it, with the work and scratch arrays, to the SSE or AVX2 copy of the same
 * kernels. Because forward, inverse and complexTransform share these arrays, one object can run
 * just one transform at a time.
 */
#include "kv/dsp/Fft.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <utility>

#include "kv/base/ProcessorFeatures.h"

namespace kv::dsp {

namespace {

/// What the kernels need of a prepared transform.
struct Plan {
    // The pointers borrow the vectors of the Fft, so a Plan must not outlive the next prepare.
    // cosFull and sinFull hold half + 1 entries each.
    detail::FftPass const* passes;
    std::uint64_t count;
    float const* twiddles;
    float const* cosFull;
    float const* sinFull;
    std::uint64_t half;
    std::uint64_t size;
};

#define KV_FFT_TARGET
namespace sse2 {
#include "FftSse.inl"
using Wide = Sse;
using Narrow = Sse;
#include "FftKernels.inl"
}  // namespace sse2
#undef KV_FFT_TARGET

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Defined just for GCC and Clang on x86. Elsewhere the dispatch branches below drop out and the
// SSE copy does all the work.
#define KV_FFT_AVX2 1
// Every function of the AVX2 copy carries the target attribute (GCC and Clang honour it
// per function; Clang ignores the GCC target pragma), so the wider instructions appear
// only in code that runs after the processor check.
#define KV_FFT_TARGET __attribute__((target("avx2,fma")))
namespace avx2 {
#include "FftSse.inl"

struct Avx {
    using V = __m256;
    static constexpr std::uint64_t lanes = 8;

    KV_FFT_TARGET static V load(float const* p) noexcept { return _mm256_loadu_ps(p); }
    KV_FFT_TARGET static void store(float* p, V v) noexcept { _mm256_storeu_ps(p, v); }
    KV_FFT_TARGET static V broadcast(float x) noexcept { return _mm256_set1_ps(x); }
    // The permute crosses the 128-bit halves, so lane 0 really receives lane 7; an in-lane shuffle
    // would reverse each half separately.
    KV_FFT_TARGET static V reversed(V v) noexcept {
        return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    }
    KV_FFT_TARGET static V mulAdd(V a, V b, V c) noexcept { return _mm256_fmadd_ps(a, b, c); }
    KV_FFT_TARGET static V mulSub(V a, V b, V c) noexcept { return _mm256_fmsub_ps(a, b, c); }
    KV_FFT_TARGET static V pair(float low, float high) noexcept {
        return _mm256_setr_m128(_mm_set1_ps(low), _mm_set1_ps(high));
    }
    // The two destinations need not be adjacent; each receives four floats.
    KV_FFT_TARGET static void storeHalves(float* low, float* high, V v) noexcept {
        _mm_storeu_ps(low, _mm256_castps256_ps128(v));
        _mm_storeu_ps(high, _mm256_extractf128_ps(v, 1));
    }

    // Writes 32 floats, with lane p of y0 … y3 going to out[4p] … out[4p + 3].
    KV_FFT_TARGET static void storeTransposed(float* out, V y0, V y1, V y2, V y3) noexcept {
        // A 4 × 4 transpose inside each 128-bit half leaves r_j = (t_j | t_{j+4}), where
        // t_p = (y0[p], y1[p], y2[p], y3[p]); the cross-half permutes put t_0 … t_7 in order.
        V const t0 = _mm256_unpacklo_ps(y0, y1), t1 = _mm256_unpackhi_ps(y0, y1);
        V const t2 = _mm256_unpacklo_ps(y2, y3), t3 = _mm256_unpackhi_ps(y2, y3);
        V const r0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        V const r1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        V const r2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        V const r3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        // Selector 0x20 joins the low halves and 0x31 the high ones: r0 = (t_0 | t_4) and r1 =
        // (t_1 | t_5) give t_0 t_1 here and t_4 t_5 at out + 16.
        store(out, _mm256_permute2f128_ps(r0, r1, 0x20));
        store(out + 8, _mm256_permute2f128_ps(r2, r3, 0x20));
        store(out + 16, _mm256_permute2f128_ps(r0, r1, 0x31));
        store(out + 24, _mm256_permute2f128_ps(r2, r3, 0x31));
    }
    KV_FFT_TARGET static void deinterleave(float const* x, V& even, V& odd) noexcept {
        V const a = load(x), b = load(x + 8);
        // In-lane shuffles give (x0 x2 x8 x10 | x4 x6 x12 x14); reorder the 64-bit pairs.
        V const e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        V const o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        // The selector keeps the outer pairs and swaps the middle two, giving x0 x2 x4 x6 x8 x10
        // x12 x14.
        even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0)));
        odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    // Inverse of deinterleave. Unpacking works per half, so lo = (re0 im0 re1 im1 | re4 im4 re5
    // im5) and hi holds the rest; the permutes restore ascending order.
    KV_FFT_TARGET static void interleave(float* y, V re, V im) noexcept {
        V const lo = _mm256_unpacklo_ps(re, im), hi = _mm256_unpackhi_ps(re, im);
        store(y, _mm256_permute2f128_ps(lo, hi, 0x20));
        store(y + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
};

using Wide = Avx;
using Narrow = Sse;
#include "FftKernels.inl"
}  // namespace avx2
#undef KV_FFT_TARGET
#endif

}  // namespace

// Rounds n up to a power of two of at least 4. Tables are built in locals, and fftSize and half
// change only after the last allocation. For n = 1000 the size is 1024 and h is 512: radix-4
// passes at lengths 512, 128, 32 and 8 with strides 1, 4, 16 and 64, then a radix-2 pass with
// stride 256.
void Fft::prepare(std::uint64_t n, FftInstructions instructions) {
    constexpr std::uint64_t largest = std::uint64_t{1} << 62;
    std::uint64_t const size = std::bit_ceil(std::clamp<std::uint64_t>(n, 4, largest));
    std::uint64_t const h = size / 2;

    // One entry more than h, because the angles run from 0 to π inclusive.
    std::vector<float> newCos(h + 1), newSin(h + 1);
    for (std::uint64_t k = 0; k <= h; ++k) {
        double const angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
        newCos[k] = static_cast<float>(std::cos(angle));
        newSin[k] = static_cast<float>(std::sin(angle));
    }

    std::vector<detail::FftPass> newPasses;
    std::vector<float> newTwiddles;
    std::uint64_t length = h, stride = 1;
    for (; length >= 4; length /= 4, stride *= 4) {
        std::uint64_t const m = length / 4;
        std::uint64_t const base = newTwiddles.size();
        newPasses.push_back({4, m, stride, base});
        // Six runs of m floats per pass: cosines then sines for r = 1, then for r = 2 and r = 3.
        // The cosines for r = 2 thus start at base + 2m and the sines at base + 3m.
        newTwiddles.resize(base + 6 * m);
        for (std::uint64_t p = 0; p < m; ++p) {
            for (std::uint64_t r = 1; r <= 3; ++r) {
                double const angle =
                    -2.0 * std::numbers::pi * static_cast<double>(r * p) / static_cast<double>(length);
                newTwiddles[base + (2 * r - 2) * m + p] = static_cast<float>(std::cos(angle));
                newTwiddles[base + (2 * r - 1) * m + p] = static_cast<float>(std::sin(angle));
            }
        }
    }
    // Dividing by 4 ends at 1 or 2. A remaining 2 needs one radix-2 pass, whose only twiddle is 1,
    // so none is stored and its offset stays 0.
    if (length == 2) newPasses.push_back({2, 1, stride, 0});

    workRe.assign(h, 0.0f);
    workIm.assign(h, 0.0f);
    scratchRe.assign(h, 0.0f);
    scratchIm.assign(h, 0.0f);
    cosFull = std::move(newCos);
    sinFull = std::move(newSin);
    passes = std::move(newPasses);
    twiddles = std::move(newTwiddles);
    fftSize = size;
    half = h;
    avx2 = instructions == FftInstructions::automatic && processorHasAvx2Fma();
}

namespace {
Plan planOf(std::vector<detail::FftPass> const& passes, std::vector<float> const& twiddles,
            std::vector<float> const& cosFull, std::vector<float> const& sinFull, std::uint64_t half,
            std::uint64_t size) noexcept {
    return {passes.data(), passes.size(), twiddles.data(), cosFull.data(), sinFull.data(), half, size};
}
}  // namespace

// Transforms workRe and workIm in place. A negative sign selects the forward direction; zero,
// positive and NaN select the inverse.
void Fft::complexTransform(float sign) noexcept {
    if (half == 0) return;
    Plan const plan = planOf(passes, twiddles, cosFull, sinFull, half, fftSize);
    bool const inverseSign = !(sign < 0.0f);
    bool inScratch = false;
#ifdef KV_FFT_AVX2
    if (avx2)
        inScratch = avx2::complexTransform(plan, inverseSign, workRe.data(), workIm.data(), scratchRe.data(),
                                           scratchIm.data());
    else
#endif
        inScratch = sse2::complexTransform(plan, inverseSign, workRe.data(), workIm.data(), scratchRe.data(),
                                           scratchIm.data());
    // The kernel reports which pair of arrays holds the result; copying it back lets callers
    // always read workRe and workIm.
    if (inScratch) {
        std::memcpy(workRe.data(), scratchRe.data(), half * sizeof(float));
        std::memcpy(workIm.data(), scratchIm.data(), half * sizeof(float));
    }
}

// Returns without writing when nothing is prepared or a span is too short. re and im need half + 1
// entries each, input fftSize.
void Fft::forward(std::span<float const> input, std::span<float> re, std::span<float> im) noexcept {
    if (half == 0 || input.size() < fftSize || re.size() < half + 1 || im.size() < half + 1) return;
    Plan const plan = planOf(passes, twiddles, cosFull, sinFull, half, fftSize);
#ifdef KV_FFT_AVX2
    if (avx2) {
        avx2::forward(plan, input.data(), re.data(), im.data(), workRe.data(), workIm.data(),
                      scratchRe.data(), scratchIm.data());
        return;
    }
#endif
    sse2::forward(plan, input.data(), re.data(), im.data(), workRe.data(), workIm.data(), scratchRe.data(),
                  scratchIm.data());
}

// Takes the same bin layout that forward writes, with the same silent return on short spans.
void Fft::inverse(std::span<float const> re, std::span<float const> im, std::span<float> output) noexcept {
    if (half == 0 || output.size() < fftSize || re.size() < half + 1 || im.size() < half + 1) return;
    Plan const plan = planOf(passes, twiddles, cosFull, sinFull, half, fftSize);
#ifdef KV_FFT_AVX2
    if (avx2) {
        avx2::inverse(plan, re.data(), im.data(), output.data(), workRe.data(), workIm.data(),
                      scratchRe.data(), scratchIm.data());
        return;
    }
#endif
    sse2::inverse(plan, re.data(), im.data(), output.data(), workRe.data(), workIm.data(), scratchRe.data(),
                  scratchIm.data());
}

}  // namespace kv::dsp

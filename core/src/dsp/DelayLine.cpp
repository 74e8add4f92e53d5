#include "kv/dsp/DelayLine.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "kv/base/ProcessorFeatures.h"

namespace kv::dsp {

namespace {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KV_DELAY_LINE_WIDE 1

/// Four of readCubic's reads at once: the delays held as `limit` holds them, the whole and
/// fractional parts, the four taps gathered from the ring and the same Catmull-Rom sums
/// (separate multiplies and adds, as the build never contracts them), so each lane is
/// the float the one-frame read gives. Indices are taken in 32 bits: the ring is at most
/// 2^30 long, so the masked low bits are the ones the 64-bit sum would give.
__attribute__((target("avx2"))) void readCubicFour(float const* ring, std::uint32_t mask, std::uint32_t newest,
                                                   double top, double const* delays, float* out,
                                                   std::uint64_t count) noexcept {
    __m256d const zero = _mm256_setzero_pd();
    __m256d const highest = _mm256_set1_pd(top);
    __m128i const ringMask = _mm_set1_epi32(static_cast<int>(mask));
    __m128i const one = _mm_set1_epi32(1);
    __m128 const half = _mm_set1_ps(0.5f), oneAndHalf = _mm_set1_ps(1.5f);
    __m128 const two = _mm_set1_ps(2.0f), twoAndHalf = _mm_set1_ps(2.5f);
    __m128i frame = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(newest)), _mm_setr_epi32(0, 1, 2, 3));
    std::uint64_t j = 0;
    for (; j + 4 <= count; j += 4) {
        __m256d d = _mm256_loadu_pd(delays + j);
        // NaN and anything not above 0 read at 0; above the longest at the longest.
        d = _mm256_and_pd(d, _mm256_cmp_pd(d, zero, _CMP_GT_OQ));
        d = _mm256_min_pd(d, highest);
        __m128i const whole = _mm256_cvttpd_epi32(d);
        __m128 const f = _mm256_cvtpd_ps(_mm256_sub_pd(d, _mm256_cvtepi32_pd(whole)));
        __m128i const at = _mm_sub_epi32(frame, whole);  // the tap `whole` behind
        auto const tap = [&](__m128i index) __attribute__((target("avx2"))) {
            return _mm_i32gather_ps(ring, _mm_and_si128(index, ringMask), 4);
        };
        __m128 const p = tap(_mm_add_epi32(at, one));
        __m128 const q = tap(at);
        __m128 const s = tap(_mm_sub_epi32(at, one));
        __m128 const u = tap(_mm_sub_epi32(at, _mm_add_epi32(one, one)));
        __m128 const c1 = _mm_mul_ps(half, _mm_sub_ps(s, p));
        __m128 const c2 = _mm_sub_ps(
            _mm_add_ps(_mm_sub_ps(p, _mm_mul_ps(twoAndHalf, q)), _mm_mul_ps(two, s)), _mm_mul_ps(half, u));
        __m128 const c3 = _mm_add_ps(_mm_mul_ps(half, _mm_sub_ps(u, p)), _mm_mul_ps(oneAndHalf, _mm_sub_ps(q, s)));
        __m128 const sum = _mm_add_ps(c1, _mm_mul_ps(f, _mm_add_ps(c2, _mm_mul_ps(f, c3))));
        _mm_storeu_ps(out + j, _mm_add_ps(q, _mm_mul_ps(f, sum)));
        frame = _mm_add_epi32(frame, _mm_set1_epi32(4));
    }
}

bool const wideReads = processorHasAvx2Fma();
#endif

}  // namespace

void DelayLine::prepare(std::uint64_t longestDelay) {
    std::uint64_t const size = std::bit_ceil(longestDelay + 3);
    ring.assign(size, 0.0f);
    mask = size - 1;
    position = 0;
    longest = longestDelay;
}

void DelayLine::clear() noexcept {
    std::fill(ring.begin(), ring.end(), 0.0f);
    position = 0;
}

void DelayLine::push(float const* samples, std::uint64_t count) noexcept {
    if (ring.empty()) return;
    // Whatever a run longer than the ring would overwrite again is skipped.
    std::uint64_t const size = ring.size();
    std::uint64_t const skipped = count > size ? count - size : 0;
    position = (position + skipped) & mask;
    for (std::uint64_t done = skipped; done < count;) {
        std::uint64_t const from = (position + 1) & mask;
        std::uint64_t const piece = std::min(count - done, size - from);
        std::copy_n(samples + done, piece, ring.begin() + static_cast<std::ptrdiff_t>(from));
        position = (position + piece) & mask;
        done += piece;
    }
}

void DelayLine::readCubicRun(double const* delays, float* out, std::uint64_t count) const noexcept {
    if (ring.empty()) {
        std::fill_n(out, count, 0.0f);
        return;
    }
    std::uint64_t j = 0;
#ifdef KV_DELAY_LINE_WIDE
    if (wideReads && ring.size() <= (std::uint64_t{1} << 30)) {
        j = count - count % 4;
        readCubicFour(ring.data(), static_cast<std::uint32_t>(mask), static_cast<std::uint32_t>(position),
                      static_cast<double>(longest), delays, out, j);
    }
#endif
    for (; j < count; ++j) out[j] = readCubic(delays[j], j);
}

}  // namespace kv::dsp

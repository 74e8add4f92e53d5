#include "kv/dsp/Convolver.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kv/base/ProcessorFeatures.h"

namespace kv::dsp {

namespace {

/// One product of a sum: a kernel partition's spectrum and an input spectrum, split arrays.
struct Product {
    float const* kernelRe;
    float const* kernelIm;
    float const* inputRe;
    float const* inputIm;
};

/// acc = from + Σ kernel × input over `count` products and `bins` complex values (a null
/// `from` counts as zeros; it may be acc itself): the accumulator is read and written once
/// per sum, not once per product.
void sumProductsBaseline(float* accRe, float* accIm, float const* fromRe, float const* fromIm,
                         Product const* products, std::uint64_t count, std::uint64_t bins) noexcept {
    for (std::uint64_t k = 0; k < bins; ++k) {
        accRe[k] = fromRe != nullptr ? fromRe[k] : 0.0f;
        accIm[k] = fromIm != nullptr ? fromIm[k] : 0.0f;
    }
    for (std::uint64_t p = 0; p < count; ++p) {
        float const* __restrict const aRe = products[p].kernelRe;
        float const* __restrict const aIm = products[p].kernelIm;
        float const* __restrict const bRe = products[p].inputRe;
        float const* __restrict const bIm = products[p].inputIm;
        for (std::uint64_t k = 0; k < bins; ++k) {
            accRe[k] += aRe[k] * bRe[k] - aIm[k] * bIm[k];
            accIm[k] += aRe[k] * bIm[k] + aIm[k] * bRe[k];
        }
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KV_CONVOLVER_AVX2 __attribute__((target("avx2,fma")))

/// A sum of complex products eight bins wide, kept in split form: each product's four parts
/// go into chains of their own, so that consecutive multiply-adds do not wait on one another.
struct SplitComplexSum {
    __m256 re, reCross, im, imCross;

    KV_CONVOLVER_AVX2 SplitComplexSum(__m256 startRe, __m256 startIm) noexcept
        : re(startRe), reCross(_mm256_setzero_ps()), im(startIm), imCross(_mm256_setzero_ps()) {}
    /// Adds a × b.
    KV_CONVOLVER_AVX2 void add(__m256 aRe, __m256 aIm, __m256 bRe, __m256 bIm) noexcept {
        re = _mm256_fmadd_ps(aRe, bRe, re);
        reCross = _mm256_fmadd_ps(aIm, bIm, reCross);
        im = _mm256_fmadd_ps(aRe, bIm, im);
        imCross = _mm256_fmadd_ps(aIm, bRe, imCross);
    }
    KV_CONVOLVER_AVX2 void store(float* toRe, float* toIm) const noexcept {
        _mm256_storeu_ps(toRe, _mm256_sub_ps(re, reCross));
        _mm256_storeu_ps(toIm, _mm256_add_ps(im, imCross));
    }
};

/// The same, 16 bins at a time with the products inside: eight independent chains of
/// fused multiply-adds keep the unit busy while each waits for its last result.
KV_CONVOLVER_AVX2 void sumProductsAvx2(float* accRe, float* accIm, float const* fromRe, float const* fromIm,
                                       Product const* products, std::uint64_t count, std::uint64_t bins) noexcept {
    std::uint64_t k = 0;
    bool const fromZero = fromRe == nullptr || fromIm == nullptr;
    for (; k + 16 <= bins; k += 16) {
        __m256 const zero = _mm256_setzero_ps();
        SplitComplexSum low(fromZero ? zero : _mm256_loadu_ps(fromRe + k), fromZero ? zero : _mm256_loadu_ps(fromIm + k));
        SplitComplexSum high(fromZero ? zero : _mm256_loadu_ps(fromRe + k + 8),
                             fromZero ? zero : _mm256_loadu_ps(fromIm + k + 8));
        for (std::uint64_t p = 0; p < count; ++p) {
            Product const& product = products[p];
            low.add(_mm256_loadu_ps(product.kernelRe + k), _mm256_loadu_ps(product.kernelIm + k),
                    _mm256_loadu_ps(product.inputRe + k), _mm256_loadu_ps(product.inputIm + k));
            high.add(_mm256_loadu_ps(product.kernelRe + k + 8), _mm256_loadu_ps(product.kernelIm + k + 8),
                     _mm256_loadu_ps(product.inputRe + k + 8), _mm256_loadu_ps(product.inputIm + k + 8));
        }
        low.store(accRe + k, accIm + k);
        high.store(accRe + k + 8, accIm + k + 8);
    }
    for (; k < bins; ++k) {
        float re = fromZero ? 0.0f : fromRe[k], im = fromZero ? 0.0f : fromIm[k];
        for (std::uint64_t p = 0; p < count; ++p) {
            Product const& product = products[p];
            re += product.kernelRe[k] * product.inputRe[k] - product.kernelIm[k] * product.inputIm[k];
            im += product.kernelRe[k] * product.inputIm[k] + product.kernelIm[k] * product.inputRe[k];
        }
        accRe[k] = re;
        accIm[k] = im;
    }
}

using SumProducts = void (*)(float*, float*, float const*, float const*, Product const*, std::uint64_t,
                             std::uint64_t) noexcept;
SumProducts const sumProducts = processorHasAvx2Fma() ? sumProductsAvx2 : sumProductsBaseline;
#else
constexpr auto sumProducts = sumProductsBaseline;
#endif

/// The sums of a batch of consecutive partitions: for output j < outputs and each bin,
/// sum_j = Σ over i < count of kernel partition i × spectra[(count − 1) + j − i], into
/// sumRe/sumIm + j × bins. Kernel partitions lie `bins` apart.
void sumRunsBaseline(float* sumRe, float* sumIm, float const* kernelRe, float const* kernelIm,
                     float const* const* spectraRe, float const* const* spectraIm, std::uint64_t count,
                     std::uint64_t outputs, std::uint64_t bins) noexcept {
    for (std::uint64_t j = 0; j < outputs; ++j) {
        float* const re = sumRe + j * bins;
        float* const im = sumIm + j * bins;
        std::fill_n(re, bins, 0.0f);
        std::fill_n(im, bins, 0.0f);
        for (std::uint64_t i = 0; i < count; ++i) {
            float const* __restrict const aRe = kernelRe + i * bins;
            float const* __restrict const aIm = kernelIm + i * bins;
            float const* __restrict const bRe = spectraRe[count - 1 + j - i];
            float const* __restrict const bIm = spectraIm[count - 1 + j - i];
            for (std::uint64_t k = 0; k < bins; ++k) {
                re[k] += aRe[k] * bRe[k] - aIm[k] * bIm[k];
                im[k] += aRe[k] * bIm[k] + aIm[k] * bRe[k];
            }
        }
    }
}

#ifdef KV_CONVOLVER_AVX2
/// The same, four outputs and eight bins at a time: each kernel value loaded serves four
/// outputs, so the loads no longer outnumber the fused multiply-adds.
KV_CONVOLVER_AVX2 void sumRunsAvx2(float* sumRe, float* sumIm, float const* kernelRe, float const* kernelIm,
                                   float const* const* spectraRe, float const* const* spectraIm,
                                   std::uint64_t count, std::uint64_t outputs, std::uint64_t bins) noexcept {
    constexpr std::uint64_t group = 4;
    std::uint64_t j = 0;
    for (; j + group <= outputs; j += group) {
        std::uint64_t k = 0;
        for (; k + 8 <= bins; k += 8) {
            __m256 re[group], im[group];
            for (std::uint64_t q = 0; q < group; ++q) re[q] = im[q] = _mm256_setzero_ps();
            for (std::uint64_t i = 0; i < count; ++i) {
                __m256 const aRe = _mm256_loadu_ps(kernelRe + i * bins + k);
                __m256 const aIm = _mm256_loadu_ps(kernelIm + i * bins + k);
                for (std::uint64_t q = 0; q < group; ++q) {
                    __m256 const bRe = _mm256_loadu_ps(spectraRe[count - 1 + j + q - i] + k);
                    __m256 const bIm = _mm256_loadu_ps(spectraIm[count - 1 + j + q - i] + k);
                    re[q] = _mm256_fnmadd_ps(aIm, bIm, _mm256_fmadd_ps(aRe, bRe, re[q]));
                    im[q] = _mm256_fmadd_ps(aIm, bRe, _mm256_fmadd_ps(aRe, bIm, im[q]));
                }
            }
            for (std::uint64_t q = 0; q < group; ++q) {
                _mm256_storeu_ps(sumRe + (j + q) * bins + k, re[q]);
                _mm256_storeu_ps(sumIm + (j + q) * bins + k, im[q]);
            }
        }
        // The last bin (Nyquist): the four outputs' sums side by side, so that their chains
        // of multiply-adds overlap instead of waiting on one another.
        for (; k < bins; ++k) {
            float re[group] = {}, im[group] = {};
            for (std::uint64_t i = 0; i < count; ++i) {
                float const aRe = kernelRe[i * bins + k], aIm = kernelIm[i * bins + k];
                for (std::uint64_t q = 0; q < group; ++q) {
                    float const bRe = spectraRe[count - 1 + j + q - i][k], bIm = spectraIm[count - 1 + j + q - i][k];
                    re[q] += aRe * bRe - aIm * bIm;
                    im[q] += aRe * bIm + aIm * bRe;
                }
            }
            for (std::uint64_t q = 0; q < group; ++q) {
                sumRe[(j + q) * bins + k] = re[q];
                sumIm[(j + q) * bins + k] = im[q];
            }
        }
    }
    if (j < outputs)
        sumRunsBaseline(sumRe + j * bins, sumIm + j * bins, kernelRe, kernelIm, spectraRe + j, spectraIm + j, count,
                        outputs - j, bins);
}

using SumRuns = void (*)(float*, float*, float const*, float const*, float const* const*, float const* const*,
                         std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
SumRuns const sumRuns = processorHasAvx2Fma() ? sumRunsAvx2 : sumRunsBaseline;
#else
constexpr auto sumRuns = sumRunsBaseline;
#endif

constexpr std::uint64_t lanes = ConvolutionKernel::blockLanes;

/// The older partitions' sums of two consecutive tail partitions in one sweep, over bin
/// blocks [from, to): with X_j the history entry at position (first + j − 1) mod ring (the
/// j-th newest complete partition) and H_i kernel partition i, both bin-block-major (see
/// `ConvolutionKernel::Partitions::blocked`),
///   rest    = Σ over j = 1 … count − 1 of H_j × X_j,
///   partial = Σ over j = 1 … count − 2 of H_(j+1) × X_j,
/// the next partition's sum but for its newest input. Each spectrum entry read serves two
/// products, halving what the sweep streams from the cache. Each block is written, not added.
void sumBlockedBaseline(float* restRe, float* restIm, float* partialRe, float* partialIm, float const* kernel,
                        float const* history, std::uint64_t count, std::uint64_t ring, std::uint64_t first,
                        std::uint64_t from, std::uint64_t to) noexcept {
    for (std::uint64_t b = from; b < to; ++b) {
        float re[lanes] = {}, im[lanes] = {}, nextRe[lanes] = {}, nextIm[lanes] = {};
        float const* const kernelBlock = kernel + b * count * 2 * lanes;
        float const* const historyBlock = history + b * ring * 2 * lanes;
        std::uint64_t q = first;
        for (std::uint64_t j = 1; j < count; ++j) {
            float const* __restrict const a = kernelBlock + j * 2 * lanes;
            float const* __restrict const x = historyBlock + q * 2 * lanes;
            for (std::uint64_t l = 0; l < lanes; ++l) {
                re[l] += a[l] * x[l] - a[lanes + l] * x[lanes + l];
                im[l] += a[l] * x[lanes + l] + a[lanes + l] * x[l];
            }
            if (j + 1 < count) {
                float const* __restrict const c = a + 2 * lanes;
                for (std::uint64_t l = 0; l < lanes; ++l) {
                    nextRe[l] += c[l] * x[l] - c[lanes + l] * x[lanes + l];
                    nextIm[l] += c[l] * x[lanes + l] + c[lanes + l] * x[l];
                }
            }
            if (++q == ring) q = 0;
        }
        std::copy_n(re, lanes, restRe + b * lanes);
        std::copy_n(im, lanes, restIm + b * lanes);
        std::copy_n(nextRe, lanes, partialRe + b * lanes);
        std::copy_n(nextIm, lanes, partialIm + b * lanes);
    }
}

#ifdef KV_CONVOLVER_AVX2
/// The same, a block of eight bins per vector: each kernel partition is loaded once and
/// serves both sums, the two sums' four parts being eight independent chains of fused
/// multiply-adds.
KV_CONVOLVER_AVX2 void sumBlockedAvx2(float* restRe, float* restIm, float* partialRe, float* partialIm,
                                      float const* kernel, float const* history, std::uint64_t count,
                                      std::uint64_t ring, std::uint64_t first, std::uint64_t from,
                                      std::uint64_t to) noexcept {
    if (count < 2) {
        for (std::uint64_t b = from; b < to; ++b) {
            std::fill_n(restRe + b * lanes, lanes, 0.0f);
            std::fill_n(restIm + b * lanes, lanes, 0.0f);
            std::fill_n(partialRe + b * lanes, lanes, 0.0f);
            std::fill_n(partialIm + b * lanes, lanes, 0.0f);
        }
        return;
    }
    for (std::uint64_t b = from; b < to; ++b) {
        float const* const kernelBlock = kernel + b * count * 2 * lanes;
        float const* const historyBlock = history + b * ring * 2 * lanes;
        __m256 const zero = _mm256_setzero_ps();
        SplitComplexSum rest(zero, zero), next(zero, zero);
        __m256 aRe = _mm256_loadu_ps(kernelBlock + 2 * lanes), aIm = _mm256_loadu_ps(kernelBlock + 3 * lanes);
        std::uint64_t q = first;
        for (std::uint64_t j = 1; j + 1 < count; ++j) {
            float const* const x = historyBlock + q * 2 * lanes;
            if (++q == ring) q = 0;
            float const* const c = kernelBlock + (j + 1) * 2 * lanes;
            __m256 const xRe = _mm256_loadu_ps(x), xIm = _mm256_loadu_ps(x + lanes);
            __m256 const cRe = _mm256_loadu_ps(c), cIm = _mm256_loadu_ps(c + lanes);
            rest.add(aRe, aIm, xRe, xIm);
            next.add(cRe, cIm, xRe, xIm);
            aRe = cRe;
            aIm = cIm;
        }
        // The oldest partition's product belongs to this partition's sum only.
        float const* const x = historyBlock + q * 2 * lanes;
        __m256 const xRe = _mm256_loadu_ps(x), xIm = _mm256_loadu_ps(x + lanes);
        rest.add(aRe, aIm, xRe, xIm);
        rest.store(restRe + b * lanes, restIm + b * lanes);
        next.store(partialRe + b * lanes, partialIm + b * lanes);
    }
}

using SumBlocked = void (*)(float*, float*, float*, float*, float const*, float const*, std::uint64_t,
                            std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) noexcept;
SumBlocked const sumBlocked = processorHasAvx2Fma() ? sumBlockedAvx2 : sumBlockedBaseline;
#else
constexpr auto sumBlocked = sumBlockedBaseline;
#endif

void zero(std::vector<float>& v) noexcept {
    std::fill(v.begin(), v.end(), 0.0f);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Uniform

void Convolver::Uniform::prepare(ConvolutionKernel::Partitions const& run, bool isImmediate) {
    std::uint64_t const n = run.partitionSize;
    // A batch of partitions transforms all its inputs before any sum reads them: the ring
    // keeps the oldest spectrum the first sum needs while the batch's newest are stored.
    ring = std::max<std::uint64_t>(run.count, 1) + (isImmediate ? batchPartitions - 1 : 0);
    std::uint64_t const sums = isImmediate ? batchPartitions : 1;
    std::uint64_t const padded = run.blocks * lanes;
    fft.prepare(2 * n);
    input.assign(2 * n, 0.0f);
    historyRe.assign(isImmediate ? run.bins * ring : 0, 0.0f);
    historyIm.assign(isImmediate ? run.bins * ring : 0, 0.0f);
    blockedHistory.assign(isImmediate ? 0 : run.blocks * ring * 2 * lanes, 0.0f);
    newestRe.assign(isImmediate ? 0 : 2 * padded, 0.0f);
    newestIm.assign(isImmediate ? 0 : 2 * padded, 0.0f);
    restRe.assign(padded, 0.0f);
    restIm.assign(padded, 0.0f);
    partialRe.assign(isImmediate ? 0 : padded, 0.0f);
    partialIm.assign(isImmediate ? 0 : padded, 0.0f);
    secondOfPair = false;
    sumRe.assign(run.bins * sums, 0.0f);
    sumIm.assign(run.bins * sums, 0.0f);
    timeOut.assign(2 * n, 0.0f);
    overlap.assign(n, 0.0f);
    block.assign(n, 0.0f);
    partitions = &run;
    immediate = isImmediate;
    slot = 0;
    fill = 0;
    restDone = 0;
}

void Convolver::Uniform::reset() noexcept {
    zero(input);
    zero(historyRe);
    zero(historyIm);
    zero(blockedHistory);
    zero(newestRe);
    zero(newestIm);
    zero(restRe);
    zero(restIm);
    zero(partialRe);
    zero(partialIm);
    secondOfPair = false;
    zero(sumRe);
    zero(sumIm);
    zero(timeOut);
    zero(overlap);
    zero(block);
    slot = 0;
    fill = 0;
    restDone = 0;
}

void Convolver::Uniform::transformAndSum() noexcept {
    ConvolutionKernel::Partitions const& run = *partitions;
    std::uint64_t const bins = run.bins;
    std::uint64_t const next = (slot + 1) % ring;
    // The tail keeps its newest two spectra: the second partition of a pair also needs the
    // first's, whose product its pair's sweep could not know.
    std::uint64_t const padded = run.blocks * lanes;
    std::uint64_t const newestAt = secondOfPair ? padded : 0;
    bool const own = inputSource == nullptr;
    if (own) {
        float* const toRe = immediate ? historyRe.data() + next * bins : newestRe.data() + newestAt;
        float* const toIm = immediate ? historyIm.data() + next * bins : newestIm.data() + newestAt;
        fft.forward(input, {toRe, bins}, {toIm, bins});
    }
    Uniform const& side = own ? *this : *inputSource;
    float const* const xRe = immediate ? side.historyRe.data() + next * bins : side.newestRe.data() + newestAt;
    float const* const xIm = immediate ? side.historyIm.data() + next * bins : side.newestIm.data() + newestAt;
    std::array<Product, 2> products{Product{run.re.data(), run.im.data(), xRe, xIm}, Product{}};
    std::uint64_t count = 1;
    float const* fromRe = restRe.data();
    float const* fromIm = restIm.data();
    if (!immediate && secondOfPair) {
        fromRe = partialRe.data();
        fromIm = partialIm.data();
        if (run.count > 1)
            products[count++] = {run.re.data() + bins, run.im.data() + bins, side.newestRe.data(),
                                 side.newestIm.data()};
    }
    sumProducts(sumRe.data(), sumIm.data(), fromRe, fromIm, products.data(), count, bins);
    fft.inverse({sumRe.data(), bins}, {sumIm.data(), bins}, timeOut);
    if (!immediate && own) {
        // Into the blocked ring, at the position the oldest spectrum (no longer read) held.
        std::uint64_t const position = next == 0 ? 0 : ring - next;
        // Plain loops of a known length: a library copy call per 32 bytes costs more than the copy.
        for (std::uint64_t b = 0; b < run.blocks; ++b) {
            float* __restrict const to = blockedHistory.data() + (b * ring + position) * 2 * lanes;
            for (std::uint64_t l = 0; l < lanes; ++l) {
                to[l] = xRe[b * lanes + l];
                to[lanes + l] = xIm[b * lanes + l];
            }
        }
    }
}

void Convolver::Uniform::finishPartition() noexcept {
    ConvolutionKernel::Partitions const& run = *partitions;
    std::uint64_t const n = run.partitionSize;
    if (!immediate) {
        sumTailRestUpTo(run.blocks);
        transformAndSum();
        for (std::uint64_t i = 0; i < n; ++i) block[i] = timeOut[i] + overlap[i];
        secondOfPair = !secondOfPair;
    }
    std::copy(timeOut.begin() + static_cast<std::ptrdiff_t>(n), timeOut.end(), overlap.begin());
    slot = (slot + 1) % ring;

    // Everything but the newest partition's product is known now, so the next transform
    // step costs a single product however long the response is. The head needs the sum at
    // its next call; the tail only at its partition's end, and sums it along the way.
    // The first sum into rest starts it from zero (with a single partition it stays zero).
    restDone = 0;
    if (immediate) sumRestUpTo(run.count - 1);
    std::fill(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
    fill = 0;
}

void Convolver::Uniform::sumRestUpTo(std::uint64_t upTo) noexcept {
    ConvolutionKernel::Partitions const& run = *partitions;
    std::uint64_t const bins = run.bins;
    std::uint64_t const last = std::min(upTo, run.count - 1);
    // A few products at a time, each sum reading and writing rest once; the first sum of a
    // partition starts rest from zero.
    constexpr std::uint64_t batch = 16;
    std::array<Product, batch> products;
    Uniform const& side = inputSource == nullptr ? *this : *inputSource;
    while (restDone < last) {
        std::uint64_t const count = std::min(batch, last - restDone);
        // Product i pairs kernel partition i with the input i − 1 partitions older than the
        // newest complete one, walking the ring backwards.
        std::uint64_t older = (slot + ring - restDone % ring) % ring;
        for (std::uint64_t j = 0; j < count; ++j) {
            std::uint64_t const i = restDone + 1 + j;
            products[j] = {run.re.data() + i * bins, run.im.data() + i * bins, side.historyRe.data() + older * bins,
                           side.historyIm.data() + older * bins};
            older = older == 0 ? ring - 1 : older - 1;
        }
        bool const first = restDone == 0;
        sumProducts(restRe.data(), restIm.data(), first ? nullptr : restRe.data(), first ? nullptr : restIm.data(),
                    products.data(), count, bins);
        restDone += count;
    }
}

void Convolver::Uniform::sumTailRestUpTo(std::uint64_t upTo) noexcept {
    ConvolutionKernel::Partitions const& run = *partitions;
    std::uint64_t const last = std::min(upTo, run.blocks);
    // The second partition of a pair has its sum but for its newest products already.
    if (secondOfPair || restDone >= last) return;
    // Product 1 pairs kernel partition 1 with the newest complete partition.
    std::uint64_t const first = slot == 0 ? 0 : ring - slot;
    Uniform const& side = inputSource == nullptr ? *this : *inputSource;
    sumBlocked(restRe.data(), restIm.data(), partialRe.data(), partialIm.data(), run.blocked.data(),
               side.blockedHistory.data(), run.count, ring, first, restDone, last);
    restDone = last;
}

void Convolver::Uniform::process(std::span<float const> in, std::span<float> out) noexcept {
    if (!hasPartitions()) return;
    std::uint64_t const n = partitions->partitionSize;
    std::uint64_t const length = std::min<std::uint64_t>({in.size(), out.size(), n - fill});
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length),
              input.begin() + static_cast<std::ptrdiff_t>(fill));
    if (immediate) {
        // After a batch the older products are summed when a partition is next taken in
        // part. The rest of the partition's input is still zero, so this transform is exact
        // for every sample received so far.
        sumRestUpTo(partitions->count - 1);
        transformAndSum();
        for (std::uint64_t i = 0; i < length; ++i) out[i] += timeOut[fill + i] + overlap[fill + i];
    } else {
        for (std::uint64_t i = 0; i < length; ++i) out[i] += block[fill + i];
        // The older products' bins in proportion to the partition filled, the last share at its end.
        if (fill + length < n) sumTailRestUpTo(partitions->blocks * (fill + length) / n);
    }
    fill += length;
    if (fill == n) finishPartition();
}

void Convolver::Uniform::processPartitions(float const* in, float* out, std::uint64_t count) noexcept {
    if (!hasPartitions() || count == 0) return;
    ConvolutionKernel::Partitions const& run = *partitions;
    std::uint64_t const n = run.partitionSize;
    std::uint64_t const bins = run.bins;
    count = std::min(count, batchPartitions);
    if (inputSource == nullptr) {
        for (std::uint64_t j = 0; j < count; ++j) {
            std::copy_n(in + j * n, n, input.begin());
            std::uint64_t const to = (slot + 1 + j) % ring;
            fft.forward(input, {historyRe.data() + to * bins, bins}, {historyIm.data() + to * bins, bins});
        }
    }
    Uniform const& side = inputSource == nullptr ? *this : *inputSource;
    // The input spectra the batch's sums read, oldest first: output j pairs kernel
    // partition i with entry (partitions − 1) + j − i.
    std::array<float const*, maxHeadPartitions + batchPartitions> spectraRe{}, spectraIm{};
    std::uint64_t const window = run.count - 1 + count;
    for (std::uint64_t t = 0; t < window; ++t) {
        std::uint64_t const from = (slot + 1 + ring * 2 + t - (run.count - 1)) % ring;
        spectraRe[t] = side.historyRe.data() + from * bins;
        spectraIm[t] = side.historyIm.data() + from * bins;
    }
    sumRuns(sumRe.data(), sumIm.data(), run.re.data(), run.im.data(), spectraRe.data(), spectraIm.data(), run.count,
            count, bins);
    for (std::uint64_t j = 0; j < count; ++j) {
        fft.inverse({sumRe.data() + j * bins, bins}, {sumIm.data() + j * bins, bins}, timeOut);
        float* const to = out + j * n;
        for (std::uint64_t i = 0; i < n; ++i) to[i] += timeOut[i] + overlap[i];
        std::copy(timeOut.begin() + static_cast<std::ptrdiff_t>(n), timeOut.end(), overlap.begin());
    }
    slot = (slot + count) % ring;
    std::fill(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
    restDone = 0;
}

void Convolver::Uniform::copyInputFrom(Uniform const& other) noexcept {
    std::copy(other.input.begin(), other.input.end(), input.begin());
    std::copy(other.historyRe.begin(), other.historyRe.end(), historyRe.begin());
    std::copy(other.historyIm.begin(), other.historyIm.end(), historyIm.begin());
    std::copy(other.blockedHistory.begin(), other.blockedHistory.end(), blockedHistory.begin());
    std::copy(other.newestRe.begin(), other.newestRe.end(), newestRe.begin());
    std::copy(other.newestIm.begin(), other.newestIm.end(), newestIm.begin());
}

void Convolver::Uniform::copyStateFrom(Uniform const& other) noexcept {
    copyInputFrom(other);
    std::copy(other.partialRe.begin(), other.partialRe.end(), partialRe.begin());
    std::copy(other.partialIm.begin(), other.partialIm.end(), partialIm.begin());
    secondOfPair = other.secondOfPair;
    std::copy(other.restRe.begin(), other.restRe.end(), restRe.begin());
    std::copy(other.restIm.begin(), other.restIm.end(), restIm.begin());
    std::copy(other.sumRe.begin(), other.sumRe.end(), sumRe.begin());
    std::copy(other.sumIm.begin(), other.sumIm.end(), sumIm.begin());
    std::copy(other.timeOut.begin(), other.timeOut.end(), timeOut.begin());
    std::copy(other.overlap.begin(), other.overlap.end(), overlap.begin());
    std::copy(other.block.begin(), other.block.end(), block.begin());
    slot = other.slot;
    fill = other.fill;
    restDone = other.restDone;
}

// ---------------------------------------------------------------------------------------
// Convolver

void Convolver::prepare(std::shared_ptr<ConvolutionKernel const> newKernel, std::uint64_t channels) {
    std::vector<ChannelState> newStates(channels);
    // A kernel without channel entries (built, then emptied) has nothing to convolve with:
    // the states stay without partitions and play silence.
    if (newKernel != nullptr && channels > 0 && !newKernel->channels.empty()) {
        std::uint64_t const kernelChannels = newKernel->channels.size();
        for (std::uint64_t c = 0; c < channels; ++c) {
            ConvolutionKernel::Channel const& source = newKernel->channels[c % kernelChannels];
            newStates[c].head.prepare(source.head, true);
            newStates[c].hasTail = source.tail.count > 0;
            if (newStates[c].hasTail) newStates[c].tail.prepare(source.tail, false);
        }
    }
    std::uint64_t reach = 0;
    for (ChannelState const& state : newStates)
        reach = std::max(reach, state.head.inputReach() + (state.hasTail ? state.tail.inputReach() : 0));
    bool shareable = false;
    if (newKernel != nullptr && channels >= 2 && newKernel->channels.size() >= 2) {
        auto alike = [](ConvolutionKernel::Partitions const& a, ConvolutionKernel::Partitions const& b) {
            return a.partitionSize == b.partitionSize && a.count == b.count && a.bins == b.bins && a.blocks == b.blocks;
        };
        ConvolutionKernel::Channel const& first = newKernel->channels[0];
        ConvolutionKernel::Channel const& second = newKernel->channels[1];
        shareable = alike(first.head, second.head) && alike(first.tail, second.tail);
    }
    std::vector<float> newScratch(ConvolutionKernel::headPartitionFrames * Uniform::batchPartitions, 0.0f);
    states = std::move(newStates);
    scratch = std::move(newScratch);
    kernel = std::move(newKernel);
    agreeAfter = reach;
    equalFrames = reach;
    inputShareable = shareable;
}

void Convolver::reset() noexcept {
    for (ChannelState& state : states) {
        state.head.reset();
        if (state.hasTail) state.tail.reset();
        state.followsFirst = false;
        state.sharesInput = false;
    }
    equalFrames = agreeAfter;
}

void Convolver::convolveChannel(ChannelState& state, float const* in, float* out, std::uint64_t frames,
                                ChannelState* sharer, float* sharerOut) noexcept {
    // A head without partitions convolves with nothing. A head whose partition size is
    // 0 (a kernel built from a block without channels) would also make every chunk
    // below 0 frames long and never advance: both are silence.
    if (!state.head.hasPartitions()) {
        std::fill_n(out, frames, 0.0f);
        if (sharer != nullptr) std::fill_n(sharerOut, frames, 0.0f);
        return;
    }
    std::uint64_t const n = state.head.partitionSize();
    std::uint64_t done = 0;
    while (done < frames) {
        // Whole head partitions, several at a time: their transforms and sums go as one batch.
        if (state.head.filled() == 0 && frames - done >= 2 * n && n <= ConvolutionKernel::headPartitionFrames) {
            std::uint64_t const count = std::min((frames - done) / n, Uniform::batchPartitions);
            std::copy_n(in + done, count * n, scratch.data());
            for (ChannelState* s : {&state, sharer}) {
                if (s == nullptr) continue;
                float* const to = (s == &state ? out : sharerOut) + done;
                std::fill_n(to, count * n, 0.0f);
                s->head.processPartitions(scratch.data(), to, count);
                if (s->hasTail)
                    for (std::uint64_t j = 0; j < count; ++j)
                        s->tail.process({scratch.data() + j * n, n}, {to + j * n, n});
            }
            done += count * n;
            continue;
        }
        // No chunk crosses a head partition end, nor (1024 being a multiple of 64) a
        // tail partition end.
        std::uint64_t const chunk = std::min({n - state.head.filled(), frames - done,
                                              static_cast<std::uint64_t>(scratch.size())});
        if (chunk == 0) {
            std::fill(out + done, out + frames, 0.0f);
            if (sharer != nullptr) std::fill(sharerOut + done, sharerOut + frames, 0.0f);
            break;
        }
        std::copy_n(in + done, chunk, scratch.data());
        std::span<float const> const source(scratch.data(), chunk);
        for (ChannelState* s : {&state, sharer}) {
            if (s == nullptr) continue;
            std::span<float> const target((s == &state ? out : sharerOut) + done, chunk);
            std::fill(target.begin(), target.end(), 0.0f);
            s->head.process(source, target);
            if (s->hasTail) s->tail.process(source, target);
        }
        done += chunk;
    }
}

void Convolver::process(ConstAudioBlock input, AudioBlock output) noexcept {
    std::uint64_t const frames = std::min(input.frameCount, output.frameCount);
    std::uint64_t const common =
        std::min({static_cast<std::uint64_t>(states.size()), input.channelCount, output.channelCount});
    auto silence = [&](std::uint64_t from) {
        for (std::uint64_t c = from; c < output.channelCount; ++c)
            std::fill_n(output.channel(c), frames, 0.0f);
    };
    if (kernel == nullptr || common == 0) {
        silence(0);
        return;
    }
    if (frames == 0) return;

    // Channel 1 fed channel 0's samples for as long as its state reaches back holds channel
    // 0's state on the input side, and with channel 0's response the whole of it. With a
    // mono response it would only repeat channel 0's work: it copies channel 0's output.
    // With its own response it reads channel 0's input spectra instead of transforming the
    // same input again. Either way it takes channel 0's state back (the state it would have
    // had) on the first block where its samples differ. Decided before any output is
    // written, since the output may be the input.
    bool const sidesEqual =
        common >= 2 && (input.channel(1) == input.channel(0) ||
                        std::memcmp(input.channel(1), input.channel(0), frames * sizeof(float)) == 0);
    bool const statesAgree = sidesEqual && equalFrames >= agreeAfter;
    equalFrames = sidesEqual ? std::min(agreeAfter, equalFrames + frames) : 0;
    bool const secondFollows = statesAgree && kernel->channels.size() == 1;
    bool const secondShares = statesAgree && !secondFollows && inputShareable;
    if (common >= 2 && states[1].followsFirst && !secondFollows) {
        states[1].head.copyStateFrom(states[0].head);
        if (states[1].hasTail) states[1].tail.copyStateFrom(states[0].tail);
        states[1].followsFirst = false;
    }
    if (common >= 2 && states[1].sharesInput && !secondShares) {
        states[1].head.copyInputFrom(states[0].head);
        if (states[1].hasTail) states[1].tail.copyInputFrom(states[0].tail);
        states[1].sharesInput = false;
    }
    for (std::uint64_t c = 0; c < common; ++c) {
        if (c == 1 && secondFollows) {
            if (output.channel(1) != output.channel(0))
                std::memmove(output.channel(1), output.channel(0), frames * sizeof(float));
            states[1].followsFirst = true;
            continue;
        }
        if (c == 1 && secondShares) continue;  // convolved with channel 0
        if (c == 0 && secondShares) {
            ChannelState& second = states[1];
            second.sharesInput = true;
            second.head.readInputOf(&states[0].head);
            if (second.hasTail) second.tail.readInputOf(&states[0].tail);
            convolveChannel(states[0], input.channel(0), output.channel(0), frames, &second, output.channel(1));
            second.head.readInputOf(nullptr);
            if (second.hasTail) second.tail.readInputOf(nullptr);
            continue;
        }
        convolveChannel(states[c], input.channel(c), output.channel(c), frames);
    }
    silence(common);
}

}  // namespace kv::dsp

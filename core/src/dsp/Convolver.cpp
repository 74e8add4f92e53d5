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

/// acc += Σ kernel × input over `count` products and `bins` complex values: the
/// accumulator is read and written once per sum, not once per product.
void sumProductsBaseline(float* __restrict accRe, float* __restrict accIm, Product const* products,
                         std::uint64_t count, std::uint64_t bins) noexcept {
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

/// The same, 16 bins at a time with the products inside: eight independent chains of
/// fused multiply-adds keep the unit busy while each waits for its last result.
KV_CONVOLVER_AVX2 void sumProductsAvx2(float* __restrict accRe, float* __restrict accIm, Product const* products,
                                       std::uint64_t count, std::uint64_t bins) noexcept {
    std::uint64_t k = 0;
    for (; k + 16 <= bins; k += 16) {
        __m256 re0 = _mm256_loadu_ps(accRe + k), re1 = _mm256_loadu_ps(accRe + k + 8);
        __m256 im0 = _mm256_loadu_ps(accIm + k), im1 = _mm256_loadu_ps(accIm + k + 8);
        __m256 reCross0 = _mm256_setzero_ps(), reCross1 = _mm256_setzero_ps();
        __m256 imCross0 = _mm256_setzero_ps(), imCross1 = _mm256_setzero_ps();
        for (std::uint64_t p = 0; p < count; ++p) {
            Product const& product = products[p];
            __m256 const aRe0 = _mm256_loadu_ps(product.kernelRe + k), aRe1 = _mm256_loadu_ps(product.kernelRe + k + 8);
            __m256 const aIm0 = _mm256_loadu_ps(product.kernelIm + k), aIm1 = _mm256_loadu_ps(product.kernelIm + k + 8);
            __m256 const bRe0 = _mm256_loadu_ps(product.inputRe + k), bRe1 = _mm256_loadu_ps(product.inputRe + k + 8);
            __m256 const bIm0 = _mm256_loadu_ps(product.inputIm + k), bIm1 = _mm256_loadu_ps(product.inputIm + k + 8);
            re0 = _mm256_fmadd_ps(aRe0, bRe0, re0);
            re1 = _mm256_fmadd_ps(aRe1, bRe1, re1);
            reCross0 = _mm256_fmadd_ps(aIm0, bIm0, reCross0);
            reCross1 = _mm256_fmadd_ps(aIm1, bIm1, reCross1);
            im0 = _mm256_fmadd_ps(aRe0, bIm0, im0);
            im1 = _mm256_fmadd_ps(aRe1, bIm1, im1);
            imCross0 = _mm256_fmadd_ps(aIm0, bRe0, imCross0);
            imCross1 = _mm256_fmadd_ps(aIm1, bRe1, imCross1);
        }
        _mm256_storeu_ps(accRe + k, _mm256_sub_ps(re0, reCross0));
        _mm256_storeu_ps(accRe + k + 8, _mm256_sub_ps(re1, reCross1));
        _mm256_storeu_ps(accIm + k, _mm256_add_ps(im0, imCross0));
        _mm256_storeu_ps(accIm + k + 8, _mm256_add_ps(im1, imCross1));
    }
    for (; k < bins; ++k) {
        float re = accRe[k], im = accIm[k];
        for (std::uint64_t p = 0; p < count; ++p) {
            Product const& product = products[p];
            re += product.kernelRe[k] * product.inputRe[k] - product.kernelIm[k] * product.inputIm[k];
            im += product.kernelRe[k] * product.inputIm[k] + product.kernelIm[k] * product.inputRe[k];
        }
        accRe[k] = re;
        accIm[k] = im;
    }
}

using SumProducts = void (*)(float*, float*, Product const*, std::uint64_t, std::uint64_t) noexcept;
SumProducts const sumProducts = processorHasAvx2Fma() ? sumProductsAvx2 : sumProductsBaseline;
#else
constexpr auto sumProducts = sumProductsBaseline;
#endif

void zero(std::vector<float>& v) noexcept {
    std::fill(v.begin(), v.end(), 0.0f);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Uniform

void Convolver::Uniform::prepare(ConvolutionKernel::Partitions const& run, bool isImmediate) {
    std::uint64_t const n = run.partitionSize;
    std::uint64_t const ring = std::max<std::uint64_t>(run.count, 1);
    fft.prepare(2 * n);
    input.assign(2 * n, 0.0f);
    historyRe.assign(run.bins * ring, 0.0f);
    historyIm.assign(run.bins * ring, 0.0f);
    restRe.assign(run.bins, 0.0f);
    restIm.assign(run.bins, 0.0f);
    sumRe.assign(run.bins, 0.0f);
    sumIm.assign(run.bins, 0.0f);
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
    zero(restRe);
    zero(restIm);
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
    std::uint64_t const ring = std::max<std::uint64_t>(run.count, 1);
    std::uint64_t const next = (slot + 1) % ring;
    float* xRe = historyRe.data() + next * bins;
    float* xIm = historyIm.data() + next * bins;
    fft.forward(input, {xRe, bins}, {xIm, bins});
    std::copy(restRe.begin(), restRe.end(), sumRe.begin());
    std::copy(restIm.begin(), restIm.end(), sumIm.begin());
    Product const newest{run.re.data(), run.im.data(), xRe, xIm};
    sumProducts(sumRe.data(), sumIm.data(), &newest, 1, bins);
    fft.inverse(sumRe, sumIm, timeOut);
}

void Convolver::Uniform::finishPartition() noexcept {
    ConvolutionKernel::Partitions const& run = *partitions;
    std::uint64_t const n = run.partitionSize;
    std::uint64_t const ring = std::max<std::uint64_t>(run.count, 1);
    if (!immediate) {
        sumRestUpTo(run.count - 1);
        transformAndSum();
        for (std::uint64_t i = 0; i < n; ++i) block[i] = timeOut[i] + overlap[i];
    }
    std::copy(timeOut.begin() + static_cast<std::ptrdiff_t>(n), timeOut.end(), overlap.begin());
    slot = (slot + 1) % ring;

    // Everything but the newest partition's product is known now, so the next transform
    // step costs a single product however long the response is. The head needs the sum at
    // its next call; the tail only at its partition's end, and sums it along the way.
    zero(restRe);
    zero(restIm);
    restDone = 0;
    if (immediate) sumRestUpTo(run.count - 1);
    std::fill(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
    fill = 0;
}

void Convolver::Uniform::sumRestUpTo(std::uint64_t upTo) noexcept {
    ConvolutionKernel::Partitions const& run = *partitions;
    std::uint64_t const bins = run.bins;
    std::uint64_t const ring = std::max<std::uint64_t>(run.count, 1);
    std::uint64_t const last = std::min(upTo, run.count - 1);
    // A few products at a time, each sum reading and writing rest once.
    constexpr std::uint64_t batch = 16;
    std::array<Product, batch> products;
    while (restDone < last) {
        std::uint64_t const count = std::min(batch, last - restDone);
        for (std::uint64_t j = 0; j < count; ++j) {
            std::uint64_t const i = restDone + 1 + j;
            std::uint64_t const older = (slot + ring - (i - 1)) % ring;
            products[j] = {run.re.data() + i * bins, run.im.data() + i * bins, historyRe.data() + older * bins,
                           historyIm.data() + older * bins};
        }
        sumProducts(restRe.data(), restIm.data(), products.data(), count, bins);
        restDone += count;
    }
}

void Convolver::Uniform::process(std::span<float const> in, std::span<float> out) noexcept {
    if (!hasPartitions()) return;
    std::uint64_t const n = partitions->partitionSize;
    std::uint64_t const length = std::min<std::uint64_t>({in.size(), out.size(), n - fill});
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length),
              input.begin() + static_cast<std::ptrdiff_t>(fill));
    if (immediate) {
        // The rest of the partition's input is still zero, so this transform is exact for
        // every sample received so far.
        transformAndSum();
        for (std::uint64_t i = 0; i < length; ++i) out[i] += timeOut[fill + i] + overlap[fill + i];
    } else {
        for (std::uint64_t i = 0; i < length; ++i) out[i] += block[fill + i];
        // The older products in proportion to the partition filled, the last share at its end.
        if (fill + length < n) sumRestUpTo((partitions->count - 1) * (fill + length) / n);
    }
    fill += length;
    if (fill == n) finishPartition();
}

void Convolver::Uniform::copyStateFrom(Uniform const& other) noexcept {
    std::copy(other.input.begin(), other.input.end(), input.begin());
    std::copy(other.historyRe.begin(), other.historyRe.end(), historyRe.begin());
    std::copy(other.historyIm.begin(), other.historyIm.end(), historyIm.begin());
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
    std::vector<float> newScratch(ConvolutionKernel::headPartitionFrames, 0.0f);
    states = std::move(newStates);
    scratch = std::move(newScratch);
    kernel = std::move(newKernel);
}

void Convolver::reset() noexcept {
    for (ChannelState& state : states) {
        state.head.reset();
        if (state.hasTail) state.tail.reset();
        state.followsFirst = false;
    }
}

void Convolver::convolveChannel(ChannelState& state, float const* in, float* out, std::uint64_t frames) noexcept {
    // A head without partitions convolves with nothing. A head whose partition size is
    // 0 (a kernel built from a block without channels) would also make every chunk
    // below 0 frames long and never advance: both are silence.
    if (!state.head.hasPartitions()) {
        std::fill_n(out, frames, 0.0f);
        return;
    }
    std::uint64_t done = 0;
    while (done < frames) {
        // No chunk crosses a head partition end, nor (1024 being a multiple of 64) a
        // tail partition end.
        std::uint64_t const chunk = std::min({state.head.partitionSize() - state.head.filled(), frames - done,
                                              static_cast<std::uint64_t>(scratch.size())});
        if (chunk == 0) {
            std::fill(out + done, out + frames, 0.0f);
            break;
        }
        std::copy_n(in + done, chunk, scratch.data());
        std::fill_n(out + done, chunk, 0.0f);
        std::span<float const> const source(scratch.data(), chunk);
        std::span<float> const target(out + done, chunk);
        state.head.process(source, target);
        if (state.hasTail) state.tail.process(source, target);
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

    // Channel 1 playing channel 0's response on channel 0's samples would only repeat its
    // work: it copies channel 0's output, and takes channel 0's state back (the state it
    // would have had) on the first block where its samples differ. Decided before any
    // output is written, since the output may be the input.
    bool const secondFollows =
        common >= 2 && kernel->channels.size() == 1 &&
        (input.channel(1) == input.channel(0) ||
         std::memcmp(input.channel(1), input.channel(0), frames * sizeof(float)) == 0);
    if (common >= 2 && states[1].followsFirst && !secondFollows) {
        states[1].head.copyStateFrom(states[0].head);
        if (states[1].hasTail) states[1].tail.copyStateFrom(states[0].tail);
        states[1].followsFirst = false;
    }
    for (std::uint64_t c = 0; c < common; ++c) {
        if (c == 1 && secondFollows) {
            if (output.channel(1) != output.channel(0))
                std::memmove(output.channel(1), output.channel(0), frames * sizeof(float));
            states[1].followsFirst = true;
            continue;
        }
        convolveChannel(states[c], input.channel(c), output.channel(c), frames);
    }
    silence(common);
}

}  // namespace kv::dsp

/*
 * Carries audio blocks between an outer and an inner sample rate, or copies them when no
 * conversion is needed. For each block, `toInner` fills `innerInputBuffer`, the inner samples are
 * expected in `innerOutputBuffer`, and `fromInner` brings them back through a ring queue. That
 * queue starts with the latency's worth of silence, which evens out blocks whose converted lengths
 * vary. `prepare` sizes every buffer and must come first.
 */
#include "kv/dsp/RateBridge.h"

#include <algorithm>
#include <cmath>

namespace kv::dsp {

std::uint64_t RateBridge::prepare(double outerRate, double innerRate, std::uint64_t newMaxBlock,
                                  std::uint64_t minLatency) {
    // The round trip is 0 exactly when the rates are within 0.5 Hz (or unusable): copy then.
    std::uint64_t const roundTrip = StreamResampler::roundTripDelay(outerRate, innerRate);
    bool const converting = roundTrip > 0;
    std::uint64_t newLatency = minLatency;
    std::uint64_t newInnerBlock = newMaxBlock;
    std::uint64_t outerCapacity = 0;
    if (converting) {
        newLatency = std::max(roundTrip, minLatency);
        toInnerResampler.prepare(outerRate, innerRate);
        fromInnerResampler.prepare(innerRate, outerRate);
        newInnerBlock = toInnerResampler.maxOutput(newMaxBlock);
        outerCapacity = fromInnerResampler.maxOutput(newInnerBlock);
    }
    // Room for the initial silence plus the most one block can add, since `hold` runs before
    // `release`. With latency 32 and a copied block of 64 that is 96 slots.
    std::uint64_t const fifoSize =
        std::max<std::uint64_t>(newLatency + (converting ? outerCapacity : newMaxBlock), 1);

    innerInputBuffer.assign(newInnerBlock, 0.0f);
    innerOutputBuffer.assign(newInnerBlock, 0.0f);
    outerOutput.assign(outerCapacity, 0.0f);
    fifo.assign(fifoSize, 0.0f);
    active = converting;
    latencyFrames = newLatency;
    maxOuterBlock = newMaxBlock;
    maxInnerBlock = newInnerBlock;
    return reset();
}

std::uint64_t RateBridge::reset() noexcept {
    if (active) {
        toInnerResampler.reset();
        fromInnerResampler.reset();
    }
    std::fill(fifo.begin(), fifo.end(), 0.0f);
    fifoRead = 0;
    fifoFill = std::min<std::uint64_t>(fifo.size(), latencyFrames);
    return fifoFill;
}

// Input beyond `maxOuterBlock` is ignored. When copying, the result is the count of samples now in
// `innerInputBuffer`.
std::uint64_t RateBridge::toInner(std::span<float const> input) noexcept {
    std::span<float const> const piece = input.first(std::min<std::uint64_t>(input.size(), maxOuterBlock));
    if (active) return toInnerResampler.process(piece, innerInputBuffer);
    std::copy(piece.begin(), piece.end(), innerInputBuffer.begin());
    return piece.size();
}

void RateBridge::fromInner(std::uint64_t n, std::span<float> output) noexcept {
    std::span<float const> source(innerOutputBuffer.data(), std::min<std::uint64_t>(n, maxInnerBlock));
    if (active) {
        std::uint64_t const made = fromInnerResampler.process(source, outerOutput);
        source = std::span<float const>(outerOutput.data(), made);
    }
    // Queueing first lets a block's own samples leave in the same call when the latency is zero.
    hold(source);
    release(output);
}

void RateBridge::hold(std::span<float const> input) noexcept {
    std::uint64_t const size = fifo.size();
    if (size == 0) return;
    // When space runs short the newest samples are dropped; what is already queued stays intact.
    std::uint64_t const count = std::min<std::uint64_t>(input.size(), size - fifoFill);
    // With size 10, read position 8 and fill 5, writing starts at 13 % 10 = 3.
    std::uint64_t write = (fifoRead + fifoFill) % size;
    for (std::uint64_t i = 0; i < count; ++i) {
        fifo[write] = input[i];
        if (++write == size) write = 0;
    }
    fifoFill += count;
}

void RateBridge::release(std::span<float> output) noexcept {
    std::uint64_t const size = fifo.size();
    std::uint64_t const count = std::min<std::uint64_t>(fifoFill, output.size());
    for (std::uint64_t i = 0; i < count; ++i) {
        output[i] = fifo[fifoRead];
        if (++fifoRead == size) fifoRead = 0;
    }
    // An underrun is padded with silence, so the output is always fully written.
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(count), output.end(), 0.0f);
    fifoFill -= count;
}

}  // namespace kv::dsp

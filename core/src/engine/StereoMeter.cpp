/*
 * Gathers peak and RMS levels of two channels between readings. add() feeds blocks of samples into
 * atomic totals once the meter is watched, and take() swaps those totals for zeros, so a reading
 * covers what came in since the one before.
 */
#include "kv/engine/StereoMeter.h"

#include <cmath>

namespace kv {

namespace {

float rmsOf(float sum, std::uint32_t count) noexcept {
    // Without samples the result is 0, not 0/0. Samples 0.5 and -0.5 give a sum of 0.5, and
    // sqrt(0.5 / 2) is 0.5.
    return count == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(count));
}

}  // namespace

StereoMeter::Reading StereoMeter::take() noexcept {
    Reading reading;
    reading.peakLeft = left.peak.exchange(0.0f, std::memory_order_relaxed);
    float const sumLeft = left.sumOfSquares.exchange(0.0f, std::memory_order_relaxed);
    std::uint32_t const countLeft = left.count.exchange(0, std::memory_order_relaxed);
    reading.peakRight = right.peak.exchange(0.0f, std::memory_order_relaxed);
    float const sumRight = right.sumOfSquares.exchange(0.0f, std::memory_order_relaxed);
    std::uint32_t const countRight = right.count.exchange(0, std::memory_order_relaxed);
    reading.rmsLeft = rmsOf(sumLeft, countLeft);
    reading.rmsRight = rmsOf(sumRight, countRight);
    return reading;
}

void StereoMeter::watch() noexcept {
    // Only the first call gets past this line; it discards whatever the totals held until then.
    if (watched.exchange(true, std::memory_order_relaxed)) return;
    (void)take();
}

void StereoMeter::addTo(Channel& channel, std::span<float const> samples) noexcept {
    // Summed locally, so the shared total is updated once per block, not once per sample.
    float sum = 0.0f;
    for (float const x : samples) sum += x * x;
    detail::raiseMax(channel.peak, detail::peakOf(samples));
    detail::addTo(channel.sumOfSquares, sum);
    channel.count.fetch_add(static_cast<std::uint32_t>(samples.size()), std::memory_order_relaxed);
}

void StereoMeter::add(std::span<float const> leftSamples, std::span<float const> rightSamples) noexcept {
    if (!isWatched()) return;
    addTo(left, leftSamples);
    addTo(right, rightSamples);
}

}  // namespace kv

/*
 * Hands audio measurements from the callback to a polling thread without locks. While active,
 * push() raises per-channel peaks, counts late callbacks and copies one channel into a ring; the
 * reader collects peaks with takePeak() and samples between read and written.
 */
#include "kv/audio/InputProbe.h"

#include <algorithm>
#include <cmath>

namespace kv {

InputProbe::InputProbe() : ring(new float[ringSize]()) {
    for (auto& peak : peaks) peak.store(0.0f, std::memory_order_relaxed);
}

void InputProbe::push(std::span<float const* const> inputs, std::size_t frames, double nowSeconds,
                      double sampleRate) noexcept {
    if (!active.load(std::memory_order_acquire)) return;
    // For 256 frames at 48,000 Hz the limit is 2 × 5.33 + 1, about 11.7 ms. A negative last means
    // there is no earlier callback to compare with.
    double const last = lastCallback;
    lastCallback = nowSeconds;
    // Late: the gap since the previous callback exceeds twice this callback's own length
    // plus 1 ms of scheduling slack.
    if (sampleRate > 0.0 && last >= 0.0 &&
        nowSeconds - last > 2.0 * static_cast<double>(frames) / sampleRate + 0.001)
        lateCallbacks.fetch_add(1, std::memory_order_relaxed);

    std::size_t const peaked = std::min(inputs.size(), peakChannels);
    for (std::size_t c = 0; c < peaked; ++c) {
        float const* samples = inputs[c];
        if (samples == nullptr) continue;
        float blockPeak = 0.0f;
        for (std::size_t i = 0; i < frames; ++i) blockPeak = std::max(blockPeak, std::fabs(samples[i]));
        if (blockPeak > peaks[c].load(std::memory_order_relaxed)) peaks[c].store(blockPeak, std::memory_order_relaxed);
    }

    if (channel >= inputs.size() || inputs[channel] == nullptr) return;
    float const* capture = inputs[channel];
    std::uint64_t const start = written.load(std::memory_order_relaxed);
    // The mask replaces a modulo, which requires ringSize to be a power of two.
    for (std::size_t i = 0; i < frames; ++i) ring[(start + i) & (ringSize - 1)] = capture[i];
    written.store(start + frames, std::memory_order_release);
}

float InputProbe::takePeak(std::size_t c) noexcept {
    return c < peakChannels ? peaks[c].exchange(0.0f, std::memory_order_relaxed) : 0.0f;
}

void InputProbe::activate() noexcept {
    for (auto& peak : peaks) peak.store(0.0f, std::memory_order_relaxed);
    // Skips samples left over from an earlier activation.
    read = written.load(std::memory_order_acquire);
    // Keeps the pause before activation from counting as a late callback.
    lastCallback = -1.0;
    active.store(true, std::memory_order_seq_cst);
}

}  // namespace kv

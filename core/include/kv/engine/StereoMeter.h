#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <span>

namespace kv {

namespace detail {

/// Raises an atomic float to at least `value` (compare-and-swap); any thread.
inline void raiseMax(std::atomic<float>& target, float value) noexcept {
    float seen = target.load(std::memory_order_relaxed);
    while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

/// Adds to an atomic float (compare-and-swap loop); any thread.
inline void addTo(std::atomic<float>& target, float value) noexcept {
    float seen = target.load(std::memory_order_relaxed);
    while (!target.compare_exchange_weak(seen, seen + value, std::memory_order_relaxed)) {
    }
}

/// The largest magnitude in a span; 0 when empty.
inline float peakOf(std::span<float const> samples) noexcept {
    float peak = 0.0f;
    for (float const x : samples) peak = std::max(peak, std::fabs(x));
    return peak;
}

}  // namespace detail

/// A stereo level meter between the audio thread and a reader: per channel the peak,
/// the sum of squares and the frame count since the last take. It measures only while
/// watched, so an unread meter costs nothing.
///
/// Threads: add on the audio thread (lock-free, no allocation); take, watch and unwatch
/// on any one reader thread. Every word is a relaxed atomic: a take may split one
/// piece's contribution, which a meter can afford.
class StereoMeter {
public:
    struct Reading {
        float peakLeft = 0.0f;
        float peakRight = 0.0f;
        float rmsLeft = 0.0f;
        float rmsRight = 0.0f;
    };

    // Reader.

    /// Empties the meter and gives what it gathered (RMS 0 for no frames).
    Reading take() noexcept;
    /// Starts measuring; a meter that was not watched is emptied first, so the first
    /// reading holds nothing stale.
    void watch() noexcept;
    void unwatch() noexcept { watched.store(false, std::memory_order_relaxed); }
    bool isWatched() const noexcept { return watched.load(std::memory_order_relaxed); }

    // Audio thread.

    /// Adds one piece (left and right may be the same span for mono); nothing while
    /// unwatched.
    void add(std::span<float const> left, std::span<float const> right) noexcept;

private:
    struct Channel {
        std::atomic<float> peak{0.0f};
        std::atomic<float> sumOfSquares{0.0f};
        std::atomic<std::uint32_t> count{0};
    };
    static void addTo(Channel& channel, std::span<float const> samples) noexcept;
    Channel left;
    Channel right;
    std::atomic<bool> watched{false};
};

}  // namespace kv

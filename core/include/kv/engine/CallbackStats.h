#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace kv {

/// Timing of the audio callbacks: how long each took against the audio it produced,
/// how regularly they came, and counts of overruns and late callbacks. One per engine.
///
/// Threads: push on the audio thread only (lock-free; it alone touches the previous-
/// callback record). The diagnostics reader exchanges the window statistics with their
/// reset values and reads the totals; every shared word is a relaxed atomic.
class CallbackStats {
public:
    /// What one callback measured; all zero when nothing was.
    struct Result {
        bool overran = false;
        bool late = false;
        std::int64_t busyNs = 0;
        std::int64_t budgetNs = 0;
        std::int64_t gapNs = 0;
        std::int64_t expectedNs = 0;
    };

    /// The window since the reader last took it.
    struct Window {
        std::int64_t callbacks = 0;
        std::int64_t busyTotalNs = 0;
        std::int64_t busyMaxNs = 0;
        std::int64_t gaps = 0;
        std::int64_t gapTotalNs = 0;
        std::int64_t jitterMaxNs = 0;
        std::int64_t smallestBlock = std::numeric_limits<std::int64_t>::max();
        std::int64_t largestBlock = 0;
    };

    // Audio thread.

    /// One callback that ran from `startNs` to `endNs` (monotonic) for `frames` frames.
    /// Nothing is counted for 0 frames or a rate that is not positive.
    Result push(std::int64_t startNs, std::int64_t endNs, std::uint64_t frames, double sampleRate) noexcept;

    // Reader.

    /// Gives the window and starts a new one.
    Window takeWindow() noexcept;
    std::int64_t callbacks() const noexcept { return totalCallbacks.load(std::memory_order_relaxed); }
    std::int64_t overruns() const noexcept { return totalOverruns.load(std::memory_order_relaxed); }
    std::int64_t lateCallbacks() const noexcept { return totalLate.load(std::memory_order_relaxed); }

private:
    // Audio thread only.
    bool hasPrevious = false;
    std::int64_t previousStart = 0;
    std::int64_t previousBudget = 0;

    std::atomic<std::int64_t> windowCallbacks{0};
    std::atomic<std::int64_t> busyTotal{0};
    std::atomic<std::int64_t> busyMax{0};
    std::atomic<std::int64_t> gapCount{0};
    std::atomic<std::int64_t> gapTotal{0};
    std::atomic<std::int64_t> jitterMax{0};
    std::atomic<std::int64_t> smallestBlock{std::numeric_limits<std::int64_t>::max()};
    std::atomic<std::int64_t> largestBlock{0};
    std::atomic<std::int64_t> totalCallbacks{0};
    std::atomic<std::int64_t> totalOverruns{0};
    std::atomic<std::int64_t> totalLate{0};
};

}  // namespace kv

/*
 * Measures how long audio callbacks take and how regularly they start. Each push compares the
 * callback's run time with the playing time of its block, and its distance from the previous start
 * with the previous block's playing time. The figures go into relaxed atomics, which takeWindow
 * reads and resets, while the running totals of callbacks, overruns and late starts carry on
 * across windows.
 */
#include "kv/engine/CallbackStats.h"

#include <algorithm>
#include <cstdlib>

namespace kv {

namespace {

void raise(std::atomic<std::int64_t>& target, std::int64_t value) noexcept {
    std::int64_t seen = target.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the test runs again on the current value, even if
    // takeWindow has just reset it.
    while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

void lower(std::atomic<std::int64_t>& target, std::int64_t value) noexcept {
    std::int64_t seen = target.load(std::memory_order_relaxed);
    while (value < seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

/// Gaps of a second or more (a pause, a device restart) and negative ones say nothing
/// about how regularly the callbacks come.
constexpr std::uint64_t longestGapNs = 999'999'999;

}  // namespace

CallbackStats::Result CallbackStats::push(std::int64_t startNs, std::int64_t endNs, std::uint64_t frames,
                                          double sampleRate) noexcept {
    Result result;
    // Written so that a NaN rate is turned away too; such a call counts nowhere and leaves the
    // previous start as it was.
    if (frames == 0 || !(sampleRate > 0.0)) return result;
    constexpr auto relaxed = std::memory_order_relaxed;
    std::int64_t const busy = std::max<std::int64_t>(endNs - startNs, 0);
    auto const budget = static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / sampleRate);
    result.busyNs = busy;
    result.budgetNs = budget;
    result.overran = busy > budget;

    busyTotal.fetch_add(busy, relaxed);
    windowCallbacks.fetch_add(1, relaxed);
    raise(busyMax, busy);
    lower(smallestBlock, static_cast<std::int64_t>(frames));
    raise(largestBlock, static_cast<std::int64_t>(frames));
    totalCallbacks.fetch_add(1, relaxed);
    if (result.overran) totalOverruns.fetch_add(1, relaxed);

    if (hasPrevious) {
        std::int64_t const gap = startNs - previousStart;
        result.gapNs = gap;
        result.expectedNs = previousBudget;
        // The cast turns a negative gap into a huge number, so one comparison rejects both kinds;
        // the result still reports the raw gap.
        if (static_cast<std::uint64_t>(gap) <= longestGapNs) {
            gapTotal.fetch_add(gap, relaxed);
            gapCount.fetch_add(1, relaxed);
            // 480 frames at 48000 Hz last 10 ms, so the next start is late beyond 18.5 ms; a gap
            // of 12 ms adds 2 ms of jitter only.
            raise(jitterMax, std::llabs(gap - previousBudget));
            // Late: 1.75 times the previous block's duration plus 1 ms after its start.
            result.late = static_cast<double>(gap) > static_cast<double>(previousBudget) * 1.75 + 1'000'000.0;
            if (result.late) totalLate.fetch_add(1, relaxed);
        }
    }
    // Also done after a rejected gap, so that the next one is measured from this callback.
    hasPrevious = true;
    previousStart = startNs;
    previousBudget = budget;
    return result;
}

CallbackStats::Window CallbackStats::takeWindow() noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    Window window;
    window.callbacks = windowCallbacks.exchange(0, relaxed);
    window.busyTotalNs = busyTotal.exchange(0, relaxed);
    window.busyMaxNs = busyMax.exchange(0, relaxed);
    window.gaps = gapCount.exchange(0, relaxed);
    window.gapTotalNs = gapTotal.exchange(0, relaxed);
    window.jitterMaxNs = jitterMax.exchange(0, relaxed);
    // Reset to the largest value so that the next block's size is always taken; a window without
    // callbacks reports that value.
    window.smallestBlock = smallestBlock.exchange(std::numeric_limits<std::int64_t>::max(), relaxed);
    window.largestBlock = largestBlock.exchange(0, relaxed);
    return window;
}

}  // namespace kv

#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace kv {

/// When a deliverable came to life and how long each start-up stage took after that.
/// Each stage time is in milliseconds since `made` and -1.0 until known; it is set once,
/// by whoever reaches the stage first (the plug-in core for the audio, the UI session and
/// the page's start-up report for the others).
///
/// Threads: `made` is written at construction only; the stage times are atomics that any
/// thread reads and `mark` sets by a compare-and-swap from -1.0, so a stage keeps its
/// first time.
struct StartupTimes {
    std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
    std::atomic<double> audioRunningMs{-1.0};
    std::atomic<double> editorOpenedMs{-1.0};
    std::atomic<double> firstPaintMs{-1.0};
    std::atomic<double> interactiveMs{-1.0};

    /// Milliseconds from `made` to now, on the steady clock.
    double elapsedMs() const noexcept {
        auto const nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - made);
        return static_cast<double>(nanoseconds.count()) / 1e6;
    }

    /// "Startup: audio running 212 ms, editor opened 480 ms, …" with the known stages only,
    /// or "Startup: nothing yet".
    std::string report() const;

    /// Sets a stage that is still unknown; false when it was set already.
    static bool mark(std::atomic<double>& stage, double ms) noexcept {
        double unknown = -1.0;
        return stage.compare_exchange_strong(unknown, ms, std::memory_order_relaxed);
    }
};

}  // namespace kv

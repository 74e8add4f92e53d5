#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kv {

/// The audio thread's side of calibration. The app's audio callback pushes every
/// callback's real input into it; the calibration steps read and reset it on the main
/// thread. It keeps the largest absolute sample of each of the first 32 input channels
/// since the reader last took it, the newest 65536 samples of one chosen channel, and a
/// count of callbacks that came late. The app's audio side owns it as a value member.
///
/// Threads: `push` on the audio thread only; everything else on the main thread, and
/// `channel`, `read` and `lastCallback` are changed only while `active` is clear.
/// Hand-over: the audio thread stores ring samples, then publishes `written` with release
/// ordering; the reader loads `written` with acquire ordering and copies only positions
/// below it, keeping well within the ring's length. A peak is raised with a plain
/// load-compare-store and taken with an exchange with 0, so a raise racing with the take
/// can be lost (it only shortens one reading).
class InputProbe {
public:
    static constexpr std::size_t ringSize = 65536;  // a power of two: positions are counts masked
    static constexpr std::size_t peakChannels = 32;

    InputProbe();  // allocates the ring
    InputProbe(InputProbe const&) = delete;
    InputProbe& operator=(InputProbe const&) = delete;

    // Audio thread: no allocation, no lock.
    /// One callback's input. nowSeconds: the monotonic clock in seconds; sampleRate: the
    /// rate the engine was prepared with (0 or less counts nothing late). A null channel
    /// pointer is skipped. Does nothing while inactive.
    void push(std::span<float const* const> inputs, std::size_t frames, double nowSeconds,
              double sampleRate) noexcept;

    // Main thread.
    /// Takes channel c's peak and leaves 0 in its place; 0 for channels from 32 on.
    float takePeak(std::size_t c) noexcept;
    /// While inactive only: clears the peaks, skips every sample not read yet, forgets the
    /// last callback (so the first one after this is never late), then activates.
    void activate() noexcept;
    void deactivate() noexcept { active.store(false, std::memory_order_seq_cst); }
    /// Sample number k of the stream (k below `written`, within the ring's length of it).
    float sampleAt(std::uint64_t k) const noexcept { return ring[k & (ringSize - 1)]; }

    // The fields the calibration steps read and set (see the thread notes above).
    std::unique_ptr<float[]> ring;                     ///< capture channel: sample k at k mod 65536
    std::array<std::atomic<float>, peakChannels> peaks;
    std::atomic<std::uint64_t> written{0};             ///< samples written to the ring; never wraps
    std::uint64_t read = 0;                            ///< samples the reader consumed
    std::size_t channel = 0;                           ///< input channel copied into the ring
    std::atomic<bool> active{false};
    double lastCallback = -1.0;                        ///< seconds; negative: none yet
    std::atomic<std::uint64_t> lateCallbacks{0};
};

}  // namespace kv

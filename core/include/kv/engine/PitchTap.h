#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace kv {

/// The tuner's view of a track's input: the last 65536 samples of its left input
/// (after the input gain), written while the tap is on. Made with its track, never
/// resized.
///
/// Threads: push on the audio thread (no allocation; each sample a relaxed atomic, the
/// count published with release). The tuner (one reader thread) calls listen, stop and
/// the reads, and owns `readPosition`; it reads the count with acquire and only the
/// samples below it that the writer has not yet overwritten (the newest 65536).
class PitchTap {
public:
    static constexpr std::uint64_t capacity = 65536;

    PitchTap();

    // Control thread, audio stopped.
    void prepare(double rate) noexcept { sampleRateHz.store(rate, std::memory_order_relaxed); }

    // Reader.

    /// Turns the tap on; a tap that was off starts reading from now, not from stale audio.
    void listen() noexcept;
    void stop() noexcept { on.store(false, std::memory_order_relaxed); }
    bool isOn() const noexcept { return on.load(std::memory_order_relaxed); }
    /// Samples written since the tap was made; sample n sits at n mod capacity.
    std::uint64_t written() const noexcept { return count.load(std::memory_order_acquire); }
    float sampleAt(std::uint64_t n) const noexcept {
        return ring[n % capacity].load(std::memory_order_relaxed);
    }
    double sampleRate() const noexcept { return sampleRateHz.load(std::memory_order_relaxed); }
    /// Where the tuner has read up to; the tuner's alone.
    std::uint64_t readPosition = 0;

    // Audio thread.

    /// Appends one piece while the tap is on.
    void push(std::span<float const> samples) noexcept;

private:
    std::unique_ptr<std::atomic<float>[]> ring;
    std::atomic<std::uint64_t> count{0};
    std::atomic<bool> on{false};
    std::atomic<double> sampleRateHz{48000.0};
};

}  // namespace kv

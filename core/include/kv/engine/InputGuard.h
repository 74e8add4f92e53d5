#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace kv {

/// Turns the input down when it keeps clipping: the input's peak is judged in 10 ms
/// windows, and when two windows in a row come out above 0 dBFS (after the base gain
/// and the correction so far) the correction drops by the overshoot plus 3 dB, never
/// below -30 dB. It never rises again on the audio thread; the app reads it back and
/// keeps it in the calibration. One per engine.
///
/// Threads: the host layer writes the settings (setSettings, any one control thread);
/// prepare runs on the control thread with audio stopped; process on the audio thread.
/// The settings are plain words written before the generation is bumped (release) and
/// read after the audio thread sees a new generation (acquire), once per piece.
class InputGuard {
public:
    static constexpr float lowestCorrectionDb = -30.0f;

    // Control thread.

    /// The base gain (dB), whether the guard listens, and the correction to start from
    /// (dB, clamped to -30..0). The audio thread picks them up at its next piece and
    /// restarts its windows.
    void setSettings(float gainDb, bool enabled, float initialCorrectionDb) noexcept;
    /// Windows of round(10 ms × rate) samples (at least 1); clears the window.
    void prepare(double sampleRate) noexcept;
    /// The correction now in force (dB); any thread.
    float correctionDb() const noexcept { return correction.load(std::memory_order_relaxed); }

    // Audio thread: no allocation, locks or waits.

    /// Feeds one piece of the first input channel; gives the linear input gain for the
    /// piece (0 at or below -100 dB).
    float process(std::span<float const> samples) noexcept;

private:
    std::atomic<float> gainDb{0.0f};
    std::atomic<bool> enabled{false};
    std::atomic<float> initialCorrectionDb{0.0f};
    std::atomic<std::uint32_t> generation{0};

    // Audio side.
    std::uint32_t seenGeneration = 0;
    std::atomic<float> correction{0.0f};
    std::uint64_t windowLength = 480;
    float windowPeak = 0.0f;
    std::uint64_t windowCount = 0;
    std::int32_t overWindows = 0;
};

}  // namespace kv

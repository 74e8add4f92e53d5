#pragma once

#include <atomic>
#include <string>

#include "kv/engine/EngineServices.h"
#include "kv/engine/TransportState.h"

namespace kv::session {
struct TransportValues;
}

namespace kv {

/// The practice state the session's "transport" section sets on the engine: its clock,
/// the metronome's and the drum machine's settings, the drum pattern's path and the
/// speed trainer's settings, plus the practice log's input peak. The engine owns one
/// and hands its parts to the practice sources.
///
/// Threads: apply and the plain members (trainer, drumPattern) on the main thread; the
/// clock and the player settings are relaxed atomics the audio thread reads at each
/// piece (the trainer also writes the clock's tempo override there); the input peak is
/// raised by the audio thread and taken by any one reader.
class PracticeSettings {
public:
    /// Carries the transport section in: the clock, the players' settings (volumes and
    /// drum levels as linear gains, -60 dB and below a silent drum group) and the
    /// trainer, which `sources` (may be null) get as well. The clock starts (with its
    /// count-in) and stops only when its running state changes.
    void apply(session::TransportValues const& read, PracticeSources* sources);

    MusicClock& clock() noexcept { return musicClock; }
    MusicClock const& clock() const noexcept { return musicClock; }
    MetronomeSettings const& metronome() const noexcept { return metronomeSettings; }
    DrumSettings const& drums() const noexcept { return drumSettings; }
    /// The drum pattern file the session wants; empty: none.
    std::string const& drumPattern() const noexcept { return drumPatternPath; }
    SpeedTrainerSettings const& trainer() const noexcept { return trainerSettings; }

    /// The practice log's input peak: enable, then exchange with 0 to read.
    void enablePeak(bool on) noexcept { peakOn.store(on, std::memory_order_relaxed); }
    float takePeak() noexcept { return peak.exchange(0.0f, std::memory_order_relaxed); }
    bool isPeakOn() const noexcept { return peakOn.load(std::memory_order_relaxed); }
    /// Audio thread: raises the peak to `level`.
    void raisePeak(float level) noexcept;

private:
    MusicClock musicClock;
    MetronomeSettings metronomeSettings;
    DrumSettings drumSettings;
    std::string drumPatternPath;
    SpeedTrainerSettings trainerSettings;
    bool lastRunning = false;
    std::atomic<bool> peakOn{false};
    std::atomic<float> peak{0.0f};
};

}  // namespace kv

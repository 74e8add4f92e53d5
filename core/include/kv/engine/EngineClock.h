#pragma once

#include <atomic>
#include <cstdint>

#include "kv/base/Transport.h"
#include "kv/engine/TransportState.h"

namespace kv {

/// The engine's own clock, which plays when the host gives no transport: it turns the
/// music clock's settings into one transport per span, counting in before beat 0, and
/// keeps the transport last played for display. The engine owns it.
///
/// Threads: next, show, showTempo and reset on the audio thread (or the main thread
/// while no audio runs), lock-free and without allocation; shown from any thread, read
/// field by field, so it may mix two blocks' values.
class EngineClock {
public:
    // Audio thread.

    /// The transport for a span of `frames` starting where the last one ended: stopped
    /// (and the next start counting in again) while the clock does not run, the rate is
    /// not positive or the tempo not positive; the trainer's tempo override wins over the
    /// clock's tempo. Positions always count from the last tempo change, so rounding
    /// never accumulates. Publishes on `clock` whether it has started and where the
    /// next span begins.
    Transport next(MusicClock& clock, double sampleRate, std::uint64_t frames) noexcept;
    /// The whole transport of a block, for display.
    void show(Transport const& transport) noexcept;
    /// A later span's tempo within the block shown.
    void showTempo(double tempoBpm) noexcept { shownTempo.store(tempoBpm, std::memory_order_relaxed); }
    /// Forgets where the clock stood (also on `clock`); the next start counts in again.
    void reset(MusicClock& clock) noexcept;

    // Any thread.

    ShownTransport shown() const noexcept;

private:
    struct State {
        bool started = false;
        double anchorBeat = 0.0;
        std::int64_t anchorSample = 0;
        double anchorTempo = 0.0;
        double nextBeat = 0.0;
        std::int64_t nextSample = 0;
    };
    void publish(MusicClock& clock) const noexcept;

    State state;
    std::atomic<double> shownTempo{120.0};
    std::atomic<double> shownBeat{0.0};
    std::atomic<std::int32_t> shownNumerator{4};
    std::atomic<std::int32_t> shownDenominator{4};
    std::atomic<bool> shownPlaying{false};
};

}  // namespace kv

#pragma once

#include <atomic>
#include <cstdint>

#include "kv/engine/TransportState.h"
#include "kv/practice/SpeedLadder.h"

namespace kv {

/// Raises the practice tempo step by step: every N bars it moves the tempo (or, driving
/// the backing track, its speed in percent, stepped per loop pass by the backing player)
/// a step toward a target, then holds or drops back and climbs again. Without a host
/// transport it cuts the engine's block at its bar lines so that each new tempo starts
/// exactly on one.
///
/// Threads: `set` on the main thread; `beginBlock`, `run`, `endBlock` and the ladder on
/// the audio thread (lock-free, no allocation); `shown` on any thread. The settings cross
/// under a sequence counter (odd while written): the fields and the counter are atomics,
/// the counter stored with release after the fields and loaded with acquire before them;
/// a block that sees the counter odd or moved keeps its old settings and the next block
/// tries again. `Shown` is relaxed atomics, so a reader may mix two blocks' fields.
class SpeedTrainer {
public:
    struct Settings {
        bool on = false;
        std::uint8_t drive = 0;  ///< 0 the tempo in bpm, 1 the backing track's speed in percent
        double start = 80.0;
        double target = 120.0;
        double step = 5.0;       ///< its sign is ignored
        std::int32_t every = 4;  ///< bars (or loop passes) per step; below 2 reads as 1
        bool climb = false;      ///< at the target drop back and climb again; false holds
        std::int32_t back = 2;   ///< steps to drop back, used clamped to 1..16

        friend bool operator==(Settings const&, Settings const&) = default;
    };

    enum class Status : std::uint8_t { off, running, waitingForTransport, hostTempo, waitingForLoop };

    /// What the page shows.
    struct Shown {
        std::uint8_t status = 0;     ///< a Status
        double value = 0.0;          ///< the ramp's value while on, else 0
        std::int32_t untilNext = 0;  ///< bars (passes) to the next step while on and moving, else 0
        std::uint32_t steps = 0;     ///< steps since the ramp (re)started
    };

    // Main thread.

    /// Publishes settings for the audio thread's next block.
    void set(Settings const& settings) noexcept;

    // Any thread.

    Shown shown() const noexcept;

    // Audio thread, once per host block: beginBlock first, run before each span when the
    // host gives no transport, endBlock last.

    /// Takes newly published settings (a change while on restarts the ramp).
    void beginBlock(bool hostTransport) noexcept;
    /// Sets the clock's tempo override (0 when the trainer does not drive the tempo),
    /// counts the bar lines reached at the position where the clock's next span begins,
    /// and gives how many of `frames` may play before the next bar line (1..frames).
    std::uint64_t run(MusicClock& clock, std::uint64_t frames, double sampleRate) noexcept;
    /// `backingLoopValid`: the backing player has a loop it can step the speed on.
    void endBlock(bool backingLoopValid) noexcept;

    /// The ladder the backing player steps per loop pass, while the trainer drives the
    /// backing speed; else null.
    SpeedLadder* backingLadder() noexcept { return drivesBacking ? &ramp : nullptr; }
    SpeedLadder const& ladder() const noexcept { return ramp; }

private:
    struct Published {
        std::atomic<bool> on{false};
        std::atomic<std::uint8_t> drive{0};
        std::atomic<double> start{80.0};
        std::atomic<double> target{120.0};
        std::atomic<double> step{5.0};
        std::atomic<std::int32_t> every{4};
        std::atomic<bool> climb{false};
        std::atomic<std::int32_t> back{2};
    };
    struct Grid {
        bool valid = false;
        bool armed = false;
        std::int64_t nextBar = 0;
        double barBeats = 0.0;
        double lastSeen = 0.0;
    };

    bool takeSettings() noexcept;
    void restartRamp() noexcept;

    // Written by set, read by beginBlock.
    std::atomic<std::uint32_t> sequence{0};
    Published published;

    // Audio thread.
    std::uint32_t taken = 0;
    Settings incoming;
    bool active = false;
    Settings applied;
    bool drivesTempo = false;
    bool drivesBacking = false;
    bool hosted = false;
    Grid grid;
    Status status = Status::off;
    SpeedLadder ramp;

    // Written by endBlock.
    std::atomic<std::uint8_t> shownStatus{0};
    std::atomic<double> shownValue{0.0};
    std::atomic<std::int32_t> shownUntilNext{0};
    std::atomic<std::uint32_t> shownSteps{0};
};

}  // namespace kv

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/ReturnRing.h"
#include "kv/base/SpscRing.h"
#include "kv/module/LinearRamp.h"

namespace kv {

/// Plays one recorded take in place of the sound a block holds: of the live input, so
/// that the take goes through the current rig (`Input`), or of the rig's output
/// (`Output`). The take's own start and end get an edge fade of up to 5 ms (never more
/// than half the take), and the switch between the block's sound and the take is a 10 ms
/// linear crossfade; at most one take sounds at a time, so a new play first fades the old
/// take out. It loops on request and shows what it plays.
///
/// Threads: the main thread calls the constructor, `prepare` (audio stopped), `play`,
/// `stop`, `shown`, `lastPlayId` and `collect`; the audio thread calls `begin` once per
/// piece, then `mixInto`, `hasTake` and `mode`. Takes travel to the audio thread only
/// inside commands (a 16-slot ring: every play and stop must arrive, in order, so this
/// is no hand-over of the newest) and come back only through a 32-slot return ring that
/// `collect` empties. The main thread owns every take from `play` until it is freed; the
/// audio thread only borrows and frees nothing. The snapshot is relaxed atomics, so a
/// reader may mix two pieces.
class TakePlayer {
public:
    enum class Mode : std::uint8_t { Input = 0, Output = 1 };

    /// One slot of the command ring; without a buffer it is a stop.
    struct Command {
        AudioBuffer* buffer = nullptr;  ///< lent: owned by the main thread's `lent` until returned
        Mode mode = Mode::Input;
        bool loop = false;
        std::uint64_t startFrame = 0;
        std::uint64_t id = 0;
    };

    struct Shown {
        bool playing = false;  ///< a take is current, has not ended and is not fading out
        Mode mode = Mode::Input;
        bool loop = false;
        std::uint64_t position = 0;  ///< frames; 0 without a take
        std::uint64_t length = 0;    ///< frames; 0 without a take
        std::uint64_t id = 0;        ///< the id of the play that started the take (kept after it)
    };

    static constexpr std::uint64_t commandCapacity = 16;
    static constexpr std::uint64_t retireCapacity = 32;

    // Main thread.

    TakePlayer();
    /// Frees every take: queued, pending, current and handed back. Audio stopped.
    ~TakePlayer();
    TakePlayer(TakePlayer const&) = delete;
    TakePlayer& operator=(TakePlayer const&) = delete;

    /// rate in Hz. The crossfade becomes 10 ms and the edge fade 5 ms; a take that plays
    /// goes on at full weight. Audio stopped. Before it the crossfade is a jump.
    void prepare(double rate) noexcept;
    /// Queues a take from `startFrame` (past its end: its last frame). True: the player
    /// owns it and `lastPlayId` names this play. A missing or empty take queues a stop
    /// instead (the argument keeps it). False when the ring is full: nothing is queued
    /// and the argument keeps the take.
    bool play(std::unique_ptr<AudioBuffer>&& take, Mode mode, bool loop, std::uint64_t startFrame);
    /// Queues a stop; false when the ring is full.
    bool stop();
    Shown shown() const noexcept;
    /// The id of the last play pushed (0 before any).
    std::uint64_t lastPlayId() const noexcept { return idCounter; }
    /// Frees the takes the audio thread handed back.
    void collect();

    // Audio thread: no allocation, locks, waits or frees.

    /// Once at the start of every piece: fades the current take out when another command
    /// waits or it has ended, hands it back once silent, then starts what waits.
    void begin() noexcept;
    /// Crossfades the take into the block's frames (nothing without a take).
    void mixInto(AudioBlock block) noexcept;
    /// A take is current (also while it fades out); `mode` is where it plays.
    bool hasTake() const noexcept { return take != nullptr; }
    Mode mode() const noexcept { return takeMode; }

private:
    void publish() noexcept;
    void fadeOut() noexcept;

    detail::SpscRing<Command> commands{commandCapacity};
    detail::ReturnRing<AudioBuffer> lent{retireCapacity};
    std::uint64_t idCounter = 0;  // main thread

    // Audio thread.
    AudioBuffer* take = nullptr;
    Mode takeMode = Mode::Input;
    bool looping = false;
    bool ended = false;
    std::uint64_t position = 0;
    std::uint64_t fadeInAnchor = 0;
    std::uint64_t edgeFade = 240;
    LinearRamp mix;  ///< the take's weight against the block's own sound
    Command pending{};
    bool hasPending = false;
    std::uint64_t currentId = 0;

    // Written by the audio thread, read by shown.
    std::atomic<bool> shownPlaying{false};
    std::atomic<Mode> shownMode{Mode::Input};
    std::atomic<bool> shownLoop{false};
    std::atomic<std::uint64_t> shownPosition{0};
    std::atomic<std::uint64_t> shownLength{0};
    std::atomic<std::uint64_t> shownId{0};
};

}  // namespace kv

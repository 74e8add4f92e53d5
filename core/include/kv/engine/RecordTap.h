#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Handover.h"

namespace kv {

/// The engine's always-on capture of the last seconds of audio, dry (the piece's input)
/// and processed (the rig's output before the practice sources are added), for the
/// recorder and the riff catcher. One per engine; the recorder sets its length.
///
/// Threads:
/// - control thread (the recorder, or the engine with audio stopped): prepare, enable
///   and collect, all under the tap's mutex, which the audio thread never takes. Every
///   ring is made here and freed here: the audio thread returns replaced rings through
///   the hand-over, and collect (or the next enable or prepare) frees them. The engine's
///   tick only tries the mutex (tryCollect), so a reader copying out never stalls it.
/// - audio thread: pushInput then pushProcessed, once each per piece. A new ring is
///   adopted at pushInput; the one it replaces goes back on the hand-over's return ring.
///   Should that ring ever be full (nobody collected 32 returns), the replaced ring just
///   stays in the hand-over's keeping and is freed with the tap: the audio thread never
///   frees and never waits.
/// - readers (the recorder): view gives the installed ring, the write position and the
///   generation as one consistent set. A reader copies samples only while it holds a
///   `Reading`, the scoped lock on the tap's mutex: no ring is freed under it, even one
///   the audio thread replaced meanwhile. Samples below the position were written
///   before it was published (release/acquire), and the audio thread keeps overwriting
///   the oldest frames, the piece in flight included (the position moves only after a
///   piece is written), so a reader keeps inside the newest `capacity` frames less the
///   largest piece, and checks the position again after copying.
class RecordTap {
public:
    /// Channels of a ring, in order.
    enum Channel : std::uint64_t { dryLeft = 0, dryRight = 1, processedLeft = 2, processedRight = 3 };

    /// The capture memory: four channels of `capacity` frames; frame n of the recording
    /// (counted from the ring's install) sits at n mod capacity.
    struct Ring {
        std::uint64_t capacity = 0;
        AudioBuffer channels;  ///< dry left, dry right, processed left, processed right
    };

    /// What a reader sees of the tap at one moment.
    struct View {
        Ring const* ring = nullptr;    ///< null before the first prepare
        std::uint64_t position = 0;    ///< frames written since the ring was installed
        std::uint64_t generation = 0;  ///< bumped by every install
    };

    RecordTap();
    /// Audio must have stopped using the tap. Frees every ring.
    ~RecordTap();
    RecordTap(RecordTap const&) = delete;
    RecordTap& operator=(RecordTap const&) = delete;

    /// A ring of `frames` capacity, all four channels zero. Allocates.
    static std::unique_ptr<Ring> makeRing(std::uint64_t frames);

    /// The tap's mutex held for reading, for as long as the object lives: rings are
    /// neither replaced by prepare nor freed by collect meanwhile, while the audio thread
    /// goes on writing (and may install a ring already published). A reader holds it
    /// while it copies out of a ring and never while it writes to disk, so a slow disk
    /// never holds up prepare. Take it after any lock of the reader's own.
    class Reading {
    public:
        explicit Reading(RecordTap const& tap) : tap(tap), lock(tap.mutex) {}
        Reading(Reading const&) = delete;
        Reading& operator=(Reading const&) = delete;

        View view() const noexcept { return tap.view(); }
        double sampleRate() const noexcept { return tap.sampleRate; }
        /// Dry channels the tap takes from the host's input: 0 to 2.
        std::uint64_t inputs() const noexcept { return tap.inputsTaken; }
        /// The most frames the audio thread writes in one piece, as prepare was told.
        std::uint64_t largestPiece() const noexcept { return tap.largestPieceFrames; }

    private:
        RecordTap const& tap;
        std::unique_lock<std::mutex> lock;
    };

    // Control thread.

    /// With audio stopped: the rate (Hz), the host's input count (at most two are taken)
    /// and the most frames a piece will have (0: not known; readers then keep no room for
    /// the piece in flight). Makes a ring when the length changed or none is installed
    /// yet and installs it at once; the position restarts at 0 and the generation is
    /// bumped. Waits for a reader's copy to end.
    void prepare(double sampleRate, std::uint64_t inputChannels, std::uint64_t largestPiece = 0);
    /// How many seconds the tap keeps (negative and non-finite count as 0, which records
    /// nothing). Once prepared, a new length publishes a ring of trunc(rate × seconds) + 1
    /// frames that the audio thread installs at its next piece.
    void enable(double seconds);
    /// Frees the rings the audio thread handed back; waits for a reader's copy to end.
    void collect();
    /// collect, unless a reader holds the mutex: then nothing now, and false. For the
    /// tick, which must not wait on a reader.
    bool tryCollect();
    /// Rings made and not yet freed (in use, queued or on their way back).
    std::uint64_t ringsHeld() const;

    // Readers, any thread.

    View view() const noexcept;

    // Audio thread: no allocation, locks, waits or frees.

    /// The piece's input into the dry channels (silence for channels the tap does not take
    /// or the block lacks). Takes a newer ring first. The position does not move.
    void pushInput(ConstAudioBlock block) noexcept;
    /// The piece's output into the processed channels (a one-channel block fills both),
    /// then the position moves on by the block's frames. Dry frames that pushInput did
    /// not cover (a host input shorter than the output) are written as silence, so that
    /// they never keep audio from an earlier lap.
    void pushProcessed(ConstAudioBlock block) noexcept;

private:
    void install(Ring* ring) noexcept;
    std::uint64_t capacityFor(double seconds) const noexcept;

    mutable std::mutex mutex;
    // Control side, under the mutex.
    double seconds = 0.0;
    bool prepared = false;
    std::uint64_t capacity = 0;  ///< of the newest ring made
    double sampleRate = 48000.0;
    Handover<Ring> handover;
    // Written by prepare (audio stopped), read by the audio thread.
    std::uint64_t inputsTaken = 0;
    std::uint64_t largestPieceFrames = 0;
    // Audio side.
    Ring* writing = nullptr;
    std::uint64_t inputFrames = 0;  ///< dry frames pushInput wrote for the current piece
    // Shared with readers. `sequence` is odd while an install is under way, so that a
    // reader never pairs a new ring with the old position or the other way round.
    std::atomic<Ring*> reading{nullptr};
    std::atomic<std::uint64_t> position{0};
    std::atomic<std::uint64_t> generationCount{0};
    std::atomic<std::uint64_t> sequence{0};
};

}  // namespace kv

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kv/base/AudioBuffer.h"

namespace kv::record {

/// What the recorder needs of the player that plays takes inside the engine's audio
/// block. The practice tools' player implements it; the recorder only queues commands
/// and reads what the audio thread shows.
///
/// Threads: play and stop on the control thread (one producer of a ring of
/// `commandSlots` commands that the audio thread drains at the start of each piece);
/// shown from any thread. Buffers handed over are freed on the control side once the
/// audio thread gives them back.
class TakePlayer {
public:
    /// Commands that can wait for the audio thread at once.
    static constexpr std::size_t commandSlots = 16;

    /// Where a take plays.
    enum class Mode : int {
        input = 0,   ///< in place of the live input, ahead of the rigs: heard through the current rig
        output = 1,  ///< mixed into the output after the rigs: heard as recorded
    };

    /// What the audio thread last showed.
    struct Shown {
        bool playing = false;       ///< a take is playing
        bool looping = false;       ///< it loops
        bool toOutput = false;      ///< it plays in mode output
        std::uint64_t position = 0;  ///< frames into the take
        std::uint64_t length = 0;    ///< the take's frames
        std::uint64_t command = 0;   ///< the id of the play command being played; 0: none yet
    };

    virtual ~TakePlayer() = default;

    /// Queues a play command and takes the buffer (leaving `buffer` empty); the start is
    /// clamped to the last frame. False, with the buffer left with the caller, when it is
    /// missing or has no frames, or when the command ring is full (the audio thread takes
    /// no commands).
    [[nodiscard]] virtual bool play(std::unique_ptr<AudioBuffer>& buffer, Mode mode, bool loop,
                                    std::uint64_t startFrame) = 0;
    /// The id of the last accepted play command: one more for every one; 0 before the first.
    virtual std::uint64_t lastCommand() const noexcept = 0;
    /// Queues a stop: the audio thread fades the playing take out.
    virtual void stop() = 0;
    virtual Shown shown() const noexcept = 0;
};

}  // namespace kv::record

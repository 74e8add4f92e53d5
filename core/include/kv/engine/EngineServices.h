#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kv/assets/AssetLocations.h"
#include "kv/assets/AssetManager.h"
#include "kv/base/AudioBlock.h"
#include "kv/base/JsonFwd.h"
#include "kv/base/Transport.h"
#include "kv/engine/TransportState.h"

namespace kv::drums {
struct DrumPattern;
}

namespace kv {

/// The speed trainer's settings as the transport section gives them.
struct SpeedTrainerSettings {
    bool on = false;
    bool speedMode = false;  ///< drives the backing track's speed instead of the tempo
    double start = 80.0;
    double target = 120.0;
    double step = 5.0;
    std::int32_t every = 4;  ///< bars
    bool climb = false;
    std::int32_t back = 2;

    friend bool operator==(SpeedTrainerSettings const&, SpeedTrainerSettings const&) = default;
};

/// The practice sound sources that run inside the engine's audio block (metronome,
/// drums, drone, note player, take and backing players, speed trainer). The engine
/// drives them from both threads; every audio-thread step has a default that does
/// nothing, so a source set that lacks a player simply leaves its place silent.
///
/// Threads: the control-thread members run on the engine's main thread; prepare and
/// restart only while the audio thread does not process. The audio-thread members are
/// called from Engine::process in the order the block needs them (see each line); they
/// must not allocate, lock, wait, log or free.
class PracticeSources {
public:
    /// Where the take player sends the take it plays.
    enum class TakeRoute {
        none,    ///< no take plays
        input,   ///< into the input, in place of (or over) the live signal: re-amping
        output,  ///< onto the output, beside the rig
    };

    /// The metronome's settings for one piece: clicks sound on beats below the limit.
    struct Click {
        bool enabled = false;          ///< the metronome or the drums are on (the drums count in)
        float volume = 0.0f;           ///< linear gain
        std::int32_t subdivision = 1;  ///< 1..4
        bool accent = true;
        double limitBeats = 0.0;  ///< beat position at and past which nothing clicks
    };

    virtual ~PracticeSources() = default;

    // Control thread.

    /// Sizes everything for the rate and the host's input count.
    virtual void prepare(double sampleRate, std::uint64_t hostInputs) = 0;
    /// Frees what the audio thread handed back.
    virtual void collect() = 0;
    /// Before an offline render: the metronome forgets its last beat, the drums reset.
    virtual void restart() = 0;
    /// Publishes new speed trainer settings for the audio thread's next block.
    virtual void setTrainer(SpeedTrainerSettings const& settings) = 0;

    // Audio thread, once per host block.

    /// First of all: the trainer takes its newest settings; with a host transport it
    /// does not drive the clock.
    virtual void beginTrainerBlock(bool /*hostTransport*/) noexcept {}
    /// Without a host transport, before each span: advances the trainer over at most
    /// `frames`, sets the clock's tempo override (0 when it does not drive the tempo)
    /// and gives the frames, 1..frames, until its next tempo step.
    virtual std::uint64_t runTrainer(MusicClock& /*clock*/, std::uint64_t frames,
                                     double /*sampleRate*/) noexcept {
        return frames;
    }
    /// Last of all; the backing player's loop validity tells the trainer whether it can
    /// drive the backing track.
    virtual void endTrainerBlock() noexcept {}

    // Audio thread, once per piece, in this order.

    /// The take player takes its next play or stop command.
    virtual void beginPiece() noexcept {}
    /// Where the take plays in this piece (read after beginPiece).
    virtual TakeRoute takeRoute() const noexcept { return TakeRoute::none; }
    /// Mixes the playing take into a block, fading what is there under it: the engine's
    /// copy of the input when the route is input, the output when it is output.
    virtual void mixTake(AudioBlock /*block*/) noexcept {}
    /// After the record tap took the rig's output: the metronome's clicks.
    virtual void addClick(AudioBlock /*out*/, Transport const& /*transport*/,
                          Click const& /*click*/) noexcept {}
    /// The drum machine playing `pattern` (null: none yet), when `on`.
    virtual void addDrums(AudioBlock /*out*/, Transport const& /*transport*/,
                          drums::DrumPattern const* /*pattern*/, DrumSettings const& /*settings*/,
                          bool /*on*/) noexcept {}
    /// The backing track, at the trainer's speed while the trainer drives it.
    virtual void addBacking(AudioBlock /*out*/, Transport const& /*transport*/) noexcept {}
    /// After the tuner mute, so that reference tones stay audible while tuning: the drone
    /// and then the note player.
    virtual void addDrone(AudioBlock /*out*/) noexcept {}
    virtual void addNotes(AudioBlock /*out*/) noexcept {}
};

}  // namespace kv

#pragma once

#include <cstdint>

#include "kv/drums/DrumPlayer.h"
#include "kv/dsp/Drone.h"
#include "kv/dsp/Metronome.h"
#include "kv/dsp/NotePlayer.h"
#include "kv/engine/EngineServices.h"
#include "kv/practice/BackingPlayer.h"
#include "kv/practice/SpeedTrainer.h"
#include "kv/practice/TakePlayer.h"

namespace kv::practice {

/// The practice sound sources the engine plays inside its audio block: the metronome,
/// the drum machine, the speed trainer, the backing and take players, the drone and the
/// note player. The host layer builds one and hands it to the engine through
/// EngineOptions::practice; the engine calls the hooks from both threads as
/// PracticeSources describes, and the app's parts and the protocol reach the players
/// through the accessors below.
///
/// Threads: prepare and restart on the main thread while no block runs; collect and
/// setTrainer on the main thread at any time; the audio-thread hooks are lock-free and
/// allocate nothing. The accessors give the players for their control-thread members
/// only (the backing-track loader: load, play, seek, setLoop, the setters, shown; the
/// recorder: play, stop, shown, lastPlayId; the protocol: Drone::set, NotePlayer::play
/// and secondsOf); `trainer().shown()` from any thread.
class Sources : public PracticeSources {
public:
    void prepare(double sampleRate, std::uint64_t hostInputs) override;
    /// Frees the clips and takes the players handed back.
    void collect() override;
    void restart() override;
    /// Speed mode drives the backing track (drive 1), else the tempo (drive 0).
    void setTrainer(SpeedTrainerSettings const& settings) override;

    void beginTrainerBlock(bool hostTransport) noexcept override;
    std::uint64_t runTrainer(MusicClock& clock, std::uint64_t frames, double sampleRate) noexcept override;
    /// Tells the trainer whether the backing player plays a valid loop.
    void endTrainerBlock() noexcept override;

    /// The take player takes its next command.
    void beginPiece() noexcept override;
    /// The current take's mode, also while it fades out; none without a take.
    TakeRoute takeRoute() const noexcept override;
    void mixTake(AudioBlock block) noexcept override;

    void addClick(AudioBlock out, Transport const& transport, Click const& click) noexcept override;
    /// Takes the drum settings by value, field by field (they may mix two edits).
    void addDrums(AudioBlock out, Transport const& transport, drums::DrumPattern const* pattern,
                  DrumSettings const& settings, bool on) noexcept override;
    /// The backing track, on the trainer's ladder while the trainer drives its speed.
    void addBacking(AudioBlock out, Transport const& transport) noexcept override;
    void addDrone(AudioBlock out) noexcept override;
    void addNotes(AudioBlock out) noexcept override;

    SpeedTrainer const& trainer() const noexcept { return speedTrainer; }
    BackingPlayer& backing() noexcept { return backingPlayer; }
    TakePlayer& takes() noexcept { return takePlayer; }
    dsp::Drone& drone() noexcept { return dronePlayer; }
    dsp::NotePlayer& notes() noexcept { return notePlayer; }

private:
    dsp::Metronome metronome;
    drums::DrumPlayer drumPlayer;
    SpeedTrainer speedTrainer;
    BackingPlayer backingPlayer;
    TakePlayer takePlayer;
    dsp::Drone dronePlayer;
    dsp::NotePlayer notePlayer;
};

}  // namespace kv::practice

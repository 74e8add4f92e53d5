#pragma once

#include <cstdint>

#include "kv/drums/DrumPlayer.h"
#include "kv/dsp/Metronome.h"
#include "kv/engine/EngineServices.h"
#include "kv/practice/SpeedTrainer.h"

namespace kv::practice {

/// The practice sound sources the engine plays inside its audio block: the metronome,
/// the drum machine and the speed trainer (the players of the backing track, takes,
/// drone and notes join them here as they come). The host layer builds one and hands it
/// to the engine through EngineOptions::practice; the engine calls the hooks from both
/// threads as PracticeSources describes.
///
/// Threads: prepare, restart and collect on the main thread while no block runs;
/// setTrainer on the main thread at any time (the trainer takes it at its next block);
/// the audio-thread hooks are lock-free and allocate nothing; `trainer().shown()` from
/// any thread.
class Sources : public PracticeSources {
public:
    void prepare(double sampleRate, std::uint64_t hostInputs) override;
    void collect() override {}
    void restart() override;
    /// Speed mode drives the backing track (drive 1), else the tempo (drive 0).
    void setTrainer(SpeedTrainerSettings const& settings) override;

    void beginTrainerBlock(bool hostTransport) noexcept override;
    std::uint64_t runTrainer(MusicClock& clock, std::uint64_t frames, double sampleRate) noexcept override;
    /// The backing loop counts as invalid until a backing player joins.
    void endTrainerBlock() noexcept override;

    void addClick(AudioBlock out, Transport const& transport, Click const& click) noexcept override;
    /// Takes the drum settings by value, field by field (they may mix two edits).
    void addDrums(AudioBlock out, Transport const& transport, drums::DrumPattern const* pattern,
                  DrumSettings const& settings, bool on) noexcept override;

    SpeedTrainer const& trainer() const noexcept { return speedTrainer; }

private:
    dsp::Metronome metronome;
    drums::DrumPlayer drumPlayer;
    SpeedTrainer speedTrainer;
};

}  // namespace kv::practice

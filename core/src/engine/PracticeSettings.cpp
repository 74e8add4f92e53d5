/*
 * Spreads one set of transport values over the atomics that the clock, metronome and drums read,
 * turning levels from dB into linear gains. The stores are relaxed and separate, so a reader may
 * briefly see new values beside old ones. Trainer settings are kept here and also passed on when
 * sources exist. Starting and stopping the clock depends on the running state remembered from the
 * previous call.
 */
#include "kv/engine/PracticeSettings.h"

#include <cstddef>

#include "kv/drums/DrumKit.h"
#include "kv/dsp/Decibels.h"
#include "kv/engine/StereoMeter.h"
#include "kv/session/TransportValues.h"

namespace kv {

void PracticeSettings::apply(session::TransportValues const& read, PracticeSources* sources) {
    constexpr auto relaxed = std::memory_order_relaxed;

    musicClock.tempo.store(read.tempo, relaxed);
    musicClock.numerator.store(read.numerator, relaxed);
    musicClock.denominator.store(read.denominator, relaxed);

    metronomeSettings.on.store(read.metronome.on, relaxed);
    // Converted here so that the reader only has to multiply: 0 dB becomes a gain of 1.
    metronomeSettings.volume.store(
        static_cast<float>(dsp::dbToGain(static_cast<double>(read.metronome.volumeDb))), relaxed);
    metronomeSettings.subdivision.store(read.metronome.subdivision, relaxed);
    metronomeSettings.accent.store(read.metronome.accent, relaxed);

    drumSettings.on.store(read.drums.on, relaxed);
    drumSettings.volume.store(static_cast<float>(dsp::dbToGain(static_cast<double>(read.drums.volumeDb))),
                              relaxed);
    drumSettings.fill.store(read.drums.fill, relaxed);
    // The kit is stored as an index, since a name cannot be held in a lock-free atomic.
    drumSettings.kit.store(drums::kitIndex(read.drums.kit), relaxed);
    for (std::size_t i = 0; i < read.drums.levelsDb.size(); ++i) {
        // -60 dB and below is a silent drum group.
        double const db = read.drums.levelsDb[i];
        drumSettings.levels[i].store(static_cast<float>(dsp::dbToGain(db, -60.0)), relaxed);
    }
    drumPatternPath = read.drums.pattern;

    SpeedTrainerSettings const settings{.on = read.trainer.on,
                                        .speedMode = read.trainer.speedMode,
                                        .start = read.trainer.start,
                                        .target = read.trainer.target,
                                        .step = read.trainer.step,
                                        .every = read.trainer.every,
                                        .climb = read.trainer.climb,
                                        .back = read.trainer.back};
    // Kept even when `sources` is null, so the settings are not lost while there is nothing to
    // pass them to.
    trainerSettings = settings;
    if (sources != nullptr) sources->setTrainer(settings);

    // The clock starts (with its count-in) and stops only when the running state
    // changes, so a new count-in takes effect at the next start.
    bool const running = read.metronome.on || read.drums.on;
    if (running != lastRunning) {
        musicClock.countInBars.store(read.metronome.countInBars, relaxed);
        musicClock.running.store(running, relaxed);
    }
    lastRunning = running;
}

void PracticeSettings::raisePeak(float level) noexcept {
    // Keeps the highest level seen, so a quieter one does not lower the peak.
    detail::raiseMax(peak, level);
}

}  // namespace kv

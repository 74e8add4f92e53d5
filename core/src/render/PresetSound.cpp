/*
 * Plays the full-range riff through an engine and measures the sound that comes out. Loudness,
 * sample peak and band shares are computed from the recorded output, while true peak and limiter
 * reduction are read from the engine's master meters, which are watched for the length of the
 * call.
 */
#include "kv/render/PresetSound.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kv/engine/Engine.h"
#include "kv/loudness/BandShare.h"
#include "kv/loudness/IntegratedLoudness.h"

namespace kv::render {

namespace {

// Zero or negative gain has no logarithm, so it reads as -200 dB.
double dbOf(double gain) {
    return gain > 0.0 ? 20.0 * std::log10(gain) : -200.0;
}

}  // namespace

PresetSound playFullRange(Engine& engine, PlayOptions const& options) {
    Engine::MasterMeters& meters = engine.masterMeters();
    meters.watched.store(true, std::memory_order_relaxed);
    // Cleared before playback, so that an earlier reading cannot pass for this one.
    for (std::atomic<float>* meter : {&meters.truePeakLeft, &meters.truePeakRight, &meters.limiterReduction})
        meter->store(0.0f, std::memory_order_relaxed);
    std::vector<PluckedNote> const notes = fullRangeRiff();
    PresetSound sound{.played = playPhrase(engine, notes, fullRangePhrase(), options), .figures = {}};

    ConstAudioBlock const output = sound.played.output.block();
    SoundFigures& figures = sound.figures;
    figures.lufs = loudness::integratedLufs(output, playRate);
    figures.samplePeakDb = dbOf(peakOf(output));
    figures.truePeakDb = dbOf(std::max(meters.truePeakLeft.load(std::memory_order_relaxed),
                                       meters.truePeakRight.load(std::memory_order_relaxed)));
    // The meter holds the share of gain taken away: 0.5 leaves a gain of 0.5, about -6 dB, and is
    // reported as 6 dB.
    figures.limiterDb = -dbOf(1.0 - meters.limiterReduction.load(std::memory_order_relaxed));
    figures.highShare = loudness::bandShare(output, playRate, dsp::BiquadShape::highPass, 3000.0);
    figures.lowShare = loudness::bandShare(output, playRate, dsp::BiquadShape::lowPass, 250.0);
    meters.watched.store(false, std::memory_order_relaxed);
    return sound;
}

}  // namespace kv::render

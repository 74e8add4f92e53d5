/*
 * Compresses up to two channels with one shared gain. For each frame the louder channel,
 * optionally high-passed, drives a peak envelope; its level in decibels goes through the static
 * curve, the result is smoothed by attack and release, and makeup is added before the gain
 * multiplies the unfiltered input. The envelope, the gain change and the filter states carry over
 * between blocks, so prepare() must set the rate first. The deepest reduction of each block is
 * held until read() takes it.
 */
#include "kv/modules/dynamics/Compressor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kv/dsp/Decibels.h"
#include "kv/module/BuiltInModules.h"
#include "kv/modules/FiniteSample.h"

namespace kv::modules {

ModuleInfo const Compressor::info{.id = "core.dynamics.compressor",
                                  .version = 1,
                                  .name = "Compressor",
                                  .category = "dynamics",
                                  .tags = tags,
                                  .description = "Evens out the level and adds sustain.",
                                  .inputChannels = 2,
                                  .outputChannels = 2,
                                  .inputBuses = 1,
                                  .outputBuses = 1,
                                  .face = "faces/compressor.gear.json",
                                  .mixControl = true,
                                  .readingSpecs = readingSpecs,
                                  .listed = false};

namespace {

/// Per-frame factor of an exponential with the given time constant; 0 (instant) when the
/// rate or the time is not above 0.
float timeConstantFactor(double rate, double seconds) noexcept {
    // At 48 kHz, 20 ms gives exp(−1/960), so about 0.99896 of the distance is left after each
    // frame.
    if (!(rate > 0.0) || !(seconds > 0.0)) return 0.0f;
    return static_cast<float>(std::exp(-1.0 / (seconds * rate)));
}

constexpr float silenceDb = -100.0f;
// Side-chain settings at or below this leave the detector unfiltered, so the default of
// 20 Hz costs nothing and changes nothing.
constexpr float sidechainOffHz = 21.0f;

}  // namespace

float Compressor::gainComputer(float levelDb, float thresholdDb, float ratio, float kneeDb) noexcept {
    // Decibels of gain per decibel over the threshold: ratio 4 gives −0.75. A ratio below 1 counts
    // as 1 and changes nothing, so the curve cannot expand.
    float const slope = 1.0f / std::max(1.0f, ratio) - 1.0f;
    float const over = levelDb - thresholdDb;
    if (kneeDb > 0.0f && std::abs(over) <= kneeDb * 0.5f) {
        // The parabola meets both straight parts. With ratio 4 and a 6 dB knee it gives 0 at 3 dB
        // under the threshold, −0.5625 dB at the threshold, and −2.25 dB at 3 dB over, which is
        // what the hard line gives there too.
        float const into = over + kneeDb * 0.5f;
        return slope * into * into / (2.0f * kneeDb);
    }
    return over > 0.0f ? slope * over : 0.0f;
}

void Compressor::prepare(ProcessSpec const& spec) {
    sampleRate = spec.sampleRate;
    // The envelope's fall is fixed at 20 ms and depends only on the rate, so it is worked out here
    // and not per block.
    envelopeFall = timeConstantFactor(sampleRate, 0.02);
    reset();
}

void Compressor::reset() noexcept {
    for (dsp::Biquad& filter : detectorFilters) filter.reset();
    gainChangeDb = 0.0f;
    envelope = 0.0f;
    heldReduction.clear();
}

void Compressor::read(std::span<float> out) const {
    if (out.empty()) return;
    out[0] = heldReduction.take();
}

void Compressor::process(ProcessContext& context) noexcept {
    float const thresholdDb = params.threshold.get();
    float const ratio = params.ratio.get();
    float const kneeDb = params.knee.get();
    float const sidechainHz = params.sidechain.get();
    float const attack = timeConstantFactor(sampleRate, params.attack.get() * 0.001);
    float const release = timeConstantFactor(sampleRate, params.release.get() * 0.001);
    bool const filtered = sidechainHz > sidechainOffHz;
    if (filtered) {
        dsp::BiquadCoefficients const hp =
            dsp::designBiquad(dsp::BiquadShape::highPass, sampleRate, sidechainHz, 0.707, 0.0);
        for (dsp::Biquad& filter : detectorFilters) filter.setCoefficients(hp);
    }
    std::uint64_t const channels =
        std::min<std::uint64_t>({context.input.channelCount, context.output.channelCount, 2});
    std::uint64_t const frames = context.output.frameCount;

    float lowestDb = 0.0f;
    for (std::uint64_t i = 0; i < frames; ++i) {
        float detector = 0.0f;
        // Taking the louder channel gives both the same gain, which keeps the stereo balance.
        for (std::uint64_t c = 0; c < channels; ++c) {
            float const x = finiteSample(context.input.channel(c)[i]);
            float const magnitude = std::abs(filtered ? detectorFilters[c].processSample(x) : x);
            if (magnitude > detector) detector = magnitude;
        }
        // Rises at once and falls exponentially, so the level does not drop to silence at each
        // zero crossing of the wave.
        envelope = detector > envelope ? detector : detector + (envelope - detector) * envelopeFall;

        float const levelDb = dsp::gainToDb(envelope, silenceDb);
        float const wantedDb = gainComputer(levelDb, thresholdDb, ratio, kneeDb);
        // Attack while the gain goes down, release while it comes back.
        gainChangeDb = (gainChangeDb - wantedDb) * (wantedDb < gainChangeDb ? attack : release) + wantedDb;

        // The makeup ramp moves once per frame, outside the channel loop; stepping it per channel
        // would run it at double speed in stereo.
        float const totalDb = params.makeup.ramp.next() + gainChangeDb;
        float const gain = dsp::dbToGain(totalDb, silenceDb);
        for (std::uint64_t c = 0; c < channels; ++c)
            context.output.channel(c)[i] = finiteSample(context.input.channel(c)[i]) * gain;
        // Tracks the reduction without makeup, so the reading stays at or below 0 dB.
        lowestDb = std::min(lowestDb, gainChangeDb);
    }

    heldReduction.lower(lowestDb);
}

}  // namespace kv::modules

KV_REGISTER_BUILT_IN(kv::modules::Compressor)

/*
 * Synthesises drum sounds frame by frame and adds them to an audio block. A hit takes one of the
 * drum's two voices and loads it from the current kit's recipe; rendering then steps the active
 * voices through their tone, noise and metal parts until the level falls to a small threshold.
 * Voices keep their state between calls, so a sound runs on across blocks. Preparing sets the
 * sample rate from which hits derive their per-frame factors, so it must come before them, and it
 * silences whatever was sounding.
 */
#include "kv/drums/DrumKit.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::drums {

namespace {

// The metal bank: six detuned squares whose sum beats into a cymbal-like clang.
constexpr std::array<double, 6> metalHz{205.3, 304.4, 369.6, 522.7, 540.0, 800.0};
constexpr std::array<double, 6> metalStartPhases{0.0, 0.17, 0.34, 0.51, 0.68, 0.85};
constexpr double twoPi = 2.0 * std::numbers::pi;
constexpr float endLevel = 0.0001f;

double wrapped(double phase) noexcept {
    return phase >= 1.0 ? phase - std::floor(phase) : phase;
}

}  // namespace

// Gives the per-frame multiplier that lets a level fall to 1/e after the given time: 0.006 s at
// 48000 Hz is 288 frames, so about 0.9965. The floor on the time keeps a zero decay from dividing
// by zero.
float DrumKit::factorOf(double seconds) const noexcept {
    return static_cast<float>(std::exp(-1.0 / (std::max(seconds, 0.0001) * rate)));
}

void DrumKit::prepare(double sampleRate) noexcept {
    rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    releaseFactor = factorOf(0.006);
    chokeFactor = factorOf(0.004);
    reset();
}

void DrumKit::reset() noexcept {
    for (auto& pair : voices)
        for (Voice& voice : pair) voice.active = false;
    lastVoice.fill(0);
    // The counts feed the noise seeds, so the same hits after a reset get the same noise again.
    hits.fill(0);
}

bool DrumKit::sounding() const noexcept {
    for (auto const& pair : voices)
        for (Voice const& voice : pair)
            if (voice.active) return true;
    return false;
}

void DrumKit::hit(Drum drum, float velocity) noexcept {
    auto const lane = static_cast<std::int32_t>(drum);
    // The negated comparison also turns away a NaN velocity.
    if (lane < 0 || lane >= static_cast<std::int32_t>(drumCount) || !(velocity > 0.0f)) return;
    auto const index = static_cast<std::size_t>(lane);
    auto& pair = voices[index];
    // The earlier hit fades out quickly rather than being cut, so a fast roll never clicks.
    if (Voice& last = pair[lastVoice[index]]; last.active) last.releasing = true;
    // The two voices alternate, so a third quick hit takes over the first one's voice even if it
    // is still fading.
    lastVoice[index] = static_cast<std::uint8_t>(1 - lastVoice[index]);
    // Every hit of every drum gets its own noise, so repeated hits never sound frozen.
    std::uint32_t const seed =
        static_cast<std::uint32_t>(index) * 625341585u + hits[index] * 2654435769u + 3279777354u;
    start(pair[lastVoice[index]], recipes(current)[index], velocity, seed);
    ++hits[index];
    // A closed hat silences both open hat voices with the faster choke fade. The factor is changed
    // on the voice alone, and the next start puts the normal release back.
    if (drum == Drum::hat)
        for (Voice& open : voices[static_cast<std::size_t>(Drum::openHat)])
            if (open.active) {
                open.releasing = true;
                open.releaseFactor = chokeFactor;
            }
}

void DrumKit::start(Voice& voice, Recipe const& recipe, float velocity, std::uint32_t seed) noexcept {
    // Only a pointer is kept, so the recipe must outlive the sound.
    voice.recipe = &recipe;
    voice.active = true;
    voice.gain = std::min(velocity, 1.0f);
    voice.releaseFactor = releaseFactor;
    voice.releasing = false;
    voice.phase1 = voice.phase2 = 0.0;
    voice.sweep = 1.0;
    voice.toneEnv = voice.noiseEnv = voice.metalEnv = 1.0f;
    voice.squarePhases = metalStartPhases;
    // The hit itself is the first burst, so a recipe with 3 bursts has 2 restarts left.
    voice.burstsLeft = recipe.bursts - 1;
    voice.burstCountdown = static_cast<std::int32_t>(recipe.burstGap * rate);
    // The noise generator would stay at zero for good if seeded with zero.
    voice.noiseState = seed == 0 ? 1u : seed;
    // The cutoff is held below half the sample rate, where the filter design would break down.
    voice.filter.setCoefficients(dsp::designSvf(static_cast<dsp::SvfShape>(recipe.filterShape), rate,
                                                std::min(recipe.cutoff, 0.45 * rate), recipe.q, 0.0));
    voice.filter.reset();
    voice.sweepFactor = std::exp(-1.0 / (std::max(recipe.sweepSeconds, 0.0001) * rate));
    voice.toneDecayFactor = factorOf(recipe.toneDecay);
    voice.noiseDecayFactor = factorOf(recipe.noiseDecay);
    voice.metalDecayFactor = factorOf(recipe.metalDecay);
    voice.burstDecayFactor = factorOf(0.006);
}

float DrumKit::next(Voice& voice) noexcept {
    Recipe const& recipe = *voice.recipe;
    double const perFrame = 1.0 / rate;
    float out = 0.0f;
    if (recipe.toneLevel > 0.0f || recipe.overtoneLevel > 0.0f) {
        // The sweep falls from 1 towards 0, gliding the pitch from startHz to endHz.
        double const hz = (recipe.startHz - recipe.endHz) * voice.sweep + recipe.endHz;
        voice.phase1 = wrapped(voice.phase1 + hz * perFrame);
        voice.phase2 = wrapped(voice.phase2 + recipe.overtoneHz * perFrame);
        double tone = recipe.toneLevel * std::sin(twoPi * voice.phase1);
        // Most drums have no overtone: skip its sine, the most costly step here.
        if (recipe.overtoneLevel > 0.0f) tone += recipe.overtoneLevel * std::sin(twoPi * voice.phase2);
        out = static_cast<float>(tone) * voice.toneEnv;
        voice.sweep *= voice.sweepFactor;
        voice.toneEnv *= voice.toneDecayFactor;
    }

    bool filtered = false;
    float input = 0.0f;
    if (recipe.noiseLevel > 0.0f) {
        std::uint32_t x = voice.noiseState;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        voice.noiseState = x;
        // The top 24 bits scale to 0 up to just under 2, then shift to the range from -1 to just
        // under 1.
        float const value = static_cast<float>(x >> 8) * 0x1p-23f - 1.0f;
        input += recipe.noiseLevel * value * voice.noiseEnv;
        // While restarts remain, the noise decays at the short burst rate and jumps back to full
        // after each gap. Only the last burst rings out with the recipe's own noise decay.
        if (voice.burstsLeft > 0) {
            voice.noiseEnv *= voice.burstDecayFactor;
            if (--voice.burstCountdown <= 0) {
                --voice.burstsLeft;
                voice.burstCountdown = static_cast<std::int32_t>(recipe.burstGap * rate);
                voice.noiseEnv = 1.0f;
            }
        } else {
            voice.noiseEnv *= voice.noiseDecayFactor;
        }
        filtered = true;
    }
    if (recipe.metalLevel > 0.0f) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < metalHz.size(); ++i) {
            double& phase = voice.squarePhases[i];
            phase = wrapped(phase + recipe.metalScale * metalHz[i] * perFrame);
            sum += phase < 0.5 ? 1.0f : -1.0f;
        }
        input += recipe.metalLevel * (sum / 6.0f) * voice.metalEnv;
        voice.metalEnv *= voice.metalDecayFactor;
        filtered = true;
    }
    // Noise and metal share one filter, while the tone has already gone to the output unfiltered.
    if (filtered) out += voice.filter.process(input);

    out *= voice.gain;
    if (voice.releasing) voice.gain *= voice.releaseFactor;
    // The end check waits for the last burst, because the noise can dip below the threshold
    // between restarts. The gain is part of the level, so a released voice also ends here.
    if (voice.burstsLeft <= 0) {
        float const level =
            std::max({(recipe.toneLevel + recipe.overtoneLevel) * voice.toneEnv,
                      recipe.noiseLevel * voice.noiseEnv, recipe.metalLevel * voice.metalEnv}) *
            voice.gain;
        if (!(level > endLevel)) voice.active = false;
    }
    return out;
}

// Adds to what the block already holds, over frames from `from` up to but not including `to`.
// Successive calls must cover consecutive ranges, since every frame rendered advances the voices.
void DrumKit::render(AudioBlock block, std::uint64_t from, std::uint64_t to, float volume,
                     std::array<float, drumGroupCount> const& levels) noexcept {
    to = std::min(to, block.frameCount);
    if (block.channelCount == 0 || from >= to) return;
    float* const left = block.channel(0);
    float* const right = block.channelCount > 1 ? block.channel(1) : nullptr;
    for (std::size_t drum = 0; drum < drumCount; ++drum) {
        float const g = levels[drumGroupOf[drum]] * volume;
        for (Voice& voice : voices[drum]) {
            if (!voice.active) continue;
            float const pan = voice.recipe->pan;
            // A centred drum plays at full level on both sides, and panning only lowers the far
            // side: pan 0.5 gives 0.5 left and 1.0 right before the gain. Mono and extra channels
            // get the average, here 0.75.
            float const l = std::min(1.0f, 1.0f - pan) * g;
            float const r = std::min(1.0f, 1.0f + pan) * g;
            float const m = (l + r) * 0.5f;
            for (std::uint64_t f = from; f < to; ++f) {
                float const sample = next(voice);
                if (right == nullptr) {
                    left[f] += sample * m;
                } else {
                    left[f] += sample * l;
                    right[f] += sample * r;
                    for (std::uint64_t c = 2; c < block.channelCount; ++c) block.channel(c)[f] += sample * m;
                }
                if (!voice.active) break;
            }
        }
    }
}

}  // namespace kv::drums

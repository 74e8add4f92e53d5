/*
 * Mixes a steady tone, or a repeating sequence of tones, into an audio block. Settings are cleaned
 * and published by set(), then picked up by process() at the start of a block when the sequence
 * number has moved. There, `active` holds the latest request and `current` the tones sounding; a
 * change of tones waits until the gain has ramped down to zero.
 */
#include "kv/dsp/Drone.h"

#include <algorithm>
#include <cmath>

#include "kv/dsp/NoteFrequency.h"

namespace kv::dsp {

namespace {

std::int64_t nearestSamples(double x) {
    return static_cast<std::int64_t>(std::llround(x));
}

}  // namespace

// Unusable frequencies are dropped and the rest close up: 220, NaN, 330 becomes 220, 330 with a
// count of 2.
void Drone::set(Settings const& settings) noexcept {
    Settings clean;
    std::size_t const offered = std::min<std::size_t>(settings.count, clean.frequencies.size());
    for (std::size_t i = 0; i < offered; ++i) {
        float const hz = settings.frequencies[i];
        if (hz > 0.0f && std::isfinite(hz)) clean.frequencies[clean.count++] = hz;
    }
    clean.level = std::isfinite(settings.level) ? std::clamp(settings.level, 0.0f, 1.0f) : 0.0f;
    clean.time = std::isfinite(settings.time) && settings.time >= 0.1f ? settings.time : 0.1f;
    published.publish(clean);
}

bool Drone::read(Settings& settings) noexcept {
    std::uint32_t taken = 0;
    if (!published.read(settings, taken)) return false;
    settings.count = std::min(settings.count, settings.frequencies.size());
    return true;
}

void Drone::prepare(double sampleRate) noexcept {
    rate = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    rampSamples = std::max<std::int64_t>(1, nearestSamples(0.03 * rate));
    rampStep = 1.0 / static_cast<double>(rampSamples);
    smoothing = 1.0 - std::exp(-1.0 / (0.02 * rate));
    current = Settings{};
    gain = 0.0;
    advance = false;
    // A number that cannot match makes the next process() read the settings again.
    seenSequence = published.sequence() + 1;
    pending = active.count > 0;
}

void Drone::startNote() noexcept {
    phase = 0.0;
    samplesLeft = std::max<std::int64_t>(1, nearestSamples(static_cast<double>(active.time) * rate));
}

// Level and time are left out, so changing them never forces a fade: level glides, and time
// applies from the next note.
bool Drone::tonesDiffer(Settings const& a, Settings const& b) const noexcept {
    if (a.count != b.count) return true;
    for (std::size_t i = 0; i < a.count; ++i)
        if (a.frequencies[i] != b.frequencies[i]) return true;
    return false;
}

void Drone::process(AudioBlock block) noexcept {
    if (published.sequence() != seenSequence) {
        Settings incoming;
        std::uint32_t taken = 0;
        // A failed read leaves `seenSequence` alone, so the next block tries again.
        if (published.read(incoming, taken)) {
            seenSequence = taken;
            incoming.count = std::min(incoming.count, incoming.frequencies.size());
            if (tonesDiffer(incoming, current)) pending = true;
            active = incoming;
        }
    }
    if (gain == 0.0 && current.count == 0 && !pending) {
        smoothedLevel = active.level;
        return;
    }
    for (std::uint64_t j = 0; j < block.frameCount; ++j) {
        bool fadingForChange = false;
        if (gain <= 0.0) {
            if (pending) {
                // Coming from silence there is no old level to glide from, so it starts at the
                // target.
                if (current.count == 0) smoothedLevel = active.level;
                current = active;
                pending = false;
                advance = false;
                index = 0;
                startNote();
            } else if (advance) {
                index = current.count > 0 ? (index + 1) % current.count : 0;
                advance = false;
                startNote();
            }
            if (current.count == 0) return;
        } else if (pending) {
            // The old tone keeps sounding while it fades; the switch waits for silence.
            gain = std::max(0.0, gain - rampStep);
            fadingForChange = true;
        }
        if (!fadingForChange) {
            gain = advance ? std::max(0.0, gain - rampStep) : std::min(1.0, gain + rampStep);
            // The fade-out fits inside the note's time. At 48000 Hz, 0.1 s is 4800 samples: 1440
            // rising, 1920 full, 1440 falling. A single tone never counts down, so it holds.
            if (current.count >= 2 && --samplesLeft <= rampSamples) advance = true;
        }
        smoothedLevel += (static_cast<double>(active.level) - smoothedLevel) * smoothing;
        auto const sample = static_cast<float>(smoothedLevel * raisedCosine(gain) * referenceTone(phase));
        for (std::uint64_t c = 0; c < block.channelCount; ++c) block.channel(c)[j] += sample;
        phase += static_cast<double>(current.frequencies[index]) / rate;
        if (phase >= 1.0) phase -= std::floor(phase);
    }
}

}  // namespace kv::dsp

/*
 * Adds short decaying sine clicks to a block in time with the transport. process turns the beat
 * position into numbered ticks, lets render finish the ringing click up to each tick's frame, then
 * has start set up the next. Just one click sounds at a time, and its state carries over between
 * blocks. prepare must run first, since the timing divides by rate.
 */
#include "kv/dsp/Metronome.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::dsp {

namespace {

constexpr float clickTwoPi = 2.0f * std::numbers::pi_v<float>;

// Rounds towards minus infinity, so positions before beat 0 keep their place in the bar:
// floorDiv(-1, 4) is -1, where plain division gives 0. b must not be 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t const q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// With two ticks per beat and four beats per bar, tick 7 is a subdivision (3 · 2 ≠ 7), tick 8 is
// beat 4 and so an accent, and tick -2 is beat -1, a plain beat.
Metronome::Kind Metronome::kindOf(std::int64_t tick, std::int32_t subdivision, std::int32_t beatsPerBar,
                                  bool accent) noexcept {
    std::int64_t const s = std::max(1, subdivision);
    std::int64_t const beat = floorDiv(tick, s);
    if (beat * s != tick) return Kind::subdivision;
    std::int64_t const perBar = std::max(1, beatsPerBar);
    return accent && beat - floorDiv(beat, perBar) * perBar == 0 ? Kind::accent : Kind::beat;
}

void Metronome::prepare(double sampleRate) noexcept {
    rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    clickLength = static_cast<std::int32_t>(0.04 * rate);
    // Per-sample factor that falls to 1/e in 8 ms, so a click has faded to about 0.7 % when its 40
    // ms are over.
    decay = static_cast<float>(std::exp(-1.0 / (0.008 * rate)));
    reset();
}

void Metronome::reset() noexcept {
    remaining = 0;
    lastTick = noTick;
    lastBeat = 0.0;
}

void Metronome::start(Kind kind, Settings const& settings) noexcept {
    double hz = 1320.0;
    float level = 0.6f;
    if (kind == Kind::accent && settings.accent) {
        hz = 1760.0;
        level = 1.0f;
    } else if (kind == Kind::subdivision) {
        hz = 990.0;
        level = 0.35f;
    }
    remaining = clickLength;
    phase = 0.0f;
    step = static_cast<float>(hz * 2.0 * std::numbers::pi / rate);
    amplitude = level * settings.volume;
}

void Metronome::render(AudioBlock block, std::uint64_t from, std::uint64_t to) noexcept {
    for (std::uint64_t f = from; f < to && remaining > 0; ++f) {
        phase += step;
        float const sample = std::sin(phase) * amplitude;
        if (phase > clickTwoPi) phase -= clickTwoPi;
        amplitude *= decay;
        --remaining;
        for (std::uint64_t c = 0; c < block.channelCount; ++c) block.channel(c)[f] += sample;
    }
}

void Metronome::process(AudioBlock block, Transport const& transport, Settings const& settings,
                        bool on) noexcept {
    std::uint64_t const frames = block.frameCount;
    if (!on || !transport.playing || !(transport.tempoBpm > 0.0) || transport.denominator == 0 ||
        !std::isfinite(transport.beatPosition)) {
        // A click already ringing is allowed to finish. Only a stopped transport forgets the last
        // tick.
        render(block, 0, frames);
        if (!transport.playing) lastTick = noTick;
        return;
    }
    std::int32_t const s = std::clamp(settings.subdivision, 1, 4);
    // Positions count quarter notes: in 6/8 with two ticks per beat, a tick lasts 4 / 8 / 2 =
    // 0.25.
    double const tickBeats = 4.0 / transport.denominator / s;
    double const perFrame = transport.tempoBpm / 60.0 / rate;
    double const position = transport.beatPosition;
    double const end = position + static_cast<double>(frames) * perFrame;
    if (lastBeat > position) lastTick = noTick;  // the transport jumped back
    lastBeat = position;

    auto const beatsPerBar =
        static_cast<std::int32_t>(std::min<std::uint32_t>(transport.numerator, 1u << 30));
    std::uint64_t rendered = 0;
    // The tolerance keeps a tick that rounding has placed just before the block; the lastTick test
    // below stops it from sounding twice.
    for (auto n = static_cast<std::int64_t>(std::ceil(position / tickBeats - 1e-9));
         static_cast<double>(n) * tickBeats < end; ++n) {
        if (n <= lastTick) continue;
        double const at = static_cast<double>(n) * tickBeats;
        // At 120 BPM and 48 kHz, a tick 0.01 beats ahead lands on frame 240.
        auto const frame = static_cast<std::uint64_t>(std::min(
            static_cast<double>(frames), std::max(0.0, std::ceil((at - position) / perFrame - 1e-9))));
        lastTick = n;
        if (at >= settings.clickUntil) continue;
        render(block, rendered, frame);
        rendered = frame;
        start(kindOf(n, s, beatsPerBar, settings.accent), settings);
    }
    render(block, rendered, frames);
}

}  // namespace kv::dsp

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "kv/base/AudioBlock.h"
#include "kv/base/MidiEvent.h"
#include "kv/dsp/Decibels.h"
#include "kv/module/LinearRamp.h"

namespace kv::modules {

/// How long a choked voice takes to fall silent: short enough to stop it at once, long
/// enough that the cut does not click.
inline constexpr double chokeSeconds = 0.005;

/// What an instrument makes of one MIDI message. Every channel counts alike; only
/// three-byte messages are looked at.
struct InstrumentMessage {
    enum class Kind { other, noteOn, noteOff, choke, pedal, allSoundOff, allNotesOff, bend };
    Kind kind = Kind::other;
    std::int32_t note = 0;
    std::int32_t velocity = 0;
    std::uint8_t value = 0;  ///< the pedal's controller value
    float bend = 0.0f;       ///< −1 … just under +1
};

inline InstrumentMessage readInstrumentMessage(MidiEvent const& event) noexcept {
    using Kind = InstrumentMessage::Kind;
    if (event.size != 3) return {};
    if (event.isChoke()) return {.kind = Kind::choke, .note = event.data1};
    switch (event.type()) {
        case 0x90:
            if (event.data2 > 0) return {.kind = Kind::noteOn, .note = event.data1, .velocity = event.data2};
            return {.kind = Kind::noteOff, .note = event.data1};  // velocity 0 ends the note
        case 0x80:
            return {.kind = Kind::noteOff, .note = event.data1};
        case 0xB0:
            if (event.data1 == 64) return {.kind = Kind::pedal, .value = event.data2};
            if (event.data1 == 120) return {.kind = Kind::allSoundOff};
            if (event.data1 == 123) return {.kind = Kind::allNotesOff};
            return {};
        case 0xE0:
            return {.kind = Kind::bend,
                    .bend = static_cast<float>((event.data2 * 128 + event.data1) - 8192) / 8192.0f};
        default:
            return {};
    }
}

/// Renders a block in stretches between its MIDI events, so each event acts at its own
/// frame: `handle(event)` for every event at or before the stretch's first frame, then
/// `render(from, to)`. Events at or past the block's end are handled after the last
/// stretch (they act from the next block); a block of no frames only handles its events.
/// Events come in non-decreasing frame order. Audio thread.
template <typename Handle, typename Render>
void renderBetweenEvents(std::span<MidiEvent const> events, std::uint64_t frames, Handle&& handle,
                         Render&& render) noexcept {
    std::size_t next = 0;
    std::uint64_t frame = 0;
    while (frame < frames) {
        while (next < events.size() && events[next].frameOffset <= frame) handle(events[next++]);
        std::uint64_t const end =
            next < events.size() ? std::min<std::uint64_t>(events[next].frameOffset, frames) : frames;
        render(frame, end);
        frame = end;
    }
    while (next < events.size()) handle(events[next++]);
}

/// The end of an instrument's block: channel 0 times the "level" in decibels (per frame
/// while its ramp runs, else one factor; −100 dB and below is silence), then copied to
/// every further output channel. Audio thread.
inline void finishInstrumentBlock(AudioBlock output, LinearRamp& level) noexcept {
    float* out = output.channel(0);
    if (level.running()) {
        for (std::uint64_t i = 0; i < output.frameCount; ++i) out[i] *= dsp::dbToGain(level.next(), -100.0f);
    } else {
        float const gain = dsp::dbToGain(level.value(), -100.0f);
        for (std::uint64_t i = 0; i < output.frameCount; ++i) out[i] *= gain;
    }
    for (std::uint64_t c = 1; c < output.channelCount; ++c)
        std::copy_n(out, output.frameCount, output.channel(c));
}

}  // namespace kv::modules

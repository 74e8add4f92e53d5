/*
 * Turns CLAP input events into the engine's MIDI events and parameter writes, and the CLAP
 * transport into a Transport. Notes and MIDI are appended to the caller's array from its current
 * count, so several calls can fill one block; once it is full, further ones are dropped. A note on
 * with an id is remembered, so that a later note off or choke can find its key and channel.
 * Parameter values bypass the array and are written as they are read, so a caller that wants them
 * at their frame asks parameterTime first and plays the block up to there.
 */
#include "kv/plugin/HostEvents.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "kv/plugin/Parameters.h"

// The layouts read field by field.
static_assert(sizeof(clap_event_header_t) == 16);
static_assert(sizeof(clap_event_note_t) == 40);
static_assert(sizeof(clap_event_midi_t) == 24);
static_assert(sizeof(clap_event_param_value_t) == 56);
static_assert(sizeof(kv::MidiEvent) == 8);

namespace kv::host::clap {
namespace {

/// A note on never has velocity 0: that would read as a note off.
std::uint8_t velocityOf(double velocity, bool on) noexcept {
    // Velocity 0.5 becomes 63.5 and rounds to 64; 0.001 rounds to 0, which a note on raises to 1.
    double const scaled = std::round(velocity * 127.0);
    double const low = on ? 1.0 : 0.0;
    // The negated comparison also catches NaN, which takes the lower bound instead of reaching the
    // cast, where it would be undefined behaviour.
    if (!(scaled >= low)) return static_cast<std::uint8_t>(low);
    return static_cast<std::uint8_t>(std::min(scaled, 127.0));
}

/// The byte count of a MIDI message by its status; 0 for the system bytes that are dropped
/// (system exclusive and the undefined ones).
std::uint8_t midiSize(std::uint8_t status) noexcept {
    // Among channel messages only program change (0xC0) and channel pressure (0xD0) have a single
    // data byte.
    if (status < 0xF0) return status >= 0xC0 && status <= 0xDF ? 2 : 3;
    switch (status) {
        case 0xF0:
        case 0xF4:
        case 0xF5:
        case 0xF7:
            return 0;
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        default:
            return 1;
    }
}

}  // namespace

void readHostEvents(clap_input_events_t const* in, std::uint32_t frames,
                    std::span<MidiEvent, maxBlockEvents> events, std::size_t& count, ParameterTarget target,
                    NoteIds& ids) noexcept {
    std::uint32_t const size = eventCount(in);
    for (std::uint32_t index = 0; index < size; ++index)
        readHostEvent(in->get(in, index), frames, events, count, target, ids);
}

std::uint32_t eventCount(clap_input_events_t const* in) noexcept {
    // A missing list or callback counts as no events, so loops over the count never call a null
    // function.
    if (in == nullptr || in->size == nullptr || in->get == nullptr) return 0;
    return in->size(in);
}

// The time is returned as the host gave it, not limited to the block, so the caller has to compare
// it with its frame count.
std::optional<std::uint32_t> parameterTime(clap_event_header_t const* header) noexcept {
    if (header == nullptr || header->space_id != CLAP_CORE_EVENT_SPACE_ID ||
        header->type != CLAP_EVENT_PARAM_VALUE)
        return std::nullopt;
    return header->time;
}

void readHostEvent(clap_event_header_t const* header, std::uint32_t frames,
                   std::span<MidiEvent, maxBlockEvents> events, std::size_t& count, ParameterTarget target,
                   NoteIds& ids) noexcept {
    if (header == nullptr || header->space_id != CLAP_CORE_EVENT_SPACE_ID) return;
    // A time past the block moves to its last frame: 100 in a block of 64 becomes 63. Zero frames
    // is handled apart because frames - 1 would wrap around.
    std::uint32_t const offset = frames == 0 ? 0 : std::min(header->time, frames - 1);
    switch (header->type) {
        case CLAP_EVENT_NOTE_ON: {
            auto const& note = *reinterpret_cast<clap_event_note_t const*>(header);
            if (note.key < 0 || note.key > 127 || count >= events.size()) break;
            auto const channel = static_cast<std::uint8_t>(std::clamp<int>(note.channel, 0, 15));
            // The clamped channel is stored, so a note off that names only the id goes out on the
            // channel this note was sent on.
            if (note.note_id >= 0) ids.remember(note.note_id, note.port_index, channel, note.key);
            events[count++] =
                MidiEvent{offset, static_cast<std::uint8_t>(0x90 | channel),
                          static_cast<std::uint8_t>(note.key), velocityOf(note.velocity, true), 3};
            break;
        }
        case CLAP_EVENT_NOTE_OFF:
        case CLAP_EVENT_NOTE_CHOKE: {
            // Key -1 and channel -1 match every key and channel: a note off for all
            // keys is "all notes off" (their release rings), a choke "all sound off".
            // A note id narrows that to the note started with it.
            auto const& note = *reinterpret_cast<clap_event_note_t const*>(header);
            std::int32_t key = note.key;
            std::int32_t channelOf = note.channel;
            if (note.note_id >= 0) {
                NoteIds::Note const* const named = ids.find(note.note_id);
                // An unknown id drops the event. Falling back on a key and channel of -1 would
                // silence every note instead of one.
                if (named == nullptr) break;
                bool const agrees = (key == -1 || key == named->key) && (channelOf == -1 || channelOf == named->channel) &&
                                    (note.port_index == -1 || note.port_index == named->port);
                if (!agrees) break;
                key = named->key;
                channelOf = named->channel;
            }
            if (key < -1 || key > 127) break;
            bool const choke = header->type == CLAP_EVENT_NOTE_CHOKE;
            int const firstChannel = channelOf < 0 ? 0 : std::min<int>(channelOf, 15);
            int const lastChannel = channelOf < 0 ? 15 : firstChannel;
            // One event goes out per matching channel, so channel -1 yields up to sixteen, fewer
            // if the array fills up first.
            for (int channel = firstChannel; channel <= lastChannel && count < events.size(); ++channel) {
                auto const byte = [](int value) { return static_cast<std::uint8_t>(value); };
                if (key < 0)
                    events[count++] = MidiEvent{offset, byte(0xB0 | channel), byte(choke ? 120 : 123), 0, 3};
                else if (choke)
                    events[count++] = MidiEvent{offset, MidiEvent::chokeStatus, byte(key), byte(channel), 3};
                else
                    events[count++] =
                        MidiEvent{offset, byte(0x80 | channel), byte(key), velocityOf(note.velocity, false), 3};
            }
            break;
        }
        case CLAP_EVENT_MIDI: {
            auto const& midi = *reinterpret_cast<clap_event_midi_t const*>(header);
            std::uint8_t const status = midi.data[0];
            // Without a status byte in front the message cannot be interpreted, so it is dropped.
            if (count >= events.size() || status < 0x80) break;
            std::uint8_t const bytes = midiSize(status);
            if (bytes == 0) break;
            // Data bytes keep seven bits, and those past the message's length read as 0, so a
            // program change carries no stray third byte.
            auto const data = [&](std::size_t at) {
                return at < bytes ? static_cast<std::uint8_t>(midi.data[at] & 0x7f) : std::uint8_t{0};
            };
            events[count++] = MidiEvent{offset, status, data(1), data(2), bytes};
            break;
        }
        case CLAP_EVENT_PARAM_VALUE: {
            auto const& value = *reinterpret_cast<clap_event_param_value_t const*>(header);
            if (auto const slot = parameters::indexOfClapId(value.param_id);
                slot && target.write != nullptr) {
                target.write(target.context, *slot, static_cast<float>(value.value));
            }
            break;
        }
        default:
            break;
    }
}

Transport transportOf(clap_event_transport_t const& transport, double rate) noexcept {
    Transport clock;
    std::uint32_t const flags = transport.flags;
    // A field whose flag is missing keeps the default of Transport, as the host's value is not
    // valid then.
    if ((flags & CLAP_TRANSPORT_HAS_TEMPO) != 0) clock.tempoBpm = transport.tempo;
    if ((flags & CLAP_TRANSPORT_HAS_TIME_SIGNATURE) != 0) {
        clock.numerator = transport.tsig_num;
        clock.denominator = transport.tsig_denom;
    }
    if ((flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE) != 0) {
        // Beat times are fixed point with 31 fractional bits: 3 * 2^30 reads as 1.5 beats.
        clock.beatPosition = static_cast<double>(transport.song_pos_beats) / CLAP_BEATTIME_FACTOR;
    }
    if ((flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) != 0) {
        // Half a second at a rate of 48000 gives sample 24000.
        clock.samplePosition =
            std::llround(static_cast<double>(transport.song_pos_seconds) / CLAP_SECTIME_FACTOR * rate);
    }
    clock.playing = (flags & CLAP_TRANSPORT_IS_PLAYING) != 0;
    return clock;
}

}  // namespace kv::host::clap

#pragma once

#include <cstdint>

namespace kv {

/// One short MIDI message inside a block: 8 bytes, copied freely on the audio thread.
struct MidiEvent {
    /// A key's choke, for which MIDI has no message: a plug-in host may stop one voice
    /// at once (a fade of a few milliseconds instead of its release). The status 0xF4 is
    /// undefined in MIDI 1.0 and the sound card's and host's MIDI readers drop it, so only
    /// the plug-in's note reading makes one: data1 is the key, data2 the channel (0..15),
    /// size 3.
    static constexpr std::uint8_t chokeStatus = 0xF4;

    std::uint32_t frameOffset = 0;  ///< frame within the block
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint8_t size = 1;  ///< the message's byte count, 1 to 3

    std::uint8_t channel() const noexcept { return status & 0x0f; }
    std::uint8_t type() const noexcept { return status & 0xf0; }
    /// A channel-voice message's channel (or a choke's), 1..16; 0 for system messages and
    /// data bytes, so that a listener bound to one channel never takes them.
    std::int32_t channelNumber() const noexcept {
        if (isChoke()) return (data2 & 0x0f) + 1;
        return status >= 0x80 && status < 0xf0 ? (status & 0x0f) + 1 : 0;
    }
    bool isChoke() const noexcept { return status == chokeStatus && size == 3; }
    /// Whether the data bytes are data: below 0x80. A byte with its top bit set is a
    /// status byte, so a message carrying one is malformed and nothing may act on it.
    bool hasValidData() const noexcept { return data1 < 0x80 && data2 < 0x80; }
    bool isNoteOn() const noexcept { return type() == 0x90 && data2 > 0; }
    /// A note-on with velocity 0 is a note-off by convention.
    bool isNoteOff() const noexcept { return type() == 0x80 || (type() == 0x90 && data2 == 0); }
};
static_assert(sizeof(MidiEvent) == 8);

}  // namespace kv

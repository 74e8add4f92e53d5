#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kv::test {

/// Builds the bytes of one MIDI track chunk's events.
class SmfTrack {
public:
    /// An event after `delta` ticks; running status is the caller's business.
    SmfTrack& event(std::uint32_t delta, std::initializer_list<int> bytes) {
        quantity(delta);
        for (int b : bytes) data.push_back(std::uint8_t(b));
        return *this;
    }
    /// A note-on on channel 1..16 (10 for drums).
    SmfTrack& on(std::uint32_t delta, int channel, int note, int velocity = 100) {
        return event(delta, {0x90 | (channel - 1), note, velocity});
    }
    SmfTrack& meter(std::uint32_t delta, int numerator, int denominatorPower) {
        return event(delta, {0xFF, 0x58, 4, numerator, denominatorPower, 24, 8});
    }
    SmfTrack& end(std::uint32_t delta = 0) { return event(delta, {0xFF, 0x2F, 0}); }

    std::vector<std::uint8_t> data;

private:
    void quantity(std::uint32_t value) {
        std::uint8_t groups[5];
        int count = 0;
        do {
            groups[count++] = std::uint8_t(value & 0x7F);
            value >>= 7;
        } while (value > 0);
        while (count > 0) {
            --count;
            data.push_back(std::uint8_t(groups[count] | (count > 0 ? 0x80 : 0)));
        }
    }
};

inline void putBigEndian(std::vector<std::byte>& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(std::byte((value >> (8 * i)) & 0xFF));
}

/// A Standard MIDI File: the header and one "MTrk" chunk per track.
inline std::vector<std::byte> smfFile(int format, int division, std::vector<SmfTrack> const& tracks) {
    std::vector<std::byte> out;
    for (char c : {'M', 'T', 'h', 'd'}) out.push_back(std::byte(c));
    putBigEndian(out, 6, 4);
    putBigEndian(out, std::uint32_t(format), 2);
    putBigEndian(out, std::uint32_t(tracks.size()), 2);
    putBigEndian(out, std::uint32_t(division), 2);
    for (SmfTrack const& track : tracks) {
        for (char c : {'M', 'T', 'r', 'k'}) out.push_back(std::byte(c));
        putBigEndian(out, std::uint32_t(track.data.size()), 4);
        for (std::uint8_t b : track.data) out.push_back(std::byte(b));
    }
    return out;
}

/// One 4/4 bar of straight sixteenth-note hats at 480 ticks per quarter, with kick and
/// snare: a type 0 file.
inline std::vector<std::byte> straightSixteenths() {
    SmfTrack track;
    for (int step = 0; step < 16; ++step) {
        track.on(step == 0 ? 0 : 120, 10, 42, 80);
        if (step % 8 == 0) track.on(0, 10, 36, 110);
        if (step % 8 == 4) track.on(0, 10, 38, 50);
    }
    track.end(120);
    return smfFile(0, 480, {track});
}

}  // namespace kv::test

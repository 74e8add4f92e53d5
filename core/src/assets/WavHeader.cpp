/*
 * Builds the fixed header that precedes the samples in a RIFF/WAVE file. The encoding picks a
 * format tag and bit width, the rate becomes a whole number, and each field is then written
 * little-endian at its offset over a zeroed array. Byte counts too large for the 32-bit size
 * fields are held at sizeFieldMax instead of wrapping.
 */
#include "kv/assets/WavHeader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kv {
namespace {


struct Layout {
    std::uint16_t tag;
    std::uint16_t bits;
};

Layout layoutOf(WavEncoding encoding) noexcept {
    switch (encoding) {
        case WavEncoding::Pcm16:
            return {1, 16};
        case WavEncoding::Pcm24:
            return {1, 24};
        default:
            return {3, 32};  // IEEE floating point
    }
}

/// The rate as the header stores it; a rate outside what 32 bits hold is held to it
/// rather than converted with undefined results.
std::uint32_t wholeRate(double sampleRate) noexcept {
    double const rounded = std::round(sampleRate);
    // The negated test also catches NaN, which fails every ordered comparison.
    if (!(rounded >= 0.0)) return 0;
    return rounded >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rounded);
}

}  // namespace

void WavHeader::putLittleEndian(std::byte* at, std::uint64_t value, int count) noexcept {
    for (int k = 0; k < count; ++k) at[k] = static_cast<std::byte>((value >> (8 * k)) & 0xFF);
}

std::uint32_t WavHeader::riffSizeFor(std::uint64_t dataBytes) noexcept {
    // Counts the 36 header bytes after this field plus the data padded to an even length: 3 data
    // bytes give 36 + 3 + 1 = 40.
    return static_cast<std::uint32_t>(std::min(36 + dataBytes + dataBytes % 2, WavHeader::sizeFieldMax));
}

std::uint32_t WavHeader::dataSizeFor(std::uint64_t dataBytes) noexcept {
    // Unlike the RIFF size, this leaves out the pad byte, so 3 data bytes stay 3.
    return static_cast<std::uint32_t>(std::min(dataBytes, WavHeader::sizeFieldMax));
}

std::array<std::byte, WavHeader::bytes> WavHeader::make(WavEncoding encoding, std::uint64_t channels,
                                                        double sampleRate, std::uint64_t dataBytes) noexcept {
    Layout const layout = layoutOf(encoding);
    std::uint64_t const rate = wholeRate(sampleRate);
    std::array<std::byte, bytes> header{};
    std::byte* const h = header.data();
    std::memcpy(h, "RIFF", 4);
    putLittleEndian(h + riffSizeOffset, riffSizeFor(dataBytes), 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    putLittleEndian(h + 16, 16, 4);
    putLittleEndian(h + 20, layout.tag, 2);
    putLittleEndian(h + 22, channels, 2);
    putLittleEndian(h + 24, rate, 4);
    // Bytes per second, multiplied in 64 bits before the division: 16 bits at 48000 Hz in stereo
    // give 192000.
    putLittleEndian(h + 28, layout.bits * rate * channels / 8, 4);
    putLittleEndian(h + 32, channels * layout.bits / 8, 2);
    putLittleEndian(h + 34, layout.bits, 2);
    std::memcpy(h + 36, "data", 4);
    putLittleEndian(h + dataSizeOffset, dataSizeFor(dataBytes), 4);
    return header;
}

}  // namespace kv

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kv {

/// How a WAV file stores each sample.
enum class WavEncoding : int { Pcm16 = 0, Pcm24 = 1, Float32 = 2 };

/// The plain 44-byte header that every WAV file the program writes starts with: "RIFF",
/// "WAVE", a 16-byte "fmt " chunk (no extensible format, no "fact" chunk), then "data".
/// Shared by the in-memory encoder and the recorder's streaming writer, which patches
/// the two size fields in place as its data grows. Pure; any thread.
struct WavHeader {
    static constexpr std::size_t bytes = 44;
    static constexpr std::uint64_t riffSizeOffset = 4;
    static constexpr std::uint64_t dataSizeOffset = 40;
    /// The largest count a RIFF size field holds: larger files are written with it.
    static constexpr std::uint64_t sizeFieldMax = 0xFFFFFFFFu;

    /// The header for `channels` of `encoding` at `sampleRate` Hz (rounded, halves away
    /// from zero; NaN and negative rates as 0, rates past 32 bits held at 0xFFFFFFFF)
    /// followed by `dataBytes` of samples. An odd data size counts the pad byte that
    /// follows the data into the RIFF size; both sizes are held at 0xFFFFFFFF.
    static std::array<std::byte, bytes> make(WavEncoding encoding, std::uint64_t channels, double sampleRate,
                                             std::uint64_t dataBytes) noexcept;

    /// The RIFF size field for `dataBytes` of samples (with the pad byte of an odd size).
    static std::uint32_t riffSizeFor(std::uint64_t dataBytes) noexcept;
    /// The data size field: the size itself, held at 0xFFFFFFFF.
    static std::uint32_t dataSizeFor(std::uint64_t dataBytes) noexcept;
    /// Stores a value little-endian in `count` bytes.
    static void putLittleEndian(std::byte* at, std::uint64_t value, int count) noexcept;
};

}  // namespace kv

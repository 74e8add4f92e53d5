#pragma once

#include "kv/base/AudioBuffer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kv {

enum class AudioFormat : std::int32_t { unknown = 0, wav = 1, flac = 2, mp3 = 3 };

/// A whole audio file decoded to planar float samples at its own rate.
struct DecodedAudio {
    AudioBuffer audio;         ///< one channel per file channel, every frame of the file
    double sampleRate = 0.0;   ///< Hz: the file's own rate
    AudioFormat format = AudioFormat::unknown;
};

/// The format the first bytes announce ("RIFF"/"RF64" + "WAVE", Wave64's "riff",
/// "fLaC", an ID3 tag or a Layer III frame sync), or unknown. Looks at the bytes only,
/// never at a file name.
AudioFormat sniffAudioFormat(std::span<std::byte const> bytes) noexcept;

/// "WAV", "FLAC" or "MP3"; "unknown" for any other value.
char const* toString(AudioFormat format) noexcept;

/// Decodes a whole WAV (also Wave64 and RF64), FLAC or MP3 file held in memory. On
/// failure returns nothing and replaces `error` with a sentence-less reason such as
/// "not a WAV, FLAC or MP3 file"; on success leaves `error` alone. Callers bound the size
/// of the files they read; the audio itself may hold at most 64 samples per byte of file
/// (and at least 2^24), so that a few crafted kilobytes cannot claim gigabytes: more is
/// refused as damaged data. A file outside 1 to 32 channels or 1 kHz to 768 kHz is
/// refused as "the file reports … channels at … Hz". Reentrant, any thread but the audio
/// thread. Throws only
/// std::bad_alloc.
[[nodiscard]] std::optional<DecodedAudio> decodeAudio(std::span<std::byte const> bytes, std::string& error);

namespace detail {
/// The most samples (frames × channels) audio from a file of this many bytes may hold:
/// 64 per byte, which no real recording reaches (an 8 kbit/s MP3 packs about 50), and at
/// least 2^24 (minutes of stereo) for short files of near silence.
std::size_t decodedSampleLimit(std::size_t byteCount) noexcept;
}  // namespace detail

}  // namespace kv

#pragma once

// Small WAV files in memory for tests that save, import or bundle audio files, which the
// program reads back with its own WAV reader.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kv/assets/Wav.h"
#include "kv/base/AudioBuffer.h"

namespace kv::test {

/// The bytes of a mono 16-bit WAV file at 48 kHz, 44 + 2 × `frames` bytes long, whose
/// samples count up from `first` / 32768: files of one length with other `first`
/// values differ in their bytes.
inline std::vector<std::byte> wavBytes(std::uint64_t frames = 4, int first = 1) {
    AudioBuffer audio(1, frames);
    for (std::uint64_t i = 0; i < frames; ++i)
        audio.channel(0)[i] = float(double(first + std::int64_t(i % 1024)) / 32768.0);
    return encodeWav(audio.block(), 48000.0, WavEncoding::Pcm16);
}

}  // namespace kv::test

#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kv/assets/WavHeader.h"
#include "kv/base/AudioBlock.h"
#include "kv/base/AudioBuffer.h"

/// WAV files to float audio and back: reference recordings, exported held audio, takes
/// and the levelling phrase. Stateless; any thread but the audio thread.
namespace kv {

/// Decoded audio: one row per channel, and the file's whole-number rate.
struct Wav {
    AudioBuffer audio;
    double sampleRate = 0.0;
};

/// The audio of a WAV file held in memory; on failure "not a WAV file this program can
/// read" in `error` (left alone on success).
[[nodiscard]] std::optional<Wav> decodeWav(std::span<std::byte const> bytes, std::string& error);

/// A plain 44-byte-header WAV file of `audio` at `sampleRate` (rounded, halves away from
/// zero). Integer encodings clamp to full scale and round halves away from zero (NaN is
/// stored as 0); Float32 stores the samples unchanged.
std::vector<std::byte> encodeWav(ConstAudioBlock audio, double sampleRate, WavEncoding encoding);

/// readWav: "cannot open <path>", or "<path>: <reason>". writeWav: "cannot encode <path>"
/// or "cannot write <path>"; the file is replaced in one step (the durable
/// write of base/AtomicWrite.h), so a failed write keeps the file that was there, and the
/// folder is not made.
[[nodiscard]] std::optional<Wav> readWav(std::filesystem::path const& path, std::string& error);
[[nodiscard]] bool writeWav(std::filesystem::path const& path, ConstAudioBlock audio, double sampleRate,
                            WavEncoding encoding, std::string& error);

}  // namespace kv

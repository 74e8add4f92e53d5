#pragma once

#include "kv/assets/Asset.h"
#include "kv/base/AudioBuffer.h"

#include <cstddef>
#include <span>

namespace kv {

/// The decoded asset of the kinds "ir" and "samples": audio already at the rate the load
/// asked for. Immutable once made; shared read-only by every module that uses the file.
struct AudioAsset final : Asset {
    AudioAsset(AudioBuffer audio, double sampleRate, double sourceRate) noexcept
        : audio(std::move(audio)), sampleRate(sampleRate), sourceRate(sourceRate) {}

    /// The sample data only (channels × frames × 4), not the buffer's padding.
    std::uint64_t sizeInBytes() const override { return audio.channelCount() * audio.frameCount() * 4; }

    AudioBuffer audio;
    double sampleRate = 0.0;  ///< Hz: the rate of `audio`, the one the load asked for
    double sourceRate = 0.0;  ///< Hz: the file's own rate before conversion
};

/// The decoder of the kinds "ir" and "samples": decodes the file and converts it to the
/// context's rate when the file's differs. Fails with the text of `decodeAudio`.
Decoded decodeAudioAsset(std::span<std::byte const> bytes, DecodeContext const& context);

}  // namespace kv

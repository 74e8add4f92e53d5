#include "kv/assets/AudioAsset.h"

#include "kv/assets/AudioDecoding.h"
#include "kv/assets/Resample.h"

#include <memory>

namespace kv {

Decoded decodeAudioAsset(std::span<std::byte const> bytes, DecodeContext const& context) {
    std::string error;
    auto decoded = decodeAudio(bytes, error);
    if (!decoded) return {nullptr, error};
    AudioBuffer audio;
    // Any difference converts, NaN included (the converter copies for unusable rates).
    if (!(decoded->sampleRate == context.sampleRate))
        audio = resample(decoded->audio.block(), decoded->sampleRate, context.sampleRate);
    else
        audio = std::move(decoded->audio);
    return {std::make_shared<AudioAsset const>(std::move(audio), context.sampleRate, decoded->sampleRate), {}};
}

}  // namespace kv

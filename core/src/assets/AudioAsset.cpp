#include "kv/assets/AudioAsset.h"

#include "kv/assets/AudioDecoding.h"
#include "kv/assets/Resample.h"

#include <cmath>
#include <memory>
#include <string>

namespace kv {

Decoded decodeAudioAsset(std::span<std::byte const> bytes, DecodeContext const& context) {
    std::string error;
    auto decoded = decodeAudio(bytes, error);
    if (!decoded) return {nullptr, error};
    AudioBuffer audio;
    // Any difference converts, NaN included (the converter copies for unusable rates).
    if (!(decoded->sampleRate == context.sampleRate)) {
        // A file that claims a rate of a few hertz would grow by the ratio of the rates:
        // the converted audio obeys the same bound as decoded audio.
        std::uint64_t const channels = decoded->audio.channelCount();
        double const frames =
            std::ceil(double(decoded->audio.frameCount()) * context.sampleRate / decoded->sampleRate - 1e-9);
        double const limit = double(detail::decodedSampleLimit(bytes.size()));
        if (std::isfinite(frames) && frames * double(channels) > limit)
            return {nullptr, "the file reports " + std::to_string(channels) + " channels at " +
                                 std::to_string(std::llround(decoded->sampleRate)) + " Hz"};
        audio = resample(decoded->audio.block(), decoded->sampleRate, context.sampleRate);
    } else {
        audio = std::move(decoded->audio);
    }
    return {std::make_shared<AudioAsset const>(std::move(audio), context.sampleRate, decoded->sampleRate), {}};
}

}  // namespace kv

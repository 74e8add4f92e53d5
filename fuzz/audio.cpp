// Audio files (WAV, FLAC, MP3): format sniffing and decoding, then the impulse-response
// asset load, which also converts to the engine's rate.

#include <string>

#include "FuzzTarget.h"
#include "AssetKind.h"
#include "FuzzInput.h"
#include "kv/assets/AudioDecoding.h"

KV_FUZZ_TARGET(audio) {
    auto const bytes = kv::fuzz::bytesOf(data, size);
    std::string error;
    if (!kv::decodeAudio(bytes, error)) return 0;
    // A rate no common file has, so that every decoded file is converted.
    kv::fuzz::decodeAsKind("ir", bytes, kv::DecodeContext{.sampleRate = 47999.0, .related = {}});
    return 0;
}

// WAV files read for tone matching and takes: decoding, and encoding what decoded.

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/assets/Wav.h"

#include <cstdlib>

KV_FUZZ_TARGET(wav) {
    std::string error;
    std::optional<kv::Wav> const wav = kv::decodeWav(kv::fuzz::bytesOf(data, size), error);
    if (!wav) {
        if (error.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    std::vector<std::byte> const again = kv::encodeWav(wav->audio.block(), wav->sampleRate, kv::WavEncoding::Float32);
    if (again.size() < 44) std::abort();
    return 0;
}

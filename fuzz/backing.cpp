// Links: app
// Backing-track files: the loader's steps after reading the file (decoding, the 15-minute
// limit, the two channels the player gets, conversion to the engine's rate, the mix-down
// and the overview). Whatever the bytes, a track comes out whole: two channels at the
// engine's rate with a matching mix-down, and an overview of 1 to 600 values in 0..1.

#include <cstdlib>
#include <string>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/backing/DecodeFile.h"

KV_FUZZ_TARGET(backing) {
    std::string error;
    std::optional<kv::backing::Decoded> const track =
        kv::backing::decodeBytes(kv::fuzz::bytesOf(data, size), "fuzz.wav", 48000.0, error);
    if (!track) {
        if (error.rfind("\"fuzz.wav\" ", 0) != 0) std::abort();
        return 0;
    }
    kv::AudioBuffer const& audio = track->clip->audio;
    std::uint64_t const frames = audio.frameCount();
    if (audio.channelCount() != 2 || track->clip->mono.size() != frames) std::abort();
    if (track->channels < 1 || !(track->seconds <= 900.1)) std::abort();
    std::size_t const expected = frames == 0 ? 1 : std::min<std::uint64_t>(frames, kv::backing::overviewValues);
    if (track->overview.size() != expected) std::abort();
    for (float value : track->overview)
        if (!(value >= 0.0f && value <= 1.0f)) std::abort();
    return 0;
}

// Tone-match analysis of any audio file: decoded as a reference would be, analysed, and
// compared with itself. Equal spectra must ask for no change at all.

#include <cmath>
#include <cstdlib>
#include <string>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/assets/AudioDecoding.h"
#include "kv/tonematch/Match.h"
#include "kv/tonematch/RigMatch.h"

KV_FUZZ_TARGET(tonematch) {
    std::string error;
    std::optional<kv::DecodedAudio> const decoded = kv::decodeAudio(kv::fuzz::bytesOf(data, size), error);
    if (!decoded) return 0;
    std::optional<kv::tonematch::Spectrum> const spectrum =
        kv::tonematch::analyse(decoded->audio.block(), decoded->sampleRate, error);
    if (!spectrum) {
        if (error != "is silent" && error != "has less than a second of sound to compare") std::abort();
        return 0;
    }
    std::optional<kv::tonematch::Match> const match = kv::tonematch::compare(*spectrum, *spectrum, error);
    if (!match) return 0;
    (void)kv::tonematch::toJson(*match, {}).dump();
    // Samples past full scale can overflow the transform; the rule holds for finite levels.
    for (float level : spectrum->levels)
        if (!std::isfinite(level)) return 0;
    for (float gain : match->gains)
        if (gain != 0.0f) std::abort();
    for (std::size_t m = 0; m < kv::tonematch::pointCount; ++m)
        if (match->target[m] != 0.0f || match->fitted[m] != 0.0f) std::abort();
    if (match->level != 0.0f) std::abort();
    return 0;
}

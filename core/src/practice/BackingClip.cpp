/*
 * Averages a clip's channels into `mono`, scaling each sample by 1 / channels before summing, so
 * four channels weigh 0.25 each; without channels it stays zero.
 */
#include "kv/practice/BackingClip.h"

namespace kv {

void BackingClip::mixDown() {
    std::uint64_t const frames = audio.frameCount();
    std::uint64_t const channels = audio.channelCount();
    mono.assign(frames, 0.0f);
    if (channels == 0) return;
    float const share = 1.0f / static_cast<float>(channels);
    for (std::uint64_t c = 0; c < channels; ++c) {
        float const* samples = audio.channel(c);
        for (std::uint64_t i = 0; i < frames; ++i) mono[i] += samples[i] * share;
    }
}

}  // namespace kv

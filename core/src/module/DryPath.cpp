/*
 * Delays the unprocessed signal by a fixed number of frames, so that it lines up with a module's
 * output when the two are mixed. prepare sets the sizes and must come before capture, which moves
 * the delay on by the frames it is given.
 */
#include "kv/module/DryPath.h"

#include <algorithm>
#include <cstring>

namespace kv {

// With no latency the ring gets no channels, and capture copies the input straight through.
void DryPath::prepare(std::uint64_t channels, std::uint64_t maxFrames, std::uint64_t latency) {
    ring.setSize(latency == 0 ? 0 : channels, latency);
    length = latency;
    position = 0;
    out.setSize(channels, maxFrames);
}

void DryPath::reset() noexcept {
    if (ring.data != nullptr) std::memset(ring.data, 0, ring.sampleCount * sizeof(float));
    if (out.data != nullptr) std::memset(out.data, 0, out.sampleCount * sizeof(float));
    position = 0;
}

// The returned block points into out, so its contents last until the next capture, reset or
// prepare.
ConstAudioBlock DryPath::capture(ConstAudioBlock input) noexcept {
    std::uint64_t const n = std::min(input.frameCount, out.frameCount());
    std::uint64_t const channels = std::min(input.channelCount, out.channelCount());
    // The channels below are written in full; only those the input lacks need silence.
    for (std::uint64_t c = channels; c < out.channelCount(); ++c) std::fill_n(out.channel(c), n, 0.0f);

    for (std::uint64_t c = 0; c < channels; ++c) {
        float const* in = input.channel(c);
        float* const delayed = out.channel(c);
        if (length == 0 || c >= ring.channelCount()) {
            std::copy_n(in, n, delayed);
            continue;
        }
        // Every channel starts at the same position; the shared index moves on below.
        float* const line = ring.channel(c);
        std::uint64_t p = position;
        for (std::uint64_t j = 0; j < n; ++j) {
            // Reading a slot before overwriting it makes the delay exactly length frames.
            delayed[j] = line[p];
            line[p] = in[j];
            if (++p == length) p = 0;
        }
    }
    // A block may be longer than the ring: position 2 plus 5 frames in a ring of 3 gives 1.
    if (length != 0) position = (position + n) % length;
    return ConstAudioBlock{const_cast<float const* const*>(out.channels.data()), out.channelCount(), 0, n};
}

}  // namespace kv

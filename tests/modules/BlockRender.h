#pragma once

// Runs a module instance block by block as the graph does (in place: the output block
// views the input's channels), under the audio-thread allocation guard.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstance.h"

namespace kv::test {

using Channels = std::vector<std::vector<float>>;

/// Something to do between blocks: `action` runs before the block that starts at `frame`.
struct RenderEvent {
    std::uint64_t frame = 0;
    std::function<void()> action;
};

/// Renders `input` (every channel as long as the first) through `instance` in blocks of
/// `blockFrames`, into `outputs` channels, from a buffer of max(inputs, outputs) channels.
/// A block also ends where an event (in frame order) is due.
inline Channels renderBlocks(ModuleInstance& instance, Channels const& input, std::uint64_t outputs,
                             std::uint64_t blockFrames, std::vector<RenderEvent> const& events = {}) {
    std::uint64_t const inputs = input.size();
    std::uint64_t const frames = input.empty() ? 0 : input.front().size();
    AudioBuffer buffer(std::max(inputs, outputs), blockFrames);
    Channels out(outputs, std::vector<float>(frames, 0.0f));
    std::size_t nextEvent = 0;
    for (std::uint64_t start = 0; start < frames;) {
        while (nextEvent < events.size() && events[nextEvent].frame <= start) events[nextEvent++].action();
        std::uint64_t n = std::min(blockFrames, frames - start);
        if (nextEvent < events.size()) n = std::min(n, events[nextEvent].frame - start);
        for (std::uint64_t c = 0; c < buffer.channelCount(); ++c)
            for (std::uint64_t i = 0; i < n; ++i)
                buffer.channel(c)[i] = c < inputs ? input[c][start + i] : 0.0f;
        AudioBlock const all = buffer.block().subBlock(0, n);
        ProcessContext context{.input = ConstAudioBlock{all.channelPointers, inputs, 0, n},
                               .output = AudioBlock{all.channelPointers, outputs, 0, n}};
        {
            AudioThreadScope audio("process");
            instance.process(context);
        }
        for (std::uint64_t c = 0; c < outputs; ++c)
            std::copy_n(buffer.channel(c), n, out[c].begin() + static_cast<std::ptrdiff_t>(start));
        start += n;
    }
    return out;
}

/// A sine of `amplitude` at `hertz`, `frames` long.
inline std::vector<float> sine(double hertz, double sampleRate, std::uint64_t frames, double amplitude) {
    std::vector<float> s(frames);
    for (std::uint64_t i = 0; i < frames; ++i)
        s[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hertz * static_cast<double>(i) / sampleRate));
    return s;
}

/// Root mean square of samples [from, to).
inline double rms(std::vector<float> const& s, std::uint64_t from, std::uint64_t to) {
    double sum = 0.0;
    for (std::uint64_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

}  // namespace kv::test

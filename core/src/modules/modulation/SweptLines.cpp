/*
 * Keeps delay lines together with the LFO that sweeps them. prepare() sizes and clears the lines,
 * then startBlock() sets the LFO's step for a block and returns how many channels both sides
 * share, two at most.
 */
#include "kv/modules/modulation/SweptLines.h"

#include <algorithm>
#include <cmath>

namespace kv::modules::modulation {

void SweptLines::prepare(double rate, double longestSeconds) {
    sampleRate = rate;
    // At 48000 Hz, 0.004 s asks for 192 + 4 = 196 samples.
    auto const longest = static_cast<std::uint64_t>(std::max(0.0, std::trunc(longestSeconds * rate))) + 4;
    for (dsp::DelayLine& line : lines) line.prepare(longest);
    reset();
}

void SweptLines::reset() noexcept {
    for (dsp::DelayLine& line : lines) line.clear();
    lfo.reset();
}

std::uint64_t SweptLines::startBlock(ProcessContext const& context, float rateHz, float sync) noexcept {
    lfo.startBlock(rateHz, sync, context.transport, sampleRate);
    return std::min<std::uint64_t>({context.input.channelCount, context.output.channelCount, 2});
}

}  // namespace kv::modules::modulation

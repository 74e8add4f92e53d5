#pragma once

#include <array>
#include <cstdint>

#include "kv/dsp/DelayLine.h"
#include "kv/module/ProcessContext.h"
#include "kv/modules/modulation/SyncedLfo.h"

namespace kv::modules::modulation {

/// A left and a right delay line swept by one LFO: what the chorus, the flanger and the
/// vibrato share. prepare: control thread; the rest: the owner's audio thread.
struct SweptLines {
    std::array<dsp::DelayLine, 2> lines;
    SyncedLfo lfo;
    double sampleRate = 48000.0;

    /// Sizes both lines for a sweep up to `longestSeconds`, plus the four samples the cubic
    /// read's taps reach past it, then resets. Allocates.
    void prepare(double rate, double longestSeconds);
    /// Clears both lines and restarts the LFO at phase 0.
    void reset() noexcept;
    /// At the start of a block: the LFO from the rate (Hz), the "sync" value and the
    /// transport. Returns how many channels to process: those the block has, at most 2.
    std::uint64_t startBlock(ProcessContext const& context, float rateHz, float sync) noexcept;
    /// A channel's LFO phase: the left at the LFO's, the right up to half a cycle ahead.
    double phaseOf(std::uint64_t channel, float spread) const noexcept {
        return channel == 0 ? lfo.phase : lfo.at(0.5 * spread);
    }
};

}  // namespace kv::modules::modulation

#pragma once

#include <cmath>

#include "kv/base/Transport.h"

namespace kv::modules::modulation {

/// The phase of a modulation LFO in cycles, run free at a rate in hertz or locked to the
/// song's tempo. Plain data owned by one module's audio thread; allocates nothing.
struct SyncedLfo {
    double phase = 0.0;      ///< cycles, in [0, 1)
    double increment = 0.0;  ///< cycles per sample

    /// At the start of each block: the increment from the rate (Hz) or, when the "sync"
    /// value picks a note length and the transport has a tempo, one cycle per note
    /// length; while the transport plays, a synced phase is set from the song position
    /// so that cycles start on multiples of the note length. A sample rate that is not
    /// above 0 stops the LFO. Stays finite for any transport.
    void startBlock(double rateHz, float syncValue, Transport const& transport, double sampleRate) noexcept;

    /// One sample on.
    void advance() noexcept { phase = wrap(phase + increment); }

    /// The phase offset by `cycles`, wrapped into [0, 1).
    double at(double cycles) const noexcept { return wrap(phase + cycles); }

    void reset() noexcept { phase = 0.0; }

    /// x - floor(x), kept below 1: for a tiny negative x that difference rounds to 1.
    static double wrap(double x) noexcept {
        double const f = x - std::floor(x);
        return f < 1.0 ? f : 0.0;
    }
};

}  // namespace kv::modules::modulation

#include "kv/modules/modulation/SyncedLfo.h"

#include "kv/modules/modulation/TempoSync.h"

namespace kv::modules::modulation {

void SyncedLfo::startBlock(double rateHz, float syncValue, Transport const& transport,
                           double sampleRate) noexcept {
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
        increment = 0.0;
        return;
    }
    double const quarterNotes = syncedQuarterNotes(syncValue, transport);
    if (quarterNotes <= 0.0) {
        increment = rateHz / sampleRate;
    } else {
        increment = transport.tempoBpm / 60.0 / sampleRate / quarterNotes;
        // A far-off position over a tiny bar can overflow the division: keep the phase then.
        double const cycles = transport.beatPosition / quarterNotes;
        if (transport.playing && std::isfinite(cycles)) phase = wrap(cycles);
    }
    // Tempos near the largest double can still overflow the division above.
    if (!std::isfinite(increment)) increment = 0.0;
}

}  // namespace kv::modules::modulation

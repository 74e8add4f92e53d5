#pragma once

#include <optional>

#include "kv/render/RiffPlayback.h"

/// What a loaded rig makes of the full-range phrase (`fullRangeRiff`), in the figures the
/// factory library is voiced and levelled by. Main thread, with no audio thread running.
namespace kv::render {

struct SoundFigures {
    std::optional<double> lufs;  ///< integrated loudness (ITU-R BS.1770); nothing when silent
    double samplePeakDb = -200.0;
    double truePeakDb = -200.0;  ///< the engine's master inter-sample peak meter, dBTP
    double limiterDb = 0.0;      ///< the master limiter's deepest gain reduction, dB (0: it never acted)
    double highShare = 0.0;      ///< fraction of the power above 3 kHz
    double lowShare = 0.0;       ///< fraction of the power below 250 Hz
};

struct PresetSound {
    RiffPlayback played;
    SoundFigures figures;
};

/// How the factory tour plays each preset: until the tail has fallen below -60 dBFS, at
/// most 5 s after the phrase.
inline constexpr PlayOptions tourPlay{.tailSeconds = 5.0, .quietDb = -60.0};

/// Plays the full-range phrase (its notes also as MIDI) through `engine` with the master
/// meters watched, and measures the output.
PresetSound playFullRange(Engine& engine, PlayOptions const& options);

}  // namespace kv::render

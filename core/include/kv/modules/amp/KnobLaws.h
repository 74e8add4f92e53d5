#pragma once

#include "kv/modules/amp/TubeAmpVoicings.h"

namespace kv::modules::amp {

// The laws that turn the tube amp's 0 … 10 knobs into gains and filter settings for one
// voicing. Knobs outside 0 … 10 act as the ends. Pure; any thread; evaluated only at
// control ticks, never per sample.

/// The audio taper of a 0 … 10 knob: 0 at 0, 1/11 at 5, 1 at 10.
[[nodiscard]] double knobTaper(double knob) noexcept;

/// The linear drive after the first stage: the taper times the top, never below the floor.
[[nodiscard]] double driveGain(Voicing const& voicing, double gain) noexcept;

/// The drive at gain 5 in dB: what the output level's compensation measures from.
[[nodiscard]] double referenceDriveDb(Voicing const& voicing) noexcept;

/// The bright shelf's boost in dB: the whole `brightDb` at gain 0, none at gain 10, scaled
/// by the bright blend (0 … 1).
[[nodiscard]] double brightShelfDb(Voicing const& voicing, double gain, double brightBlend) noexcept;

/// The linear master gain (the taper times the top, never below the floor, over 100).
[[nodiscard]] double masterGain(Voicing const& voicing, double master) noexcept;

/// The presence shelf's and the resonance peak's boosts in dB.
[[nodiscard]] double presenceShelfDb(Voicing const& voicing, double presence) noexcept;
[[nodiscard]] double resonancePeakDb(Voicing const& voicing, double resonance) noexcept;

/// The linear output level for the "level" parameter (dB): level plus the voicing's trim,
/// less the compensated share of the drive's change from gain 5. At gain 5 it is exactly
/// level + trim.
[[nodiscard]] double outputLevelGain(Voicing const& voicing, double gain, double levelDb) noexcept;

}  // namespace kv::modules::amp

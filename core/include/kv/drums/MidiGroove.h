#pragma once

#include "kv/drums/DrumPattern.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::drums {

/// The result of turning a Standard MIDI File into a groove.
struct MidiImport {
    std::optional<DrumPattern> pattern;  ///< present exactly when a groove was made
    std::vector<std::string> report;     ///< one line per adjustment the conversion made
    std::string error;                   ///< "'name' " + why no groove was made; empty on success
};

/// Makes a groove from the drum part of a type 0 or type 1 MIDI file timed in beats:
/// General MIDI drum notes 35 to 59 on channel 10, fitted to the coarsest step grid
/// that fits the playing (swung eighths and sixteenths recognised), at most 16 bars.
/// `name` is the file name as the user sees it: used in messages and, without its
/// extension, as the groove's name. Never throws for bad data. Any thread.
MidiImport patternFromMidi(std::span<std::byte const> bytes, std::string_view name);

/// The General MIDI drum map onto the kit's lanes; nothing for notes it has no lane for.
std::optional<Drum> drumForMidiNote(int note) noexcept;

}  // namespace kv::drums

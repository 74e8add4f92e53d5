#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kv/base/Json.h"

/// The default sampler instrument: a steel-string guitar played straight into the desk,
/// every sample rendered by our plucked-string voice. Pure and deterministic: the same
/// build writes the same bytes.
namespace kv::content {

/// One recorded note: the root it was played at, its key range and velocity layer.
struct SampledNote {
    std::int32_t root;
    std::int32_t keyLow, keyHigh;
    std::int32_t velocityLow, velocityHigh;
    float brightness;  ///< how hard the string was picked
    float peak;        ///< the recording's peak, full scale 1
    std::string file;  ///< below the instrument's folder
};

/// The notes the instrument holds: roots every three semitones from E2 to E6, each in
/// three velocity layers.
std::vector<SampledNote> steelStringNotes();

/// The instrument file's JSON for those notes.
json steelStringInstrumentJson(std::vector<SampledNote> const& notes);

/// One note's samples at `sampleRate` (mono).
std::vector<float> renderSampledNote(SampledNote const& note, double sampleRate);

/// Writes "steel-string-di.kvinst" and its samples into `folder`; false with `error`.
bool writeSteelStringInstrument(std::filesystem::path const& folder, std::string& error);

}  // namespace kv::content

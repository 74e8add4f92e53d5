#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kv/record/WavWriter.h"

/// Small steps the recorder and the riff catcher share when they make a take's files.
namespace kv::record::detail {

/// The system clock in seconds since 1970, to the microsecond: a take's `created`.
double secondsNow();

/// Opens a take's WAV file; on failure `error` holds the writer's message, or "could
/// not write <path>" when the disk refused the header.
bool openWav(WavWriter& writer, std::filesystem::path const& path, std::uint64_t channels, double sampleRate,
             std::string& error);

/// Appends two lanes as one block (a one-channel file takes the first).
bool writeLanes(WavWriter& writer, std::array<std::vector<float>, 2> const& lanes);

}  // namespace kv::record::detail

#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kv/audio/Calibration.h"

namespace kv::detail {
struct FileCalls;
}

/// The calibration files that the app writes and both deliverables read, in
/// Korvel/Calibration under the user data root: the record as calibration.json and the
/// levelling phrase as levelling-phrase.wav (one channel, 48000 Hz, float). Each file is
/// replaced by a rename, so a reader in another process sees the old file or the new
/// one. Main thread.
namespace kv::sharedCalibration {

/// None when calibration.json is missing or not JSON; keys it lacks stay unset.
std::optional<audio::Calibration> read();
/// Writes calibration.json; false, with a warning in the shared log, when it could not.
bool write(audio::Calibration const& calibration);
/// The phrase's samples; empty when there is none, it is unreadable, has no channel or
/// was not recorded at 48000 Hz. A stereo file gives its first channel.
std::vector<float> readPhrase();
/// Replaces the phrase; an empty span does nothing, and a failed write leaves the old
/// file and no partial one.
void writePhrase(std::span<float const> samples);

namespace detail {

/// What read makes of the file's bytes.
std::optional<audio::Calibration> parse(std::string_view bytes);

/// writePhrase with the calls on its temporary file given, so tests can make the disk fail.
void writePhrase(std::span<float const> samples, kv::detail::FileCalls const& calls);

}  // namespace detail
}  // namespace kv::sharedCalibration

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/practice/BackingClip.h"

/// Turning an audio file into a backing track: two channels at the engine's rate, its
/// mix-down and a waveform overview. Stateless; any thread but the audio thread (the app
/// runs it on the backing-track loader's thread).
namespace kv::backing {

/// A decoded backing track and what the page shows of it.
struct Decoded {
    std::unique_ptr<BackingClip> clip;  ///< two channels at the engine's rate, with its mix-down
    std::string name;                   ///< the file's name
    std::string format;                 ///< "WAV", "FLAC" or "MP3"
    double sampleRate = 0.0;            ///< Hz: the file's own rate
    std::uint64_t channels = 0;         ///< the file's own channel count
    double seconds = 0.0;               ///< the clip's length at the engine's rate
    std::vector<float> overview;        ///< min(600, max(1, frames)) peaks, 0..1
};

/// The largest file a backing track may come from (exactly this is accepted).
inline constexpr std::uint64_t maxFileBytes = 1073741824;
/// The longest backing track, in seconds (exactly this is accepted).
inline constexpr double maxSeconds = 900.0;
/// The most values of an overview.
inline constexpr std::size_t overviewValues = 600;

/// Reads and decodes the file at `path` for an engine running at `rate` Hz. On failure
/// returns nothing and sets `error` to a sentence about the file, its name in double
/// quotes ("\"a.wav\" is larger than 1 GB"). May throw std::bad_alloc (a file can
/// decode to more audio than fits in memory); the caller catches it.
[[nodiscard]] std::optional<Decoded> decodeFile(std::filesystem::path const& path, double rate, std::string& error);

/// The steps after reading: decodes the file's bytes, refuses more than 15 minutes,
/// keeps two channels (a mono file on both), converts to `rate` and measures the
/// overview. `fileName` names the track and, in double quotes, the messages.
[[nodiscard]] std::optional<Decoded> decodeBytes(std::span<std::byte const> bytes, std::string_view fileName,
                                                 double rate, std::string& error);

/// A length as minutes and seconds, rounded to the whole second (halves away from zero):
/// 900 gives "15:00", 965.4 "16:05", 7 "0:07".
std::string minutesOf(double seconds);

}  // namespace kv::backing

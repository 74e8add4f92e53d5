#pragma once

#include <compare>
#include <optional>
#include <string_view>

namespace kv::nam {

/// A capture file's format version, major.minor.patch.
struct Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
    auto operator<=>(Version const&) const = default;
};

/// The oldest file format the runtime reads.
inline constexpr Version earliestSupportedVersion{0, 5, 0};
inline constexpr std::string_view earliestSupportedVersionText = "0.5.0";
/// The newest format read in full; later patches of it are read as if they were it.
inline constexpr Version latestFullySupportedVersion{0, 7, 0};

/// Reads a version leniently, the way the trainers' own tools do: the text up to the
/// first "." is the major number, up to the second "." the minor, the rest the patch; each
/// part may start with blanks and a sign and ends at its first non-digit ("0.5.1-beta" and
/// "0.5.1.4" read as 0.5.1). Nothing when a part has no digits, is negative or does not fit
/// an int ("0.5", "x.y", ""). Any thread.
[[nodiscard]] std::optional<Version> parseVersion(std::string_view text) noexcept;

enum class VersionSupport {
    unsupported,  ///< not strictly digits.digits.digits, older than 0.5.0, or newer than 0.7.x
    partial,      ///< 0.7.p with p >= 1: newer than the latest full version; played as if full
    full,         ///< 0.5.0 up to 0.7.0
};

/// How well the runtime reads files of this version. Any thread.
[[nodiscard]] VersionSupport versionSupport(std::string_view text) noexcept;

/// True for partial and full support: the runtime builds such files.
[[nodiscard]] bool isVersionSupported(std::string_view text) noexcept;

}  // namespace kv::nam

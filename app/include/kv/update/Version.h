#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Version texts of the app's releases (1.2.0, v1.3.0-rc.1+build.7): reading and
/// ordering them. Pure functions; any thread.
namespace kv::update {

/// A read version text. Build information (from the first '+') is not kept.
struct Version {
    std::int32_t major = 0, minor = 0, patch = 0;  ///< each 1 to 9 decimal digits
    std::string prerelease;                        ///< "rc.1" of 1.2.0-rc.1; empty for a plain release
};

/// The version a text names: one leading "v" or "V" allowed, three dot-separated numbers
/// of 1 to 9 digits, then optionally "-" and dot-separated identifiers of letters, digits
/// and "-", then optionally "+" and anything. None for every other text.
[[nodiscard]] std::optional<Version> parseVersion(std::string_view text);

/// -1 when `a` comes before `b`, 0 when they are equal, 1 when it comes after. A text
/// that is not a version comes before every version; two such texts are equal. A
/// pre-release comes before its release; its identifiers compare as numbers when both
/// are digits (of any length), a number before a word, words byte by byte.
[[nodiscard]] int compareVersions(std::string_view a, std::string_view b);

/// Whether the text is a version with a pre-release part.
[[nodiscard]] bool isPrerelease(std::string_view text);

}  // namespace kv::update

#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::preset::detail {
struct FileCalls;
}

namespace kv {

namespace detail {
inline constexpr std::array<std::string_view, 2> audioExtensions{".wav", ".flac"};
inline constexpr std::array<std::string_view, 1> cabExtensions{".json"};
inline constexpr std::array<std::string_view, 3> sampleExtensions{".wav", ".flac", ".mp3"};
inline constexpr std::array<std::string_view, 1> namExtensions{".nam"};
inline constexpr std::array<std::string_view, 1> presetExtensions{".kvpreset"};
inline constexpr std::array<std::string_view, 3> drumExtensions{".kvdrums", ".mid", ".midi"};
}  // namespace detail

/// One sort of file the user may import: its kind id, its folder in the user library
/// and the extensions it accepts (lower case, with the dot).
struct ImportKind {
    std::string_view id;
    std::string_view folder;
    std::span<std::string_view const> extensions;
};

inline constexpr std::array<ImportKind, 6> importKinds{{
    {"ir", "irs", detail::audioExtensions},
    {"cab", "cabs", detail::cabExtensions},
    {"samples", "samples", detail::sampleExtensions},
    {"nam", "nam", detail::namExtensions},
    {"preset", "presets", detail::presetExtensions},
    {"drums", "drums", detail::drumExtensions},
}};

/// The result of an import.
struct Imported {
    std::string path;                ///< library path such as "irs/My Cab.wav"; empty on failure
    std::string error;               ///< empty on success
    std::vector<std::string> notes;  ///< what a MIDI conversion changed; else empty
};

/// Why a file of this kind and name may not be imported, or an empty text when it may.
std::string importProblem(std::string_view kind, std::string_view fileName);

/// Saves a file into the kind's folder of the user library. Never overwrites: a taken
/// name gets " (2)" … " (99)" before its extension, and a file already there with the
/// same bytes is returned instead of a copy. Writes through the durable atomic write
/// (preset::writeAtomically). MIDI files offered as drum grooves are saved converted, as
/// ".kvdrums". Bad input and file system failures come back in `error`; nothing is left
/// behind but the kind's folder. Control thread; one import at a time.
Imported importAsset(std::filesystem::path const& library, std::string_view kind, std::string_view fileName,
                     std::span<std::byte const> bytes);

namespace detail {
/// importAsset with the file calls of its write given, so tests can make the disk refuse.
Imported importAssetWith(std::filesystem::path const& library, std::string_view kind, std::string_view fileName,
                         std::span<std::byte const> bytes, preset::detail::FileCalls const& calls);
}  // namespace detail

}  // namespace kv

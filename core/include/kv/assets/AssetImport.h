#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::detail {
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
/// same bytes is returned instead of a copy. Writes through the durable atomic write,
/// by way of "<name>.partial" (or a numbered ".partial" name when that one is taken).
/// MIDI files offered as drum grooves are saved converted, as ".kvdrums". The saved file
/// is then read back through the kind's own asset reader (its AssetKind's decoder, at
/// 48 kHz), and one it refuses is removed again and refused as "'<name>' is not a usable
/// <kind name>: <reason>". Bad input and file system failures
/// come back in `error`; nothing is left behind but the kind's folder. Control thread;
/// one import at a time.
Imported importAsset(std::filesystem::path const& library, std::string_view kind, std::string_view fileName,
                     std::span<std::byte const> bytes);

namespace detail {

/// What the area that reads a kind's files makes of a file offered for import, before it
/// is saved: `error` refuses it (the import's error, word for word); a `fileName` saves
/// `bytes` under that name instead of the file as it came; `notes` tell the user what a
/// conversion changed.
struct ImportConversion {
    std::string error;
    std::string fileName;
    std::string bytes;
    std::vector<std::string> notes;
};
/// The extension it is given is the file name's, lower case, with its dot (".mid").
using ImportConverter = ImportConversion (*)(std::string_view fileName, std::string_view extension,
                                             std::span<std::byte const> bytes);

/// Registers the converter of the import kind `kind` from the area that reads such files,
/// so this area never includes it: `[[maybe_unused]] bool const registered =
/// detail::addImportConverter("drums", convertGroove);` at namespace scope. Called during
/// static initialisation only; importAsset runs a kind's converter after the name, size
/// and library checks.
bool addImportConverter(std::string_view kind, ImportConverter converter);

/// importAsset with the file calls of its write given, so tests can make the disk refuse.
Imported importAssetWith(std::filesystem::path const& library, std::string_view kind, std::string_view fileName,
                         std::span<std::byte const> bytes, kv::detail::FileCalls const& calls);
}  // namespace detail

}  // namespace kv

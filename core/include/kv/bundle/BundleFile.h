#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// Rig bundles (".kvbundle"): a stored zip archive holding "bundle.json", the preset as
/// "preset.kvpreset" and the asset files its rig names, so that a rig moves to another
/// machine with its sound intact. This header holds what the writer, the reader and the
/// engine's export share.
namespace kv::bundle {

/// The ending of a bundle's file name.
inline constexpr std::string_view fileEnding = ".kvbundle";

/// The only asset kinds a bundle holds; the writer refuses, the reader rejects and the
/// engine's export leaves out every other kind ("drums", "preset", "instrument" ...).
inline constexpr std::array<std::string_view, 4> kinds{"ir", "cab", "nam", "samples"};

/// Whether a bundle can hold files of this asset kind.
constexpr bool canHold(std::string_view kind) noexcept {
    for (std::string_view held : kinds)
        if (held == kind) return true;
    return false;
}

/// The most asset files one bundle holds.
inline constexpr std::size_t maxFiles = 64;
/// The most bytes: of a bundle file, of its asset files together, of all its members as
/// its zip directory lists them, and of one asset member.
inline constexpr std::uint64_t maxBytes = 67108864;

/// One asset file going into a bundle or coming out of one.
struct File {
    std::string path;  ///< the reference exactly as the preset writes it ("irs/Room.wav", "@pack/x.nam")
    std::string kind;  ///< the asset kind id
    std::vector<std::byte> bytes;  ///< the file's contents
    std::string name;              ///< the name to save it under: set by the reader, ignored by the writer
};

/// The text after the last "/" of a path, or the whole path when it holds none.
std::string_view fileNameOf(std::string_view path) noexcept;

}  // namespace kv::bundle

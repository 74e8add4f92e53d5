#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "kv/pack/Pack.h"

/// Looking at the packs folder as a whole: reading every pack in it, and summing its
/// visible content up in one text that changes whenever anything in it does. Both only
/// read the file system and keep no state; the engine calls them on its control thread.
namespace kv::pack {

/// What the packs folder holds. A plain value owned by whoever asked for it.
struct Scan {
    std::vector<Pack> packs;            ///< one per loaded pack, in the order of their folders
    std::vector<std::string> problems;  ///< one per folder whose pack.json did not give a pack
    /// Every visible subfolder (links to folders included), pack or not, as the packs
    /// folder joined with its name, in byte order.
    std::vector<std::filesystem::path> folders;

    friend bool operator==(Scan const&, Scan const&) = default;
};

/// Reads every visible subfolder that holds an entry named pack.json through readPack.
/// A pack that cannot be read, or whose id an earlier folder's pack already has, is left
/// out with a problem that names its folder. An empty path, a missing or unreadable
/// folder, or a file in its place give an empty Scan without problems. Folder names that
/// are not UTF-8 are skipped: they could not be written as JSON.
Scan scan(std::filesystem::path const& packsFolder);

/// The most lines a fingerprint holds; the walk stops when it has them.
inline constexpr std::size_t maxFingerprintLines = 40000;

/// One line "path:time:size;" per visible entry below the packs folder, sorted in byte
/// order: the path relative to the packs folder, the modification time in nanoseconds
/// since 1970 and the size of a regular file (0 for anything else), both read through
/// links. Hidden entries give no line and hidden folders are not entered; links to
/// folders give a line but are not entered. Reads names and metadata only (one stat per
/// entry), at most maxFingerprintLines lines. The empty text for an empty path, or a
/// folder that is missing, empty or cannot be opened. Never fails.
std::string fingerprint(std::filesystem::path const& packsFolder);

}  // namespace kv::pack

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

/// What interrupted saves, imports, pack installs and updates leave behind: a process
/// killed (or a machine that lost power) in the middle of a durable write leaves its
/// hidden temporary file (".<name>.<pid>-<n>.part"), or an asset import's visible
/// "<name>.partial"; one killed during a pack install its hidden staging folder
/// (".installing-<suffix>") or the old copy it was replacing (".replaced-<suffix>") in the
/// packs folder; an update's install script killed hard its work folder
/// ("korvel-update.<random>") in the temporary folder. Nothing else ever removes them.
/// Any thread but the audio thread; touches only the disk.
namespace kv::preset {

/// The start of the name of an update's work folder in the temporary folder.
inline constexpr std::string_view updateWorkPrefix = "korvel-update.";

struct LeftoversRemoved {
    std::uint64_t files = 0;    ///< temporary files of saves and imports
    std::uint64_t folders = 0;  ///< staging and replaced folders of installs, work folders of updates
};

/// Removes, when last written more than `maxAge` ago: every hidden file ending in ".part"
/// and every file ending in ".partial" (with a name before it) in `dataRoot` and the
/// folders below it (links are not followed; in `packsFolder` only the hidden ".part"
/// files, since a pack's own files may have any name), and every folder of `packsFolder` whose
/// name begins with ".installing-" or ".replaced-", with its contents. Younger ones may
/// belong to a save, import or install running now, in this process or another, and
/// stay. Unreadable folders and files that cannot be removed are passed over. Either path
/// may be empty or missing.
LeftoversRemoved removeLeftovers(std::filesystem::path const& dataRoot, std::filesystem::path const& packsFolder,
                                 std::chrono::seconds maxAge = std::chrono::hours(24));

/// Removes every folder of `temporaryFolder` (not a link) whose name begins with
/// updateWorkPrefix and that was last written more than `maxAge` ago, with its contents;
/// a folder of another user is passed over. The path may be empty or missing.
LeftoversRemoved removeUpdateLeftovers(std::filesystem::path const& temporaryFolder,
                                       std::chrono::seconds maxAge = std::chrono::hours(24));

}  // namespace kv::preset

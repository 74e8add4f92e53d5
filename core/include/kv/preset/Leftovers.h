#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

/// What interrupted saves and pack installs leave behind: a process killed (or a machine
/// that lost power) in the middle of a durable write leaves its hidden temporary file
/// (".<name>.<pid>-<n>.part"), and one killed during a pack install its hidden staging
/// folder (".installing-<suffix>") in the packs folder. Nothing else ever removes them.
/// Any thread but the audio thread; touches only the disk.
namespace kv::preset {

struct LeftoversRemoved {
    std::uint64_t files = 0;    ///< temporary files of saves
    std::uint64_t folders = 0;  ///< staging folders of installs
};

/// Removes, when last written more than `maxAge` ago: every hidden file ending in ".part"
/// in `dataRoot` and the folders below it (links are not followed), and every folder of
/// `packsFolder` whose name begins with ".installing-", with its contents. Younger ones
/// may belong to a save or install running now, in this process or another, and stay.
/// Unreadable folders and files that cannot be removed are passed over. Either path may
/// be empty or missing.
LeftoversRemoved removeLeftovers(std::filesystem::path const& dataRoot, std::filesystem::path const& packsFolder,
                                 std::chrono::seconds maxAge = std::chrono::hours(24));

}  // namespace kv::preset

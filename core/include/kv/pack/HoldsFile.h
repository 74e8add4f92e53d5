#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kv::pack {

/// Whether a path that a pack names really is one of the pack's own files: a safe asset
/// path that does not begin with an at-sign and names an existing regular file which,
/// with every symbolic link of the folder and of the file resolved, lies inside the
/// folder. False in every other case, also when the file system cannot be read.
/// Reads the file system only.
bool holdsFile(std::filesystem::path const& folder, std::string_view relativePath);

/// The same check, giving the file's resolved path (absolute, with no symbolic links left)
/// when it passes. Whoever opens the file afterwards opens this path, so that what is
/// opened is exactly what was checked, not whatever the pack's links point to by then.
std::optional<std::filesystem::path> heldFile(std::filesystem::path const& folder,
                                              std::string_view relativePath);

}  // namespace kv::pack

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

/// The file helpers every library shares: replacing a file in one step, the file name
/// made from a user's name, and the rule for folders below the presets folder. Free
/// functions without state; any thread (but one writer per target at a time).
namespace kv::preset {

/// Replaces `target` with `text` in one step, through the shared durable write
/// (detail::writeAtomically in base/AtomicWrite.h): a new hidden temporary file beside it
/// (".name.<pid>-<n>.part"), flushed to the disk and renamed over the target, the folder
/// synced after. Missing parent folders are made. Whatever already lies at a temporary
/// name (a link, a pipe, a stale file) is never opened, followed or removed.
/// Returns true only when the whole text reached the disk and took the target's place;
/// on any failure the target is left as it was (the old file, or none) and the
/// temporary file is removed.
[[nodiscard]] bool writeAtomically(std::filesystem::path const& target, std::string_view text);

/// A file name (without extension) made from a user's name: path, control and
/// reserved characters become "-", leading and trailing dots and blanks go, at most 80
/// bytes (never splitting a UTF-8 character), "Untitled" when nothing is left, and a
/// "-" appended to reserved device names ("con" gives "con-").
std::string fileNameFor(std::string_view name);

/// Why `folder` can't hold presets ("'x' can't be a folder for presets"), or the empty
/// text when it can: up to 4 relative segments, each as fileNameFor would leave it, not
/// hidden and at most 80 bytes.
std::string folderProblem(std::string_view folder);

}  // namespace kv::preset

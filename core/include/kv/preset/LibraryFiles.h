#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

/// The file helpers every library shares: replacing a file in one step, the file name
/// made from a user's name, and the rule for folders below the presets folder. Free
/// functions without state; any thread (but one writer per target at a time).
namespace kv::preset {

/// Replaces `target` with `text` in one step: the bytes go to a new hidden temporary file
/// beside it (".name.<pid>-<n>.part"), which is flushed to the disk and then renamed over
/// the target; the folder is synced after the rename. Missing parent folders are made.
/// The temporary file is always created new: whatever already lies at its name (a link,
/// a pipe, a stale file) is never opened, followed or removed; another name is taken.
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

namespace detail {

/// The system calls writeAtomically makes on the temporary file, replaceable so tests
/// can make a write, a sync or a close fail as a full disk would.
struct FileCalls {
    long (*write)(int fd, void const* data, unsigned long size) = nullptr;
    int (*sync)(int fd) = nullptr;
    int (*close)(int fd) = nullptr;
};

/// The calls a real write makes.
FileCalls systemFileCalls() noexcept;

/// Why a durable write failed: the step, and the system's reason.
struct WriteFailure {
    enum class Step { create, write, rename };
    Step step = Step::create;
    std::error_code reason;
};

/// The durable write both whole-file writers share. Creates a temporary file at the
/// first name `nextTemporary` gives that is free (exclusively, never following a link,
/// so nothing planted there is opened; up to 16 names are tried), writes every byte,
/// syncs and closes it (each step checked), renames it over `target` and syncs the
/// folder. On failure the temporary file it made is removed, `target` is as it was and
/// `failure` (when given) says where it stopped. Makes no folders.
[[nodiscard]] bool writeDurably(std::filesystem::path const& target, std::string_view text, FileCalls const& calls,
                                std::function<std::filesystem::path()> const& nextTemporary,
                                WriteFailure* failure = nullptr);

/// As writeAtomically; on failure the step and its reason go to `failure` (when given),
/// so a caller can tell a text that never reached the disk (a full disk among them) from
/// one that could not take the target's place.
[[nodiscard]] bool writeAtomically(std::filesystem::path const& target, std::string_view text,
                                   FileCalls const& calls, WriteFailure* failure = nullptr);

/// Whether a system's reason (an errno value) says the disk or the user's quota is full.
bool isDiskFull(int reason) noexcept;

}  // namespace detail
}  // namespace kv::preset

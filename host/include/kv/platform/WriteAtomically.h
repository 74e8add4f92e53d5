#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kv/base/AtomicWrite.h"

/// Whole-file writes of the host layer and the app shell. Any thread; two writers of one
/// file at once use different temporary files and the last rename wins.
namespace kv::platform {

/// Replaces `file` with `bytes` in one step: missing parent folders are made, the bytes go
/// to "<file>.tmp-<pid>-<n>" beside it (n counts the process's temporary files from 0),
/// which is synced to the disk and renamed over `file`; the folder is synced after the
/// rename, so a power loss leaves the old file or the new one, never an empty one.
/// The temporary file is always created new (the preset library's durable write): a
/// link, pipe or file already at its name is passed over for the next number.
/// On failure `error` says "could not make <folder>: <reason>", "could not write <file>"
/// or "could not replace <file>: <reason>", the old file is as it was and no temporary
/// file is left; on success `error` is left alone.
[[nodiscard]] bool writeAtomically(std::filesystem::path const& file, std::span<std::byte const> bytes,
                                   std::string& error);
/// The text's bytes as they are: no conversion, no final line break added.
[[nodiscard]] bool writeAtomically(std::filesystem::path const& file, std::string_view text,
                                   std::string& error);

namespace detail {

/// The next temporary name beside `file`; every call takes a new number.
std::filesystem::path temporaryBeside(std::filesystem::path const& file);

/// As writeAtomically, with the calls on the temporary file replaceable so that tests can
/// make a write, a sync or a close fail as a full disk would (the same seam as the preset
/// library's writes).
[[nodiscard]] bool writeAtomically(std::filesystem::path const& file, std::string_view bytes,
                                   std::string& error, kv::detail::FileCalls const& calls);

}  // namespace detail
}  // namespace kv::platform

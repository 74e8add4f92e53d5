#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kv/base/JsonFwd.h"
#include "kv/pack/Pack.h"

/// Reading one pack folder, and the file helpers every part of the pack code shares (the
/// scan and its fingerprint, pack installation). They only read the file system, keep no
/// state and throw nothing for bad content; any thread.
namespace kv::pack {

/// The most bytes of a JSON file the pack code reads: pack.json and each module file.
inline constexpr std::size_t maxJsonFileBytes = 262144;
/// The most module definition files read from one pack.
inline constexpr std::size_t maxModuleFiles = 256;

/// The pack in `folder`: its pack.json (through readInfo), then the visible .json files of
/// its "modules" folder (any letter case, regular files or links to them, in byte order
/// of their names, at most 256) through readModule, keeping only definitions whose
/// files lie inside the pack and whose ids are not taken by an earlier file. A bad
/// definition becomes a problem of the pack, its text beginning with "modules/" and the
/// file's name. Nothing, with `error` set ("pack.json cannot be read", or readInfo's
/// message), when pack.json cannot be used; `error` is untouched on success. Names that
/// are not UTF-8 are skipped, since they could not be written as JSON.
/// Pack installation calls it on an unpacked copy before it replaces an installed pack.
[[nodiscard]] std::optional<Pack> readPack(std::filesystem::path const& folder, std::string& error);

/// A JSON file of at most 256 KB: nothing with `message` set to "cannot be read" (its
/// size cannot be had: missing, a folder, a broken link), "is larger than 256 KB" or
/// "is not valid JSON" (which includes a file that cannot be opened).
[[nodiscard]] std::optional<json> readJsonFile(std::filesystem::path const& path, std::string& message);

/// The parsing step of readJsonFile on bytes already read: strict JSON (no comments) or
/// nothing with `message` set to "is not valid JSON". Never throws.
[[nodiscard]] std::optional<json> readJsonText(std::string_view text, std::string& message);

/// Whether the path's last element is empty or begins with ".": such entries are
/// invisible to the scan, the fingerprint, the folder reader and pack installation,
/// which keep their own files (the scan cache, staging folders) under such names.
bool isHidden(std::filesystem::path const& path);

/// Whether `file` is a regular file (links followed) that lies inside `folder` once both
/// are made weakly canonical (links of the existing part resolved, "." and ".." gone).
/// A link inside the folder that leads out of it does not count, nor does a folder.
bool isFileInside(std::filesystem::path const& folder, std::filesystem::path const& file);

}  // namespace kv::pack

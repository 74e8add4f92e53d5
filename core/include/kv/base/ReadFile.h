#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/base/JsonFwd.h"

/// The one way a whole file comes into memory: measured first, refused without being
/// opened when it is larger than its reader allows, and never read past that size, so a
/// file that grows (or shrinks) while it is read is refused rather than half-read. Only
/// regular files are read: a pipe or a device at the path can't make a reader wait.
/// Any thread; no state.
namespace kv {

/// The cap for the small JSON state and settings files whose format sets no limit of its
/// own (a service's settings and status, a take's record, the calibration, the practice
/// log): 4 MiB, thousands of times what they hold, so only a damaged or planted file meets it.
inline constexpr std::uint64_t maxSettingsFileBytes = 4194304;

/// Why a whole-file read gave nothing.
enum class FileProblem {
    none,
    missing,     ///< nothing readable there, or no regular file
    tooLarge,    ///< more bytes than the reader allows
    unreadable,  ///< it could not be opened, or read to its measured end
    notJson,     ///< readJsonFile only: not strict JSON, or nested too deeply
};

/// The shared words for a problem, for readers whose messages no one else fixes: "the
/// file is missing", "the file is too large", "the file cannot be read", "the file is
/// not JSON" (empty for none).
std::string_view wordsFor(FileProblem problem) noexcept;

/// The whole file as bytes in a text, or nothing with `problem` (when given) saying why.
/// `maxBytes` is the most the file may hold; exactly that many are accepted.
[[nodiscard]] std::optional<std::string> readFile(std::filesystem::path const& file, std::uint64_t maxBytes,
                                                  FileProblem* problem = nullptr);

/// readFile, as bytes.
[[nodiscard]] std::optional<std::vector<std::byte>> readFileBytes(std::filesystem::path const& file,
                                                                  std::uint64_t maxBytes,
                                                                  FileProblem* problem = nullptr);

/// readFile parsed as strict JSON (parseJson: no comments, nesting limited); never
/// throws for what the file holds.
[[nodiscard]] std::optional<json> readJsonFile(std::filesystem::path const& file, std::uint64_t maxBytes,
                                               FileProblem* problem = nullptr);

}  // namespace kv

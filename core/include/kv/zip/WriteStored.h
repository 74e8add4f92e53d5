#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv::zip {

/// One file for the stored-zip writer: the name to store and the file's content.
struct StoredFile {
    std::string name;
    std::vector<std::byte> data;
};

/// A complete zip archive holding `files` uncompressed, in the order given, with fixed
/// times (1 January 1980) and UTF-8 names. Nothing when a limit of the format is passed:
/// more than 65534 files, an empty name or one over 65534 bytes, a file over 4294967294
/// bytes, or files and directory together over 4294967294 bytes. Names are not checked
/// otherwise.
[[nodiscard]] std::optional<std::vector<std::byte>> writeStored(std::span<StoredFile const> files);

}  // namespace kv::zip

#pragma once

#include <optional>
#include <span>
#include <string_view>

/// The page's built files, compiled into the program by the build's own generator
/// (host/tools): one row per file, sorted by path in byte order.
namespace kv::webui {

struct EmbeddedFile {
    std::string_view path;      ///< relative, no leading "/": "index.html", "assets/…"
    std::string_view mimeType;  ///< by extension, e.g. "text/javascript"
    std::string_view data;      ///< the file's bytes, unchanged
};

/// The whole table.
std::span<EmbeddedFile const> embeddedFiles();

/// The row for an address path: query and fragment cut off, leading "/" removed, the
/// empty path taken as "index.html"; exact, case-sensitive match.
std::optional<EmbeddedFile> findEmbeddedFile(std::string_view path);

}  // namespace kv::webui

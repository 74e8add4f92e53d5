/*
 * Finds a built-in file by request path; query, fragment and leading slashes are dropped, so
 * "/?a=1" finds "index.html".
 */
#include "kv/webview/EmbeddedFiles.h"

namespace kv::webui {

std::optional<EmbeddedFile> findEmbeddedFile(std::string_view path) {
    path = path.substr(0, path.find_first_of("#?"));
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    for (EmbeddedFile const& file : embeddedFiles())
        if (file.path == path) return file;
    return std::nullopt;
}

}  // namespace kv::webui

#include "kv/host/ContentFolder.h"

#include <system_error>

namespace kv::host {

namespace {

bool isFolderQuietly(std::filesystem::path const& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace

std::filesystem::path contentFolderFor(std::filesystem::path const& module,
                                       std::filesystem::path const& systemWide) {
    std::filesystem::path const beside = module.parent_path();
    std::filesystem::path chosen = beside.parent_path() / "share" / "korvel" / "content";
    if (!isFolderQuietly(chosen) && isFolderQuietly(beside / "content")) chosen = beside / "content";
    if (!isFolderQuietly(chosen) && isFolderQuietly(systemWide)) chosen = systemWide;
    return chosen;
}

}  // namespace kv::host

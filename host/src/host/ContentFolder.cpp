#include "kv/host/ContentFolder.h"

#include <system_error>

namespace kv::host {

namespace {

bool isFolderQuietly(std::filesystem::path const& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

/// The install prefix of a module: the program lies in <prefix>/bin, the plug-in in
/// <prefix>/lib/clap (or lib64/clap), one folder deeper.
std::filesystem::path installPrefixOf(std::filesystem::path const& folder) {
    std::filesystem::path const parent = folder.parent_path();
    if (folder.filename() == "clap" && (parent.filename() == "lib" || parent.filename() == "lib64"))
        return parent.parent_path();
    return parent;
}

}  // namespace

std::filesystem::path contentFolderFor(std::filesystem::path const& module,
                                       std::filesystem::path const& systemWide) {
    // A link to the plug-in (from ~/.clap, say) leads to where it was installed.
    std::error_code error;
    std::filesystem::path const real = std::filesystem::canonical(module, error);
    std::filesystem::path const beside = (error ? module : real).parent_path();
    std::filesystem::path chosen = installPrefixOf(beside) / "share" / "korvel" / "content";
    if (!isFolderQuietly(chosen) && isFolderQuietly(beside / "content")) chosen = beside / "content";
    if (!isFolderQuietly(chosen) && isFolderQuietly(systemWide)) chosen = systemWide;
    return chosen;
}

}  // namespace kv::host

#include "kv/preset/LibraryFolders.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "kv/assets/AssetLocations.h"
#include "kv/pack/HoldsFile.h"

namespace kv::preset {

namespace fs = std::filesystem;

std::vector<LibrarySource> librarySources(AssetLocations const& locations) {
    std::vector<LibrarySource> sources;
    if (!locations.userLibrary.empty()) sources.push_back({locations.userLibrary, "user"});
    for (fs::path const& folder : locations.packFolders)
        if (!folder.empty()) sources.push_back({folder, "pack"});
    if (!locations.factoryFolder.empty()) sources.push_back({locations.factoryFolder, "factory"});
    return sources;
}

bool isValidUtf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        auto const lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;  // the range of the second byte narrows for some leads
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        auto const second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

bool isHiddenName(std::string_view name) noexcept {
    return name.starts_with('.');
}

std::optional<std::int64_t> modifiedSeconds(fs::path const& file) noexcept {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    // The seconds count down for times before 1970 while the nanoseconds count up:
    // truncating toward zero takes one second back off.
    std::int64_t seconds = info.st_mtim.tv_sec;
    if (seconds < 0 && info.st_mtim.tv_nsec > 0) ++seconds;
    return seconds;
}

void walkLibraryFolder(fs::path const& root, std::uint32_t maxDepth, WalkVisitor const& visit) {
    std::error_code error;
    if (!fs::is_directory(root, error) || error) return;
    fs::path const realRoot = fs::canonical(root, error);
    if (error) return;
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
    if (error) return;
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) return;
        fs::directory_entry const& entry = *walk;
        std::string const name = entry.path().filename().native();
        std::error_code typeError;
        if (entry.is_directory(typeError)) {
            if (isHiddenName(name) || !isValidUtf8(name) || static_cast<std::uint32_t>(walk.depth()) >= maxDepth)
                walk.disable_recursion_pending();
            continue;
        }
        if (isHiddenName(name) || !entry.is_regular_file(typeError)) continue;
        std::string const walked = entry.path().lexically_relative(root).generic_string();
        fs::path const real = fs::canonical(entry.path(), typeError);
        if (typeError) continue;  // vanished, or a link that leads nowhere
        std::string const resolved = real.lexically_relative(realRoot).generic_string();
        if (resolved.empty() || resolved == "." || resolved.starts_with("../") || resolved == "..") continue;
        if (!isValidUtf8(walked) || !isValidUtf8(resolved)) continue;
        if (!visit(WalkedFile{entry, name, walked, resolved})) return;
    }
}

std::optional<fs::path> firstLibraryFile(AssetLocations const& locations, std::string_view path) {
    for (LibrarySource const& source : librarySources(locations))
        if (auto file = pack::heldFile(source.folder, path)) return file;
    return std::nullopt;
}

bool isTaken(AssetLocations const& locations, std::string_view path) {
    if (!isSafeAssetPath(path)) return false;
    for (fs::path const& candidate : locations.candidates(path)) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(candidate, error))) return true;
    }
    return false;
}

}  // namespace kv::preset

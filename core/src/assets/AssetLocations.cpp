/*
 * Decides which asset paths are acceptable and where on disk they may lie. Paths are relative with
 * "/" between segments, and may start with "@" and a pack id to name one pack. A plain path is
 * tried in the user library, then the packs, then the factory folder, while a pack path looks only
 * in that pack; describe words the same places for messages. The user's data root comes from
 * environment variables, by platform.
 */
#include "kv/assets/AssetLocations.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace kv {

// Checks each segment between slashes, so "a//b", "a/" and "a/../b" all fail: the first two hold
// an empty segment, the last a "..". A name such as "a..b" passes, since only a whole segment
// counts.
bool isSafeAssetPath(std::string_view text) noexcept {
    if (text.empty() || text.front() == '/') return false;
    // The length 3 is given because the set ends in a zero byte, which a plain literal's length
    // would leave out.
    if (text.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t const slash = text.find('/', start);
        std::string_view const segment = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::optional<PackPath> packPathOf(std::string_view text) noexcept {
    if (text.empty() || text.front() != '@') return std::nullopt;
    std::size_t const slash = text.find('/');
    // A slash at index 1 would mean an empty id, as in "@/x", and one at the end an empty inner
    // path. "@acme/ir/room.wav" has its slash at 5 and splits into "acme" and "ir/room.wav". Both
    // parts are views into the caller's text and live only as long as it does.
    if (slash == std::string_view::npos || slash < 2 || slash + 1 == text.size()) return std::nullopt;
    return PackPath{text.substr(1, slash - 1), text.substr(slash + 1)};
}

bool isAssetReference(std::string_view text) noexcept {
    // Text that starts with "@" but doesn't split falls through and is judged as a plain path.
    if (std::optional<PackPath> const qualified = packPathOf(text)) return isSafeAssetPath(qualified->inner);
    return isSafeAssetPath(text);
}

AssetLocations AssetLocations::under(fs::path const& dataRoot, fs::path factory) {
    AssetLocations locations;
    locations.userLibrary = dataRoot / "Library";
    locations.factoryFolder = std::move(factory);
    std::error_code error;
    fs::directory_iterator entries(dataRoot / "Packs", error);
    // A missing or unreadable "Packs" folder means no packs, not a failure.
    if (!error) {
        for (; entries != fs::directory_iterator(); ++entries) {
            std::error_code statusError;
            if (entries->is_directory(statusError) && !statusError) locations.packFolders.push_back(entries->path());
        }
    }
    // Directory iteration has no set order; sorting keeps the precedence between packs the same
    // from run to run.
    std::sort(locations.packFolders.begin(), locations.packFolders.end());
    return locations;
}

std::vector<fs::path> AssetLocations::candidates(std::string_view assetPath) const {
    std::vector<fs::path> result;
    if (!isSafeAssetPath(assetPath)) return result;
    if (auto const qualified = packPathOf(assetPath)) {
        // The pack id is only looked up, never joined to a path. An unknown pack gives no
        // candidates, with no fallback to the other folders.
        if (auto const pack = packFolderById.find(qualified->packId); pack != packFolderById.end())
            result.push_back(pack->second / qualified->inner);
        return result;
    }
    if (!userLibrary.empty()) result.push_back(userLibrary / assetPath);
    for (auto const& folder : packFolders)
        if (!folder.empty()) result.push_back(folder / assetPath);
    if (!factoryFolder.empty()) result.push_back(factoryFolder / assetPath);
    return result;
}

std::string AssetLocations::describe(std::string_view assetPath) const {
    if (auto const qualified = packPathOf(assetPath)) {
        std::string text = std::string("the pack '").append(qualified->packId) + "'";
        if (!packFolderById.contains(qualified->packId)) text += ", which is not installed";
        return text;
    }
    std::vector<std::string> parts;
    if (!userLibrary.empty()) parts.emplace_back("the user library");
    auto const packs = std::count_if(packFolders.begin(), packFolders.end(), [](fs::path const& p) { return !p.empty(); });
    if (packs == 1) parts.emplace_back("1 pack folder");
    if (packs > 1) parts.push_back(std::to_string(packs) + " pack folders");
    if (!factoryFolder.empty()) parts.emplace_back("the factory content");
    if (parts.empty()) return "no asset folders";
    std::string text = parts.front();
    // Only the last part is joined with "or": "the user library, 2 pack folders or the factory
    // content".
    for (std::size_t i = 1; i < parts.size(); ++i) text += (i + 1 == parts.size() ? " or " : ", ") + parts[i];
    return text;
}

std::optional<fs::path> userDataRoot(Platform platform, EnvironmentLookup const& environment) {
    if (!environment) return std::nullopt;
    switch (platform) {
    case Platform::macOS:
        if (auto const home = environment("HOME")) return fs::path(*home) / "Library" / "Application Support" / "Korvel";
        return std::nullopt;
    case Platform::windows:
        if (auto const appData = environment("APPDATA")) return fs::path(*appData) / "Korvel";
        return std::nullopt;
    case Platform::linux:
        // The XDG variable names the data folder itself; only without it is the usual place under
        // HOME built.
        if (auto const dataHome = environment("XDG_DATA_HOME")) return fs::path(*dataHome) / "korvel";
        if (auto const home = environment("HOME")) return fs::path(*home) / ".local" / "share" / "korvel";
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<fs::path> userDataRoot() {
#if defined(__APPLE__)
    constexpr Platform current = Platform::macOS;
#elif defined(_WIN32)
    constexpr Platform current = Platform::windows;
#else
    constexpr Platform current = Platform::linux;
#endif
    return userDataRoot(current, [](std::string_view name) -> std::optional<std::string> {
        char const* value = std::getenv(std::string(name).c_str());
        // A variable set to nothing counts as unset, otherwise the data root would become a
        // relative path, and an empty XDG_DATA_HOME would keep HOME from being tried.
        if (value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
    });
}

}  // namespace kv

#include "kv/pack/HoldsFile.h"

#include "kv/assets/AssetLocations.h"

#include <string>
#include <system_error>

namespace kv::pack {

namespace fs = std::filesystem;

std::optional<fs::path> heldFile(fs::path const& folder, std::string_view relativePath) {
    // Paths that could name something outside the folder never reach the file system.
    if (!isSafeAssetPath(relativePath) || relativePath.front() == '@') return std::nullopt;
    std::error_code error;
    fs::path const root = fs::weakly_canonical(folder, error);
    if (error) return std::nullopt;
    fs::path const file = fs::weakly_canonical(root / fs::path(std::string(relativePath)), error);
    if (error) return std::nullopt;
    if (!fs::is_regular_file(file, error) || error) return std::nullopt;
    // A link inside the pack may point anywhere; only where it ends up counts.
    fs::path const inside = file.lexically_relative(root);
    if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
    return file;
}

bool holdsFile(fs::path const& folder, std::string_view relativePath) {
    return heldFile(folder, relativePath).has_value();
}

}  // namespace kv::pack

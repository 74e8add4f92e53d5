/*
 * Serves asset files requested under the content prefix. The request path is stripped of prefix,
 * query and fragment, percent-decoded, and expanded into candidate files, which are tried in order
 * until one can be read from inside its own folder. Every failure gives an empty result without
 * saying why.
 */
#include "kv/webview/ServeAsset.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "kv/assets/AssetLocations.h"
#include "kv/feed/Address.h"

namespace fs = std::filesystem;

namespace kv::webview {
namespace {

constexpr std::string_view contentPrefix = "/content/";

/// The folder a candidate was joined from: the candidate without the asset path's
/// segments (a pack-qualified path's inner part), as `candidates` joins them.
fs::path folderOf(fs::path candidate, std::string_view assetPath) {
    std::string_view inner = assetPath;
    if (auto const qualified = packPathOf(assetPath)) inner = qualified->inner;
    // One more segment than slashes: "img/a.png" has two, so "/data/img/a.png" goes up twice to
    // "/data".
    auto const segments = std::count(inner.begin(), inner.end(), '/') + 1;
    for (std::ptrdiff_t i = 0; i < segments; ++i) candidate = candidate.parent_path();
    return candidate;
}

/// The candidate's bytes when it is a regular file that, every link resolved, still
/// lies inside its folder; the resolved path is the one read, so what is read is what
/// was checked.
std::optional<std::vector<std::uint8_t>> readInside(fs::path const& folder, fs::path const& candidate) {
    std::error_code error;
    fs::path const resolved = fs::canonical(candidate, error);
    if (error) return std::nullopt;
    fs::path const root = fs::canonical(folder, error);
    if (error) return std::nullopt;
    // Both paths are canonical here, so comparing them as text is enough: "/data/img/a.png"
    // against "/data" gives "img/a.png", while "/other/a.png" gives "../other/a.png" and is turned
    // down. The first path element is compared as a whole, so a file named "..a.png" still passes.
    fs::path const inside = resolved.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") return std::nullopt;
    if (!fs::is_regular_file(fs::status(resolved, error)) || error) return std::nullopt;
    std::ifstream in(resolved, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> data;
    char buffer[65536];
    // The last, short read fails but still delivers bytes, which is why gcount is checked too: a
    // file of 70000 bytes arrives as 65536 and then 4464.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        data.insert(data.end(), buffer, buffer + in.gcount());
    if (in.bad()) return std::nullopt;
    return data;
}

}  // namespace

std::optional<Resource> serveAsset(std::string_view path, AssetLocations const& locations) {
    if (path.size() < contentPrefix.size() || !path.starts_with(contentPrefix)) return std::nullopt;
    std::string_view rest = path.substr(contentPrefix.size());
    // The cut comes before decoding, so an encoded "%23" or "%3F" stays part of the file name.
    rest = rest.substr(0, rest.find_first_of("#?"));
    std::optional<std::string> const decoded = kv::feed::percentDecoded(rest);
    if (!decoded) return std::nullopt;
    for (fs::path const& candidate : locations.candidates(*decoded)) {
        auto data = readInside(folderOf(candidate, *decoded), candidate);
        // A candidate that is absent, unreadable or outside its folder does not end the search;
        // the next one gets its turn.
        if (!data) continue;
        return Resource{std::move(*data), std::string(assetMimeType(candidate.filename().string()))};
    }
    return std::nullopt;
}

// The text after the last dot decides, with only ASCII letters lowered, so the locale has no
// influence: "A.PNG" gives "image/png". A name without a dot or with an unlisted extension gets
// the generic binary type.
std::string_view assetMimeType(std::string_view path) {
    std::size_t const dot = path.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(path.substr(dot + 1));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    struct Row {
        std::string_view extension;
        std::string_view mimeType;
    };
    static constexpr Row rows[] = {
        {"webp", "image/webp"},       {"png", "image/png"},     {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"svg", "image/svg+xml"}, {"json", "application/json"},
        {"glb", "model/gltf-binary"}, {"ktx2", "image/ktx2"},   {"woff2", "font/woff2"},
    };
    for (Row const& row : rows)
        if (row.extension == extension) return row.mimeType;
    return "application/octet-stream";
}

}  // namespace kv::webview

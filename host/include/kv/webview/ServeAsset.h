#pragma once

#include <optional>
#include <string_view>

#include "kv/webview/Resource.h"

namespace kv {
struct AssetLocations;
}

/// Content files for the page: "/content/…" addresses answered from the asset folders
/// (user library, packs, factory content). Main thread, synchronous, nothing cached.
namespace kv::webview {

/// The file a "/content/" address names: the rest of the path (query and fragment cut
/// off) percent-decoded, looked up in `locations` in search order; the first candidate
/// that is a regular file lying, links resolved, inside its folder and that reads in
/// full. Nothing for any other address, a malformed escape or an unsafe path.
std::optional<Resource> serveAsset(std::string_view path, AssetLocations const& locations);

/// The MIME type for a content file's name, by its lower-cased extension;
/// "application/octet-stream" for anything unknown.
std::string_view assetMimeType(std::string_view path);

}  // namespace kv::webview

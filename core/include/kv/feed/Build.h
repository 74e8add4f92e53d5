#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kv/base/Json.h"

/// Feed authoring: turning a feed folder into the index a content feed publishes. A feed
/// folder holds "feed.json" (the feed's name, description, id prefix, licence and
/// author), a "presets" folder searched through all its subfolders for ".kvpreset"
/// files, a "packs" folder of ".kvpack" archives (top level only) and the "index.json" of
/// the previous build, which keeps item versions and the "updated" text stable while
/// nothing changes. Neither deliverable builds feeds; whoever publishes one does.
namespace kv::feed {

/// What a build gives: the index (a format 1 feed index whose item addresses are paths
/// relative to the folder) and one text per file left out, in the order found.
struct Built {
    json index;
    std::vector<std::string> problems;
};

/// The largest feed.json and index.json a build reads.
inline constexpr std::uintmax_t mostFeedSettingsBytes = 4194304;

/// Builds the index of `folder`. `updated` becomes the index's "updated" whenever an
/// item is new, changed or gone (or the previous index had none); otherwise the previous
/// text stays. Only reads: storing the index as "index.json" is the caller's part.
/// Never fails as a whole and throws nothing for what the folder holds; any thread.
[[nodiscard]] Built build(std::filesystem::path const& folder, std::string_view updated);

}  // namespace kv::feed

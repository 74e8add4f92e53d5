/*
 * Builds the inputs for bundle tests in memory: asset files, a rig preset that refers to an asset,
 * and zip archives. An archive can be made first and then altered, so that its directory claims a
 * false size for one member.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/bundle/BundleFile.h"
#include "kv/zip/WriteStored.h"

namespace kv::test::bundle {

inline kv::bundle::File assetFile(std::string path, std::string kind, std::string_view content) {
    return {std::move(path), std::move(kind), byteVector(content), {}};
}

/// A rig preset with one node whose slot "ir" names `reference`.
inline json rigPresetNaming(std::string const& reference) {
    // The same reference also goes into the preset's own asset list below, so the node and the
    // list agree.
    json const node{{"id", "cab"}, {"module", "core.cab.ir"}, {"assets", {{"ir", reference}}}};
    return {{"format", 1},
            {"kind", "rig"},
            {"meta", {{"name", "Bundled"}}},
            {"rig", {{"nodes", json::array({node})}, {"connections", json::array()}}},
            {"assets", json::array({{{"path", reference}}})}};
}

/// A stored zip of these members, in order.
inline std::vector<std::byte> zipOf(std::vector<std::pair<std::string, std::string>> const& members) {
    std::vector<kv::zip::StoredFile> files;
    for (auto const& [name, text] : members) files.push_back({name, byteVector(text)});
    return kv::zip::writeStored(files).value();
}

/// Sets the uncompressed size the central directory lists for the member `name`.
inline void listSizeAs(std::vector<std::byte>& archive, std::string_view name, std::uint32_t size) {
    // A central directory entry has 46 fixed bytes, with the name right after them. The bound
    // keeps the reads of those fixed fields inside the archive.
    for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
        if (std::memcmp(archive.data() + at, "PK\x01\x02", 4) != 0) continue;
        std::uint16_t nameLength = 0;
        std::memcpy(&nameLength, archive.data() + at + 28, 2);
        if (std::string_view(reinterpret_cast<char const*>(archive.data() + at + 46), nameLength) != name)
            continue;
        // Only the directory entry changes; the member's local header and data keep their real
        // size. If no entry has the name, the archive stays as it was.
        std::memcpy(archive.data() + at + 24, &size, 4);
        return;
    }
}

}  // namespace kv::test::bundle

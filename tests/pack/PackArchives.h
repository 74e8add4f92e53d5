#pragma once

// Pack archives for the install tests: stored archives from name and text pairs, crafted
// ones whose directory may list any size, and the file tree an install leaves behind.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../zip/CraftedArchive.h"
#include "TempFolder.h"
#include "kv/zip/Crc32.h"
#include "kv/zip/WriteStored.h"

namespace kv::test::pack {

using NamedTexts = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

inline std::string packJsonText(std::string const& id, std::string const& version = "1.0",
                                std::string const& extra = "") {
    return R"({"id": ")" + id + R"(", "name": "N", "version": ")" + version +
           R"(", "author": "A", "license": "L")" + extra + "}";
}

inline std::string moduleJsonText(std::string const& id) {
    return R"({"id": ")" + id + R"(", "name": "M", "base": "core.gain"})";
}

inline std::vector<std::byte> storedArchive(NamedTexts const& files) {
    std::vector<kv::zip::StoredFile> stored;
    for (auto const& [name, text] : files) stored.push_back({name, byteVector(text)});
    return *kv::zip::writeStored(stored);
}

/// A stored entry whose directory lists `size` bytes while holding `text`; one that lists
/// more than it holds passes every check made from the directory and fails on reading.
inline kv::test::zip::CraftedEntry craftedEntry(std::string name, std::string const& text, std::uint32_t size) {
    return {.name = std::move(name), .payload = byteVector(text), .size = size,
            .crc = kv::zip::crc32(bytesOf(text))};
}
inline kv::test::zip::CraftedEntry craftedEntry(std::string name, std::string const& text) {
    return craftedEntry(std::move(name), text, std::uint32_t(text.size()));
}

/// Every path below `folder`, relative and sorted, folders with a final "/"; links are
/// listed as "name -> target". Empty when the folder does not exist. The packs folder's
/// install lock (".install.lock" at the top) is the installer's own and is left out.
inline Names treeOf(std::filesystem::path const& folder) {
    Names names;
    std::error_code error;
    std::filesystem::recursive_directory_iterator entry(folder, error);
    for (; !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
        std::string name = entry->path().lexically_relative(folder).generic_string();
        if (name == ".install.lock") continue;
        if (entry->is_symlink()) name += " -> " + std::filesystem::read_symlink(entry->path()).string();
        else if (entry->is_directory()) name += "/";
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kv::test::pack

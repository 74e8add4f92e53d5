#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "kv/base/Json.h"
#include "kv/bundle/BundleFile.h"

namespace kv::bundle {

/// An opened bundle: its preset exactly as stored and its asset files in the order
/// bundle.json lists them, or the one message of the first check that failed (then the
/// preset is null and there are no files).
struct Opened {
    json preset;
    std::vector<File> files;
    std::string error;
};

/// Opens the bytes of a bundle from anywhere and checks all of it: the size, the zip
/// archive, every member's name and the total size it unpacks to, bundle.json (format,
/// keys, the preset member, each asset entry's path, kind, member, file name, size and
/// hash) and that the preset is a preset document. Touches no file; never throws for
/// what the bytes hold. Any thread.
[[nodiscard]] Opened read(std::span<std::byte const> bytes);

}  // namespace kv::bundle

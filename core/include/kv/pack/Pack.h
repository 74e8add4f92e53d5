#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kv::pack {

/// One scanned content pack: where it lies, what it is called and which native library
/// it carries for each platform. Plain value; the pack scanner fills it from pack.json.
struct Pack {
    std::filesystem::path folder;  ///< the pack's folder
    std::string id;                ///< pack.json's "id"
    /// pack.json's "native": platform name to the path of a library file relative to
    /// `folder`, sorted by platform name; empty when the pack names no native library.
    std::map<std::string, std::string, std::less<>> native;
};

}  // namespace kv::pack

#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kv/base/Json.h"
#include "kv/bundle/Read.h"

namespace kv::bundle {

/// An installed bundle: a copy of its preset whose references name the saved files, and
/// the library path of each saved file in file order; or why it failed (then the preset
/// is null and there are no paths).
struct Installed {
    json preset;
    std::vector<std::string> paths;
    std::string error;
};

/// Saves an opened bundle's files into the user library at `libraryRoot` through the
/// asset import (an identical file already there is reused, a different one of the same
/// name gets " (2)" and on) and rewrites a copy of the preset to name them; references
/// the bundle did not carry stay as they are. The preset itself is not saved. Files saved
/// before a failing one stay. Main thread (the asset import allows one at a time).
[[nodiscard]] Installed install(Opened const& opened, std::filesystem::path const& libraryRoot);

}  // namespace kv::bundle

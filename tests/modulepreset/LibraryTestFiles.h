#pragma once

// Module preset files in the library folders of the preset library's tests, and what a
// library lists, for the module preset library's tests.

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../preset/LibraryTestSupport.h"
#include "kv/modulepreset/Library.h"

namespace kv::test::modulelibrary {

using library::Folders;
using library::Gate;

/// The module folder most tests file their presets in, with its trailing "/".
inline std::string const neural = "presets/modules/core.amp.neural/";

inline modulepreset::ModulePreset modulePreset(std::string name, std::string module = "core.amp.neural") {
    modulepreset::ModulePreset preset;
    preset.name = std::move(name);
    preset.module = std::move(module);
    preset.params = {{"gain", 3}};
    return preset;
}

/// A module preset file named `name` for `module` in a library folder.
inline void writeModulePreset(std::filesystem::path const& root, std::string const& path,
                              std::string const& name, std::string const& module = "core.amp.neural") {
    writeFile(root / path, modulepreset::toJson(modulePreset(name, module)).dump());
}

/// Path and source of each entry, in order.
inline std::vector<std::pair<std::string, std::string>> listed(
    std::vector<modulepreset::Entry> const& entries) {
    std::vector<std::pair<std::string, std::string>> result;
    for (modulepreset::Entry const& entry : entries) result.emplace_back(entry.path, entry.source);
    return result;
}

/// Everything below a folder, relative, sorted; folders end in "/".
inline std::vector<std::string> tree(std::filesystem::path const& root) {
    std::vector<std::string> result;
    std::error_code error;
    for (auto walk = std::filesystem::recursive_directory_iterator(root, error);
         !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        std::string relative = walk->path().lexically_relative(root).generic_string();
        if (walk->is_directory()) relative += "/";
        result.push_back(std::move(relative));
    }
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace kv::test::modulelibrary

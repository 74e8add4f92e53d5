#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kv/engine/Engine.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv::test {

/// The build tree's staged factory content, as the program and the plug-in get it.
inline std::filesystem::path const factoryContent{KV_CONTENT_DIR};

/// An engine whose only asset folder is the factory content: every file a test loads
/// comes from there.
inline std::unique_ptr<Engine> contentEngine() {
    EngineOptions options;
    options.maxTracks = 8;
    options.locations.factoryFolder = factoryContent;
    options.workers = 1;
    return std::make_unique<Engine>(ModuleRegistry::withBuiltIns(), std::move(options));
}

/// Library paths ("presets/…") of the factory files under `folder` ending in `ending`, sorted.
inline std::vector<std::string> factoryFiles(std::string const& folder, std::string const& ending) {
    std::vector<std::string> paths;
    for (std::filesystem::directory_entry const& entry :
         std::filesystem::recursive_directory_iterator(factoryContent / folder))
        if (entry.is_regular_file() && entry.path().string().ends_with(ending))
            paths.push_back(entry.path().lexically_relative(factoryContent).generic_string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace kv::test

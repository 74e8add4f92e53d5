#pragma once

#include <filesystem>
#include <memory>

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

}  // namespace kv::test

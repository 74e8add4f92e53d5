#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "kv/assets/AssetLocations.h"
#include "kv/base/JsonFwd.h"
#include "kv/base/WorkerPool.h"
#include "kv/diag/Logger.h"
#include "kv/engine/EngineServices.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv {

/// How an engine is built. A plain value; the engine keeps its own copy.
struct EngineOptions {
    std::uint64_t maxTracks = 8;  ///< tracks created up front; also the validator's track limit
    bool validate = true;         ///< install the session validator
    AssetLocations locations;
    std::uint64_t workers = 1;  ///< worker threads; 0 counts as 1
    /// Loudness of a rig in dB for auto-level; may be empty.
    std::function<std::optional<float>(json const& rig, ModuleRegistry const&, AssetLocations const&)>
        measureLevel;
    std::filesystem::path packsFolder;  ///< empty: no packs
    double packRescanSeconds = 0.0;     ///< between fingerprint checks; 0 or less never checks
    bool nativeModules = true;          ///< load the native modules of packs
    // Packs: the file of the user's approvals of native libraries (NativeApprovals.h),
    // outside the packs folder; empty approves none.
    std::filesystem::path nativeApprovals;
    std::shared_ptr<diag::Logger> logger;
    // The subsystems the engine drives but does not contain; each may be empty.
    std::shared_ptr<PracticeSources> practice;
};

}  // namespace kv

#pragma once

#include <atomic>
#include <optional>

#include "kv/engine/PackWatch.h"
#include "kv/pack/Install.h"

namespace kv {

/// A pack install running on the engine's worker pool (Engine::startInstall): the
/// archive's files are written and synced there, one disk sync per file, and the packs
/// folder is scanned there with the new pack in it; the main thread then only applies the
/// reload (Engine::finishInstall).
///
/// Threads: the worker writes `result` and `scan`, then sets `done` (release); the main
/// thread reads them only after seeing `done` (acquire). Shared by both, so either side
/// may let go first.
struct PendingInstall {
    std::atomic<bool> done{false};
    pack::Installed result;
    /// The packs folder as the worker found it after a successful install.
    std::optional<PackWatch::Found> scan;
};

}  // namespace kv

#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kv/base/WorkerPool.h"
#include "kv/pack/Scan.h"

namespace kv {

/// Watches the packs folder from the worker pool: a check takes the folder's fingerprint
/// and, only when it differs from the one the engine loaded, scans the folder (through its
/// scan cache). Walking tens of thousands of entries takes hundreds of milliseconds, which
/// the main thread's tick must never spend; it only starts a check and later takes what
/// the check found.
///
/// Threads: start, take, forget and isChecking from the main thread only. The running job
/// owns the state it writes (shared with this watch), so a check that outlives the watch
/// touches nothing freed; the pool's owner waits for it anyway.
class PackWatch {
public:
    /// What a check found when the folder changed.
    struct Found {
        std::string fingerprint;
        pack::Scan scan;
    };

    /// Starts a check of `folder` against `known` (the fingerprint of the packs loaded
    /// now) unless one is running. A pool without threads checks inside this call.
    void start(WorkerPool& pool, std::filesystem::path folder, std::string known);
    /// The finished check's findings when the folder changed; none while the check runs,
    /// when it found nothing new, or when none was started. A finding is given once.
    [[nodiscard]] std::optional<Found> take();
    /// Drops what a running or finished check finds: the caller has just reloaded by
    /// itself, so the check's view may be older than the one loaded.
    void forget();
    /// A check was started and has not been taken or forgotten yet.
    [[nodiscard]] bool isChecking() const;

private:
    struct Shared {
        std::mutex mutex;  // guards the members below
        bool done = false;
        std::optional<Found> found;
    };
    std::shared_ptr<Shared> current;  // the check started last; null when none
};

}  // namespace kv

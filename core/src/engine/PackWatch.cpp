/*
 * Checks a pack folder on a worker thread and hands back a new scan if its fingerprint differs
 * from the known one. One check runs at a time, and its owner polls `take` for the result.
 */
#include "kv/engine/PackWatch.h"

#include <utility>

#include "kv/pack/ScanCache.h"

namespace kv {

void PackWatch::start(WorkerPool& pool, std::filesystem::path folder, std::string known) {
    if (current) return;
    current = std::make_shared<Shared>();
    // The job holds its own share of the state, so `forget` may drop ours while the job still
    // runs.
    pool.post([state = current, folder = std::move(folder), known = std::move(known)] {
        std::optional<Found> found;
        try {
            std::string now = pack::fingerprint(folder);
            if (now != known) {
                pack::Scan scan = pack::rememberedScan(folder, now);
                found = Found{std::move(now), std::move(scan)};
            }
        } catch (...) {
            // Out of memory on a huge folder: this check finds nothing, the next one tries again.
            found.reset();
        }
        std::lock_guard const lock(state->mutex);
        state->found = std::move(found);
        state->done = true;
    });
}

std::optional<PackWatch::Found> PackWatch::take() {
    if (!current) return std::nullopt;
    std::optional<Found> found;
    {
        std::lock_guard const lock(current->mutex);
        // Nothing is returned while the check runs and also when it found no change; `isChecking`
        // tells the two apart.
        if (!current->done) return std::nullopt;
        found = std::move(current->found);
    }
    current.reset();
    return found;
}

void PackWatch::forget() {
    current.reset();
}

bool PackWatch::isChecking() const {
    return current != nullptr;
}

}  // namespace kv

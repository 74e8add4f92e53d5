#pragma once

#include <cstdint>
#include <functional>

#include "kv/base/Json.h"

namespace kv {

/// The crash-recovery offer: the session preset the app autosaved in a run that did not
/// end cleanly. The app hands it to the engine at start-up; it stays until the user
/// restores or discards it. Main thread.
struct EngineRecovery {
    json preset;                   ///< the autosaved session preset document
    std::int64_t savedAt = 0;      ///< when it was autosaved, seconds since 1970-01-01 UTC
    std::function<void()> discard; ///< deletes the autosaved session on disk; may be empty
};

}  // namespace kv

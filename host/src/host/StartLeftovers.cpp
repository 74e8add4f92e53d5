/*
 * Clears leftover files from the user's folder and the temporary folder, once per process however
 * many instances ask.
 */
#include "kv/host/StartLeftovers.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "kv/platform/Folders.h"
#include "kv/preset/Leftovers.h"

namespace kv::host {

void removeStartLeftovers() {
    static std::once_flag swept;
    // Callers arriving during the sweep wait until it has finished; later ones return at once.
    std::call_once(swept, [] {
        std::filesystem::path const userRoot = platform::userDataRoot() / "Korvel";
        (void)preset::removeLeftovers(userRoot, userRoot / "Packs");
        std::error_code failed;
        std::filesystem::path const temporary = std::filesystem::temp_directory_path(failed);
        if (!failed) (void)preset::removeUpdateLeftovers(temporary);
    });
}

}  // namespace kv::host

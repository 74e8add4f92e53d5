// The autosaved session a crashed run left: the bytes as "session.kvpreset" beside the
// "running" marker, read back by `previous` and, when it finds a session, offered to an
// engine and restored. Reading never throws; a restore either loads or is refused.

#include "FuzzTarget.h"
#include "kv/autosave/Autosave.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/engine/Engine.h"

namespace {

std::filesystem::path const& autosaveFolder() {
    static kv::fuzz::Scratch const made("autosave");
    return made.path();
}

kv::Engine& recoveringEngine() {
    static std::unique_ptr<kv::Engine> const made =
        std::make_unique<kv::Engine>(kv::ModuleRegistry::withBuiltIns(), kv::EngineOptions{});
    return *made;
}

}  // namespace

KV_FUZZ_TARGET(autosave) {
    kv::Autosave const autosave(autosaveFolder());
    autosave.begin();
    {
        std::ofstream file(autosaveFolder() / "session.kvpreset", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    kv::Autosave::Previous previous = autosave.previous();
    if (!previous.unfinished || previous.savedAt == 0) std::abort();
    if (!previous.session) return 0;
    if (!previous.session->is_object()) std::abort();

    kv::Engine& engine = recoveringEngine();
    bool discarded = false;
    engine.offerRecovery(
        {std::move(*previous.session), previous.savedAt, [&discarded] { discarded = true; }});
    (void)engine.restoreRecovery();
    // A restore drops the offer without discarding the file.
    if (engine.recovery() != nullptr || discarded) std::abort();
    return 0;
}

// Links: host
// The saved state a host hands back to a plug-in instance: the host's trailing marker,
// decoding, and the engine taking the session, through one live plug-in core. A refused
// state leaves the session as it was; a restored one is saved as bytes that restore and
// save again to the very same bytes. The core is made once, with the user folders in a
// temporary folder.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/host/PluginCore.h"

namespace {

/// Made before the core, so it is removed after the core and its log are gone.
kv::fuzz::Scratch const& temporaryHome() {
    static kv::fuzz::Scratch const folder("plugin-state");
    return folder;
}

}  // namespace

KV_FUZZ_INITIALIZE(plugin_state) {
    temporaryHome().holdHome();
}

KV_FUZZ_TARGET(plugin_state) {
    static std::unique_ptr<kv::host::PluginCore> const core =
        std::make_unique<kv::host::PluginCore>(kv::host::PluginKind::instrument, "CLAP", "");
    std::uint64_t const revision = core->engine.session().revision();
    if (!core->loadState(std::span<std::uint8_t const>(data, size))) {
        if (core->engine.session().revision() != revision) std::abort();
        return 0;
    }
    // Compared as bytes: a session may hold NaN, which never equals itself as JSON.
    std::vector<std::uint8_t> const saved = core->saveState();
    if (!core->loadState(saved)) std::abort();
    if (core->saveState() != saved) std::abort();
    core->tick();
    return 0;
}

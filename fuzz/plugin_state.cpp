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

#include "FuzzInput.h"
#include "kv/host/PluginCore.h"

namespace {

std::string& temporaryHome() {
    static std::string folder = "/tmp/kv-fuzz-plugin-state-XXXXXX";
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The core finds the user library, the calibration and the shared log through these.
    std::string& home = temporaryHome();
    if (mkdtemp(home.data()) == nullptr) std::abort();
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    // Registered before the core is made, so it runs after the core and its log are gone.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(temporaryHome(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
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

// What a feed download brought, as the bridge endpoint installs it: the first byte picks
// the item's kind ('p' a preset, anything else a pack, both listed with the id "fuzz"),
// the rest are the downloaded bytes. The reply must be a reply envelope; a
// refusal must leave the user library's "Community" folder and the packs folder without
// the item and record nothing; a pack is never installed with native code. Each input
// starts from an empty "Community" folder, no packs and no record of installs.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/registry/ModuleRegistry.h"

namespace fs = std::filesystem;

namespace {

struct DownloadStage {
    /// The user library and the packs, in memory where the system offers it, since inputs
    /// write files.
    kv::fuzz::Scratch scratch{"download", kv::fuzz::fastScratchBase()};
    std::unique_ptr<kv::Engine> engine;
    std::unique_ptr<kv::BridgeEndpoint> endpoint;

    DownloadStage() {
        fs::create_directories(scratch.path() / "user/presets");
        kv::EngineOptions options;
        options.workers = 1;
        options.locations.userLibrary = scratch.path() / "user";
        options.packsFolder = scratch.path() / "packs";
        options.nativeModules = false;
        engine = std::make_unique<kv::Engine>(kv::ModuleRegistry::withBuiltIns(), std::move(options));
        endpoint = std::make_unique<kv::BridgeEndpoint>(
            *engine,
            [] {
                return kv::HostInfo{"plugin", "CLAP", 48000.0, 64, kv::json::object()};
            },
            [](std::string_view, kv::json const&) {});
    }

    fs::path community() const { return scratch.path() / "user/presets/Community"; }
    fs::path installedPack() const { return scratch.path() / "packs/fuzz"; }
};

DownloadStage& downloadStage() {
    static DownloadStage made;
    return made;
}

/// A reply envelope the web host can write: it writes with invalid UTF-8 replaced, since
/// the installer's texts may quote an archive's names byte for byte.
bool writableEnvelope(kv::json const& reply) {
    try {
        (void)reply.dump(-1, ' ', true, kv::json::error_handler_t::replace);
    } catch (kv::json::exception const&) {
        return false;
    }
    auto const ok = reply.find("ok");
    if (!reply.is_object() || ok == reply.end() || !ok->is_boolean()) return false;
    if (ok->get<bool>()) return reply.size() == 2 && reply.contains("value");
    auto const error = reply.find("error");
    return reply.size() == 2 && error != reply.end() && error->is_string();
}

}  // namespace

KV_FUZZ_TARGET(feed_download) {
    if (size == 0) return 0;
    DownloadStage& stage = downloadStage();
    kv::Engine& engine = *stage.engine;
    std::error_code ignored;
    fs::remove_all(stage.community(), ignored);
    fs::remove_all(stage.scratch.path() / "user/feed", ignored);
    if (fs::exists(stage.installedPack(), ignored)) {
        fs::remove_all(stage.installedPack(), ignored);
        engine.reloadPacks();
    }
    // The preset library forgets the removed files, so names stay free for the next input.
    engine.presets().refresh(engine.assets().locations());
    engine.workerPool().waitIdle();

    kv::feed::Download download;
    download.item.id = "fuzz";
    download.item.kind = data[0] == 'p' ? "preset" : "pack";
    download.item.name = "Fuzz";
    download.item.version = "1.0";
    std::span<std::byte const> const bytes = kv::fuzz::bytesOf(data + 1, size - 1);
    download.bytes.assign(bytes.begin(), bytes.end());

    kv::json const reply = stage.endpoint->installDownload(download);
    if (!writableEnvelope(reply)) std::abort();
    bool const installed = reply["ok"].get<bool>();
    if (!installed) {
        if (fs::exists(stage.installedPack(), ignored)) std::abort();
        if (!fs::is_empty(stage.community(), ignored) && fs::exists(stage.community(), ignored)) std::abort();
        if (!stage.endpoint->feed.installedPath("fuzz").empty()) std::abort();
    } else if (download.item.kind == "pack") {
        for (kv::pack::Pack const& pack : engine.loadedPacks())
            if (pack.info.id == "fuzz" && !pack.info.native.empty()) std::abort();
    }
    engine.workerPool().waitIdle();
    return 0;
}

/*
 * Builds an engine for a single rig by placing it on the first track of a default session, with
 * the master limiter off, and loading that session. If the load fails, the caller gets null and
 * the message in error; on success error is left untouched.
 */
#include "kv/render/RigEngine.h"

#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

namespace kv::render {

std::unique_ptr<Engine> rigEngine(json const& rig, ModuleRegistry const& registry,
                                  AssetLocations const& locations, std::string& error) {
    json session = session::makeDefault();
    session["master"]["limiter"] = false;
    session["tracks"][0]["rig"] = rig;

    EngineOptions options;
    options.maxTracks = 8;
    options.validate = false;
    options.locations = locations;
    options.workers = 1;
    options.packRescanSeconds = 0.0;
    options.nativeModules = true;
    auto engine = std::make_unique<Engine>(registry, std::move(options));
    if (std::optional<Error> complaint = engine->load(std::move(session))) {
        error = complaint->message;
        return nullptr;
    }
    return engine;
}

}  // namespace kv::render

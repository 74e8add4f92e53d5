/*
 * Turns a JSON document into a session, whether it holds a session or just a rig. A bare rig
 * becomes the first track's rig in a default session. On failure the result is empty and error
 * says why.
 */
#include "kv/render/SessionFromJson.h"

#include "kv/base/Json.h"
#include "kv/preset/Preset.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

namespace kv::render {
namespace {

json defaultSessionWith(json rig) {
    json session = session::makeDefault();
    session["tracks"][0]["rig"] = std::move(rig);
    return session;
}

}  // namespace

std::optional<json> sessionFromJson(json const& document, ModuleRegistry const& registry,
                                    std::string& error) {
    // A "format" member is tested first, so such a document goes through the preset reader and its
    // migrations even if it also has "tracks" or "nodes".
    if (document.is_object() && document.contains("format")) {
        preset::ReadResult read = preset::read(document, registry, preset::builtInMigrations());
        if (!read) {
            error = std::move(read.error);
            return std::nullopt;
        }
        if (read.read->kind == preset::Kind::session) return std::move(read.read->document);
        return defaultSessionWith(std::move(read.read->document));
    }
    // Documents without "format" are told apart by shape alone and passed on without migration or
    // checks here.
    if (document.is_object() && document.contains("tracks")) return document;
    if (document.is_object() && document.contains("nodes")) return defaultSessionWith(document);
    error = "expected a session (with \"tracks\") or a rig (with \"nodes\")";
    return std::nullopt;
}

std::optional<json> sessionFromJson(json const& document, std::string& error) {
    ModuleRegistry const registry = ModuleRegistry::withBuiltIns();
    return sessionFromJson(document, registry, error);
}

}  // namespace kv::render

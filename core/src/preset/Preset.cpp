/*
 * Converts between preset JSON and what the program works with. `read` checks a whole document,
 * updates it through the migrations and hands out its rig or session, stopping at the first
 * problem. `make` goes the other way: it wraps a body with its meta, stamps the nodes with module
 * versions and packs, and lists the assets they use. `summarize` takes just what the library list
 * shows, without a module registry and with far fewer checks, so a listed preset may still be
 * refused by `read`.
 */
#include "kv/preset/Preset.h"

#include <iterator>
#include <set>

#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/JsonRead.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Limits.h"
#include "kv/session/Session.h"

namespace kv::preset {
namespace {

constexpr int currentFormat = 1;
constexpr std::size_t presetTrackLimit = 64;
// The refusal in `rigProblem` spells this number out, so the two must change together.
constexpr std::size_t maxScenes = 8;
static_assert(maxJsonDepth == 64, "the refusal below names the limit");
char const* const tooDeep = "this preset nests its values more than 64 levels deep";

using jsonRead::text;

// Lenient: a missing key or one that isn't a list gives an empty result, and items that aren't
// strings are skipped.
std::vector<std::string> texts(json const& value, char const* key) {
    std::vector<std::string> result;
    if (!value.is_object()) return result;
    auto const found = value.find(key);
    if (found == value.end() || !found->is_array()) return result;
    for (json const& item : *found)
        if (item.is_string()) result.push_back(item.get<std::string>());
    return result;
}

/// The "format" when it is a whole number; otherwise (also when missing) 0, a bare
/// document. Huge values clamp, which keeps them refused as newer or nonsensical.
std::int64_t formatOf(json const& document) {
    auto const found = document.find("format");
    if (found == document.end()) return 0;
    // Unsigned comes first because the JSON library also counts unsigned numbers as integers. A
    // value past the signed range becomes INT64_MAX, still above `currentFormat`, where a plain
    // cast could make it negative.
    if (found->is_number_unsigned()) {
        auto const value = found->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return 0;
}

std::optional<Kind> kindOf(json const& document) {
    std::string const kind = text(document, "kind");
    if (kind == "rig") return Kind::rig;
    if (kind == "session") return Kind::session;
    return std::nullopt;
}

/// Calls `visit` with every rig of a body: the body itself for a rig, else the object
/// "rig" of every track object. Stops at the first visit that returns false.
template <typename Json, typename Visit>
bool forEachRig(Kind kind, Json& body, Visit&& visit) {
    // A rig body is passed on whatever its type, so visitors must check for an object themselves.
    // In a session, tracks without a rig object are skipped.
    if (kind == Kind::rig) return visit(body);
    if (!body.is_object()) return true;
    auto const tracks = body.find("tracks");
    if (tracks == body.end() || !tracks->is_array()) return true;
    for (auto& track : *tracks) {
        if (!track.is_object()) continue;
        auto const rig = track.find("rig");
        if (rig == track.end() || !rig->is_object()) continue;
        if (!visit(*rig)) return false;
    }
    return true;
}

// Missing lists are fine; a list of the wrong type is not. Callers rely on this before they go
// through "nodes" as an array. The size is checked first, ahead of the loop over the scenes.
std::optional<std::string> rigProblem(json const& rig) {
    if (!rig.is_object()) return "a rig must be an object";
    if (auto tooMuch = session::rigSizeProblem(rig)) return tooMuch;
    if (auto const nodes = rig.find("nodes"); nodes != rig.end() && !nodes->is_array())
        return "a rig's 'nodes' must be a list";
    if (auto const connections = rig.find("connections");
        connections != rig.end() && !connections->is_array())
        return "a rig's 'connections' must be a list";
    if (auto const scenes = rig.find("scenes"); scenes != rig.end()) {
        if (!scenes->is_array() || scenes->size() > maxScenes)
            return "a rig holds a list of at most 8 scenes";
        for (json const& scene : *scenes)
            if (!scene.is_object()) return "every scene of a rig is an object";
    }
    return std::nullopt;
}

// Takes off the last extension only: "amps/Lead.v2.nam" gives "Lead.v2". A leading dot is no
// extension, so ".nam" stays ".nam".
std::string stemOf(std::string_view path) {
    std::size_t const slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t const dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return std::string(name);
}

}  // namespace

std::string_view toString(Kind kind) noexcept {
    return kind == Kind::rig ? "rig" : "session";
}

ReadResult ReadResult::success(Read value) {
    return ReadResult{std::move(value), {}};
}
ReadResult ReadResult::failure(std::string message) {
    return ReadResult{std::nullopt, std::move(message)};
}

// These keys must match the ones `metaFromJson` reads: one that differs would come back as an
// empty field, without an error.
json toJson(Meta const& meta) {
    return json{{"name", meta.name},     {"author", meta.author}, {"category", meta.category},
                {"genres", meta.genres}, {"tags", meta.tags},     {"description", meta.description}};
}

Meta metaFromJson(json const& value) {
    return Meta{text(value, "name"),    text(value, "author"), text(value, "category"),
                texts(value, "genres"), texts(value, "tags"),  text(value, "description")};
}

// `presetAt` holds the keys leading to the preset. The kind isn't known when the limits are
// applied, so they cover each place a rig or session may stand. For an empty `presetAt` that is
// under "rig", under "session", and at the top for bare documents.
std::vector<JsonCountLimit> countLimits(std::vector<std::string> const& presetAt) {
    std::vector<std::string> inside = presetAt;
    inside.emplace_back("rig");
    std::vector<JsonCountLimit> limits = session::rigCountLimits(inside);
    // Takes the place of "rig" as the last key, so the path is now the session's.
    inside.back() = "session";
    for (std::vector<std::string> const& list : {inside, presetAt}) {
        std::vector<JsonCountLimit> more = session::sessionCountLimits(list, presetTrackLimit);
        std::move(more.begin(), more.end(), std::back_inserter(limits));
    }
    // A bare rig of the first files: its lists at the top.
    std::vector<JsonCountLimit> bare = session::rigCountLimits(presetAt);
    std::move(bare.begin(), bare.end(), std::back_inserter(limits));
    return limits;
}

// Uses up its copy of the document. The order of checks matters: size and depth come before the
// copying, the format before the file steps, and the session's own version before its validation.
// Modules are updated last, once each rig's lists are known to be lists.
ReadResult read(json document, ModuleRegistry const& registry, Migrations const& migrations) {
    if (!document.is_object()) return ReadResult::failure("a preset must be an object");
    // Before anything walks or copies it: the lists' lengths alone refuse an outsized rig.
    if (std::optional<std::string> tooMuch = countProblem(document, countLimits()))
        return ReadResult::failure(std::move(*tooMuch));
    // Before the migrations copy anything: a file nests its session one level deeper.
    if (!isNestedWithin(document, maxJsonDepth)) return ReadResult::failure(tooDeep);
    std::int64_t const format = formatOf(document);
    if (format < 0) return ReadResult::failure("this preset's format makes no sense");
    if (format > currentFormat)
        return ReadResult::failure("this preset was saved by a newer version of Korvel (format " +
                                   std::to_string(format) + ")");

    Read result;
    // The cast loses nothing, since the format is between 0 and `currentFormat` by now. A format
    // of 0 goes through `wrapBare`, so the code below meets a single shape.
    if (auto problem = detail::runSteps(document, static_cast<int>(format), currentFormat,
                                        migrations.fileSteps, result.notes, "file"))
        return ReadResult::failure(std::move(*problem));
    // Checked again because a file step may have replaced the whole document.
    if (!document.is_object()) return ReadResult::failure("a preset must be an object");

    std::optional<Kind> const kind = kindOf(document);
    if (!kind) return ReadResult::failure("a preset must be a 'rig' or a 'session'");
    result.kind = *kind;
    // By reference: a conditional between the member and a new object would copy it.
    result.meta = metaFromJson(jsonRead::object(document, "meta"));

    std::string const key(toString(*kind));
    auto body = document.find(key);
    if (body == document.end()) return ReadResult::failure("this preset has no '" + key + "'");
    result.document = std::move(*body);
    // Frees the rest of the file before the session is worked on. `body` points into it and must
    // not be used after this.
    document = nullptr;

    if (*kind == Kind::session) {
        json& session = result.document;
        // A body that isn't an object has no keys to search, so the type is asked before the
        // search and again before the iterator is trusted.
        auto const version = session.is_object() ? session.find("version") : session.end();
        if (!session.is_object() || version == session.end() || !version->is_number_integer())
            return ReadResult::failure("a session needs a whole-number 'version'");
        // A whole number past the 64-bit signed range is certainly newer than ours.
        std::int64_t const number = version->is_number_unsigned() && version->get<std::uint64_t>() >
                                                                         static_cast<std::uint64_t>(INT64_MAX)
                                        ? INT64_MAX
                                        : version->get<std::int64_t>();
        if (number > session::version)
            return ReadResult::failure("this session was saved by a newer version of Korvel (version " +
                                       std::to_string(number) + ")");
        // Clamped, as a plain cast could wrap: -5000000000 becomes INT32_MIN, which `runSteps`
        // refuses at once unless a step starts there.
        int const from = number < INT32_MIN ? INT32_MIN : static_cast<int>(number);
        if (auto problem = detail::runSteps(session, from, session::version, migrations.sessionSteps,
                                            result.notes, "session"))
            return ReadResult::failure(std::move(*problem));
        // Written here, so session steps needn't set it and the validation sees the current
        // number.
        session["version"] = session::version;
        if (auto problem = session::validate(session, presetTrackLimit))
            return ReadResult::failure(std::move(problem->message));
    }

    // Carries the message out of the visit, whose false return just ends the loop.
    std::optional<std::string> failed;
    forEachRig(*kind, result.document, [&](json& rig) {
        failed = rigProblem(rig);
        if (failed) return false;
        if (auto const nodes = rig.find("nodes"); nodes != rig.end())
            for (json& node : *nodes) migrateNode(node, registry, migrations.moduleSteps, result.notes);
        return true;
    });
    if (failed) return ReadResult::failure(std::move(*failed));
    return ReadResult::success(std::move(result));
}

// Works on a copy, so the caller's body gets no marks. The result is in the current format, with
// the body under the key that "kind" names, where `read` looks for it.
json make(Kind kind, Meta const& meta, json const& body, ModuleRegistry const& registry,
          AssetIdentifier const& identifier) {
    json copy = body;
    // Also drops duplicates: an asset used by two nodes or in two tracks is listed once.
    std::set<std::string> paths;  // std::string orders by bytes, as the list must
    forEachRig(kind, copy, [&](json& rig) {
        if (!rig.is_object()) return true;
        auto const nodes = rig.find("nodes");
        if (nodes == rig.end() || !nodes->is_array()) return true;
        for (json& node : *nodes) {
            if (!node.is_object()) continue;
            auto const module = node.find("module");
            if (module == node.end() || !module->is_string()) continue;
            ModuleFactory const* factory = registry.find(module->get<std::string>());
            if (factory == nullptr) continue;
            // Left out for version 1, because a node without "moduleVersion" is read as version 1.
            if (factory->info.version >= 2) node["moduleVersion"] = factory->info.version;
            if (!factory->info.pack.empty()) node["pack"] = std::string(factory->info.pack);
        }
        // A loop of its own, because the one above skips nodes of unknown modules, and their
        // assets belong in the list too.
        for (json const& node : *nodes) {
            if (!node.is_object()) continue;
            auto const assets = node.find("assets");
            if (assets == node.end() || !assets->is_object()) continue;
            // Goes through the object's values, which are the paths; the keys they stand under are
            // not listed.
            for (json const& path : *assets)
                if (path.is_string()) paths.insert(path.get<std::string>());
        }
        return true;
    });

    json assets = json::array();
    for (std::string const& path : paths) {
        json entry = {{"path", path}, {"name", stemOf(path)}};
        if (identifier) {
            // An asset that can't be identified stays in the list with its path and name, without
            // hash and size.
            if (std::optional<AssetIdentity> const identity = identifier(path)) {
                entry["hash"] = identity->hash;
                entry["size"] = identity->size;
            }
        }
        assets.push_back(std::move(entry));
    }
    std::string const key(toString(kind));
    return json{{"format", currentFormat},
                {"kind", key},
                {"meta", toJson(meta)},
                {key, std::move(copy)},
                {"assets", std::move(assets)}};
}

// Gives nothing where `read` would give a message. A format newer than the current one is still
// summarized when its kind and body can be found, so such a preset can appear in the list.
std::optional<Summary> summarize(json const& document) {
    if (!document.is_object() || !isNestedWithin(document, maxJsonDepth)) return std::nullopt;
    std::int64_t format = 0;
    if (auto const found = document.find("format"); found != document.end()) {
        // Stricter than `formatOf`, which would take a "format" of 1.5 or "1" for a bare document.
        if (!found->is_number_integer()) return std::nullopt;
        format = formatOf(document);
        if (format < 0) return std::nullopt;
    }
    if (format == 0) {
        json wrapped = document;
        detail::wrapBare(wrapped);
        // Goes one level down at most, since `wrapBare` writes format 1. The depth is checked
        // again on that pass, because wrapping puts the body one level deeper.
        return summarize(wrapped);
    }

    std::optional<Kind> const kind = kindOf(document);
    if (!kind) return std::nullopt;
    auto const body = document.find(std::string(toString(*kind)));
    if (body == document.end() || !body->is_object()) return std::nullopt;

    Summary summary;
    summary.kind = *kind;
    summary.meta = metaFromJson(jsonRead::object(document, "meta"));

    // Stays null for a session without tracks or whose first track has no rig; the summary then
    // simply names no modules.
    json const* rig = nullptr;
    if (*kind == Kind::rig) {
        rig = &*body;
    } else if (auto const tracks = body->find("tracks"); tracks != body->end() && tracks->is_array() &&
                                                         !tracks->empty() && tracks->front().is_object()) {
        // A session is represented by its first track, so modules used in later tracks are not in
        // the summary.
        if (auto const found = tracks->front().find("rig"); found != tracks->front().end()) rig = &*found;
    }
    if (rig != nullptr && rig->is_object()) {
        if (auto const nodes = rig->find("nodes"); nodes != rig->end() && nodes->is_array())
            for (json const& node : *nodes) {
                if (!node.is_object()) continue;
                // Modules keep the order of the nodes, and one used twice is named twice.
                if (auto const module = node.find("module"); module != node.end() && module->is_string())
                    summary.modules.push_back(module->get<std::string>());
            }
    }
    return summary;
}

}  // namespace kv::preset

// The preset library's index cache: its text, read and written, and the listing object
// of one entry that both share.

#include <cstdint>
#include <limits>

#include "kv/base/EngineVersion.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/preset/Library.h"

namespace kv::preset {
namespace {

/// A text member, or nothing when it is missing or of another type.
std::optional<std::string> textMember(json const& object, char const* key) {
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

/// "modified": a whole number that fits the signed 64 bits; 0 when missing.
std::optional<std::int64_t> modifiedMember(json const& object) {
    auto const found = object.find("modified");
    if (found == object.end()) return 0;
    if (found->is_number_unsigned()) {
        auto const value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return std::nullopt;
}

/// "size": a whole number, not negative; an element without one is dropped.
std::optional<std::uint64_t> sizeMember(json const& object) {
    auto const found = object.find("size");
    if (found == object.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer()) {
        auto const value = found->get<std::int64_t>();
        if (value < 0) return std::nullopt;
        return static_cast<std::uint64_t>(value);
    }
    return std::nullopt;
}

std::optional<Entry> indexEntry(json const& element) {
    if (!element.is_object()) return std::nullopt;
    std::optional<std::string> path = textMember(element, "path");
    std::optional<std::string> source = textMember(element, "source");
    std::optional<std::string> const kind = textMember(element, "kind");
    if (!path || !source || !kind || (*kind != "rig" && *kind != "session")) return std::nullopt;
    std::optional<std::int64_t> const modified = modifiedMember(element);
    std::optional<std::uint64_t> const size = sizeMember(element);
    if (!modified || !size) return std::nullopt;
    Entry entry;
    entry.path = std::move(*path);
    entry.source = std::move(*source);
    entry.kind = *kind == "rig" ? Kind::rig : Kind::session;
    auto const meta = element.find("meta");
    entry.meta = metaFromJson(meta == element.end() ? json::object() : *meta);
    if (auto const modules = element.find("modules"); modules != element.end() && modules->is_array())
        for (json const& module : *modules)
            if (module.is_string()) entry.modules.push_back(module.get<std::string>());
    entry.modified = *modified;
    entry.size = *size;
    return entry;
}

}  // namespace

std::filesystem::path indexFile(AssetLocations const& locations) {
    if (locations.userLibrary.empty()) return {};
    return locations.userLibrary / "presets" / ".index.json";
}

json toJson(Entry const& entry) {
    json modules = json::array();
    for (std::string const& module : entry.modules) modules.push_back(module);
    return {{"path", entry.path},   {"source", entry.source},   {"kind", toString(entry.kind)},
            {"meta", toJson(entry.meta)}, {"modules", std::move(modules)}, {"modified", entry.modified}};
}

std::optional<std::vector<Entry>> readIndex(std::string_view text) {
    json const index = parseJsonOrDiscarded(text);
    if (!index.is_object()) return std::nullopt;  // also what a parse failure gives
    auto const version = index.find("version");
    if (version == index.end() || !version->is_number() || *version != 1) return std::nullopt;
    auto const engine = index.find("engine");
    if (engine == index.end() || !engine->is_string() ||
        engine->get_ref<std::string const&>() != engineVersionString())
        return std::nullopt;
    std::vector<Entry> entries;
    auto const list = index.find("entries");
    if (list == index.end() || !list->is_array()) return entries;
    for (json const& element : *list)
        if (std::optional<Entry> entry = indexEntry(element)) entries.push_back(std::move(*entry));
    return entries;
}

std::string indexText(std::span<Entry const> entries) {
    json list = json::array();
    for (Entry const& entry : entries) {
        json element = toJson(entry);
        element["size"] = entry.size;
        list.push_back(std::move(element));
    }
    json const index = {{"version", 1}, {"engine", engineVersionString()}, {"entries", std::move(list)}};
    // Scans never list a name that is not UTF-8; should one slip in, a replaced byte
    // is better than an exception inside a rescan.
    return index.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kv::preset

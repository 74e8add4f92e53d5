/*
 * Reads what a feed needs to know about a pack straight from the bytes of its zip, without
 * unpacking it to disk. summarizePack() finds pack.json, takes the folder it lies in as the pack's
 * root, reads the pack's details from it and then collects the module ids from the files under
 * that root. A problem with pack.json fails the summary, while an unusable module file is only
 * passed over. idWordsFor() stands apart and turns free text into words fit for an id.
 */
#include "kv/feed/PackSummary.h"

#include <algorithm>
#include <cstdint>

#include "kv/base/Json.h"
#include "kv/pack/Manifest.h"
#include "kv/pack/PackFolder.h"
#include "kv/zip/Archive.h"

namespace kv::feed {

namespace {

constexpr std::string_view summaryPackJson = "pack.json";

/// "pack.json" at the top, or inside one top folder other than the Mac's metadata folder;
/// deeper ones do not count.
bool isPackJsonName(std::string_view name) {
    if (name == summaryPackJson) return true;
    // Something must come before the slash, so the shortest nested name is 11 bytes, as in
    // "a/pack.json".
    if (name.size() <= summaryPackJson.size() + 1 || !name.ends_with(summaryPackJson)) return false;
    std::string_view const folder = name.substr(0, name.size() - summaryPackJson.size());
    // The first slash must also be the last character of the prefix: "a/" passes, "a/b/" has an
    // earlier one, and the "my-" of "my-pack.json" has none.
    return folder.find('/') == folder.size() - 1 && !name.starts_with("__MACOSX/");
}

/// The entry parsed as JSON, read with the limit of pack files; nothing with `error` set
/// to the zip reader's message when it cannot be read, or with `error` untouched when it
/// is not JSON.
std::optional<json> readJsonEntry(zip::Archive const& archive, zip::Entry const& entry, std::string& error) {
    std::optional<std::vector<std::byte>> const bytes = archive.read(entry, pack::maxJsonFileBytes, error);
    if (!bytes) return std::nullopt;
    std::string ignored;
    return pack::readJsonText({reinterpret_cast<char const*>(bytes->data()), bytes->size()}, ignored);
}

// `modules` ends in a slash, and no other may follow it: "modules/a.json" counts,
// "modules/old/a.json" does not.
bool isModuleFileName(std::string_view name, std::string_view modules) {
    return name.starts_with(modules) && name.ends_with(".json") &&
           name.find('/', modules.size()) == std::string_view::npos;
}

}  // namespace

std::optional<PackSummary> summarizePack(std::span<std::byte const> bytes, std::string& error) {
    // Kept apart from `error`, so text left by a module file that is passed over does not reach
    // the caller of a successful summary.
    std::string message;
    std::optional<zip::Archive> const archive = zip::Archive::open(bytes, message);
    if (!archive) {
        error = message;
        return std::nullopt;
    }
    // Takes the first match in the archive's own order, even if another pack.json lies nearer the
    // top.
    auto const packJson = std::find_if(archive->entries.begin(), archive->entries.end(), [](zip::Entry const& entry) {
        return !entry.directory && isPackJsonName(entry.name);
    });
    if (packJson == archive->entries.end()) {
        error = "there is no pack.json in it";
        return std::nullopt;
    }
    // "my-pack/pack.json" gives "my-pack/" and a bare "pack.json" gives an empty root, so the
    // modules are looked for beside the file that was found.
    std::string const root = packJson->name.substr(0, packJson->name.size() - summaryPackJson.size());

    // readJsonEntry() leaves the message untouched when the text is not JSON, so it must be empty
    // beforehand for the test below to tell that case from a read error.
    message.clear();
    std::optional<json> const document = readJsonEntry(*archive, *packJson, message);
    if (!document) {
        error = message.empty() ? "its pack.json is not valid JSON" : message;
        return std::nullopt;
    }
    std::optional<pack::Info> info = pack::readInfo(*document, message);
    if (!info) {
        error = message;
        return std::nullopt;
    }

    PackSummary summary{.id = std::move(info->id),
                        .name = std::move(info->name),
                        .version = std::move(info->version),
                        .author = std::move(info->author),
                        .license = std::move(info->license),
                        .description = std::move(info->description),
                        .modules = {},
                        .native = !info->native.empty()};
    std::string const modules = root + "modules/";
    for (zip::Entry const& entry : archive->entries) {
        if (entry.directory || !isModuleFileName(entry.name, modules)) continue;
        std::optional<json> const module = readJsonEntry(*archive, entry, message);
        if (!module || !module->is_object()) continue;
        auto const id = module->find("id");
        if (id != module->end() && id->is_string()) summary.modules.push_back(id->get<std::string>());
    }
    // Makes the list independent of the order of files in the zip; an id found twice stays twice.
    std::sort(summary.modules.begin(), summary.modules.end());
    return summary;
}

// Each run of other characters becomes one dash, and none is put at either end: " My Pack! 2 "
// gives "my-pack-2". Bytes outside ASCII count as such characters too, and text without any letter
// or digit gives an empty string.
std::string idWordsFor(std::string_view text) {
    std::string words;
    bool gap = false;
    for (char const c : text) {
        bool const upper = c >= 'A' && c <= 'Z';
        if (!upper && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) {
            gap = true;
            continue;
        }
        // The dash waits until the next letter or digit arrives, which is what keeps a trailing
        // one from appearing.
        if (gap && !words.empty()) words.push_back('-');
        gap = false;
        words.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return words;
}

}  // namespace kv::feed

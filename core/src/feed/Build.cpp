/*
 * Builds the JSON index of a feed from a folder on disk. build() makes one Builder, which reads
 * feed.json and the previous index.json first, then feeds it the preset files and after them the
 * pack files, and finally asks it for the index. A file that fails a check adds a text to the
 * problem list and no item, and the build goes on. The previous index supplies the versions of
 * presets and decides whether the "updated" text may stay. Nothing is written to disk here.
 */
#include "kv/feed/Build.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/JsonRead.h"
#include "kv/base/ReadFile.h"
#include "kv/base/Utf8.h"
#include "kv/feed/PackSummary.h"
#include "kv/feed/Sha256.h"
#include "kv/preset/Preset.h"

namespace kv::feed {
namespace {

namespace fs = std::filesystem;

// Upper limits in bytes, 1 MiB for a preset and 512 MiB for a pack. The files are read whole into
// memory, and one that cannot be read within its limit is reported and left out.
constexpr std::uint64_t mostPresetBytes = 1048576;
constexpr std::uint64_t mostPackBytes = 536870912;

/// What the previous index said of one item id.
struct Before {
    std::string version;
    std::string sha256;
};

/// The feed's own settings from feed.json; every text empty when not given as a text.
struct FeedSettings {
    std::string name, description, idPrefix, license, author;
};

/// The text with every byte but ASCII letters, digits and "-._~/" written as %XX, so a
/// relative path stays a relative address.
std::string percentEncoded(std::string_view text) {
    constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char const c : text) {
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            encoded.push_back(c);
            continue;
        }
        // A plain char may be negative for bytes from 128, which would index outside `hex`. A
        // space (0x20) becomes "%20", and the two UTF-8 bytes C3 A9 become "%C3%A9".
        auto const byte = static_cast<unsigned char>(c);
        encoded.push_back('%');
        encoded.push_back(hex[byte >> 4]);
        encoded.push_back(hex[byte & 15]);
    }
    return encoded;
}

/// The feed id rule: 1 to 100 characters of lower-case ASCII letters, digits, "-" and
/// ".", the first a letter or a digit.
bool isFeedId(std::string_view id) noexcept {
    if (id.empty() || id.size() > 100) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char const c = id[i];
        bool const alphanumeric = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alphanumeric && (i == 0 || (c != '-' && c != '.'))) return false;
    }
    return true;
}

/// A changed preset's version: the part after the last "." raised by one when it is 1 to
/// 9 digits, else ".1" appended.
std::string raisedVersion(std::string const& previous) {
    std::size_t const dot = previous.rfind('.');
    std::size_t const start = dot == std::string::npos ? 0 : dot + 1;
    std::string_view const last = std::string_view(previous).substr(start);
    // Nine digits at most keep the number well within what stoull can take, so it cannot throw for
    // range.
    bool const digits = !last.empty() && last.size() <= 9 &&
                        std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return previous + ".1";
    // "1.0.9" becomes "1.0.10", as the part is counted up as a number. "1.0.0-beta" took the
    // branch above, its last part being "0-beta", and became "1.0.0-beta.1".
    return previous.substr(0, start) + std::to_string(std::stoull(std::string(last)) + 1);
}

// An empty result has two causes, and `readable` tells them apart: false when the file could not
// be read, true when its bytes were read but did not parse.
std::optional<json> readFeedJson(fs::path const& file, std::uint64_t maximum, bool& readable) {
    std::optional<std::vector<std::byte>> const bytes = kv::readFileBytes(file, maximum);
    readable = bytes.has_value();
    if (!bytes) return std::nullopt;
    return parseJson({reinterpret_cast<char const*>(bytes->data()), bytes->size()});
}

// Either failure is reported and yields empty settings, and the build continues with them. Presets
// without a licence of their own are then refused one by one in addPreset.
FeedSettings readSettings(fs::path const& folder, std::vector<std::string>& problems) {
    bool readable = false;
    std::optional<json> const document = readFeedJson(folder / "feed.json", mostFeedSettingsBytes, readable);
    if (!readable) {
        problems.push_back("there is no feed.json in " + folder.string() +
                           ": the feed has no name or licence");
        return {};
    }
    if (!document || !document->is_object()) {
        problems.push_back("feed.json is not a JSON object");
        return {};
    }
    // The values fill FeedSettings by position, in the order its fields are declared. All five are
    // strings, so a changed order on either side would still compile and mix them up.
    return {jsonRead::text(*document, "name"), jsonRead::text(*document, "description"),
            jsonRead::text(*document, "idPrefix"), jsonRead::text(*document, "license"),
            jsonRead::text(*document, "author")};
}

/// The previous index's items by id (a later entry of an id wins) and its "updated".
std::map<std::string, Before> readBefore(fs::path const& folder, std::string& updated) {
    bool readable = false;
    std::optional<json> const document = readFeedJson(folder / "index.json", mostFeedSettingsBytes, readable);
    std::map<std::string, Before> before;
    if (!document || !document->is_object()) return before;
    updated = jsonRead::text(*document, "updated");
    for (json const& item : jsonRead::array(*document, "items"))
        if (item.is_object())
            before[jsonRead::text(item, "id")] = {jsonRead::text(item, "version"),
                                                  jsonRead::text(item, "sha256")};
    return before;
}

/// The regular files (links followed) with exactly this extension, in path order; hidden
/// entries and names that are not UTF-8 left out, hidden folders and links to folders
/// not entered. A failing walk ends quietly with what it found.
std::vector<fs::path> filesIn(fs::path const& folder, std::string_view extension, bool deep) {
    std::vector<fs::path> files;
    std::error_code failed;
    // A folder that does not exist gives an empty list, so a feed may have presets without packs
    // or the reverse.
    if (!fs::is_directory(folder, failed)) return files;
    fs::recursive_directory_iterator walk(folder, failed);
    for (; !failed && walk != fs::recursive_directory_iterator(); walk.increment(failed)) {
        std::string const name = walk->path().filename().native();
        // Errors on a single entry go into their own code, so that they do not end the walk as
        // `failed` does.
        std::error_code ignored;
        bool const isFolder = walk->is_directory(ignored);
        if (name.starts_with('.') || !isValidUtf8(name) || (isFolder && !deep)) {
            // `continue` alone skips just the folder's own entry; the next increment would still
            // go into it. This call has to come before that increment, and it is also what keeps a
            // walk with `deep` false on the top level.
            if (isFolder) walk.disable_recursion_pending();
            continue;
        }
        if (walk->is_regular_file(ignored) && walk->path().extension().native() == extension)
            files.push_back(walk->path());
    }
    // Directory order is unspecified. Sorting makes the order of the items repeatable, and also
    // which of two files with the same id gets it.
    std::sort(files.begin(), files.end());
    return files;
}

std::string quotedPath(std::string const& path) {
    return "'" + path + "'";
}

// Starting from json::array() makes an empty list come out as [] and not as null.
json textList(std::vector<std::string> const& list) {
    json array = json::array();
    for (std::string const& text : list) array.push_back(text);
    return array;
}

/// One build: the settings, the previous index, the ids given out so far and the items.
class Builder {
public:
    // `folder` and `problems` are kept as references, so both must outlive the builder. Settings
    // problems are reported here already, ahead of those of the files.
    Builder(fs::path const& folder, std::vector<std::string>& problems)
        : folder(folder),
          problems(problems),
          settings(readSettings(folder, problems)),
          before(readBefore(folder, previousUpdated)) {}

    // Runs the checks in order and returns at the first that fails, so a file adds either one item
    // or one problem. The id is made from the preset's name, not from its file name: renaming the
    // file keeps the id, while a new name can give a new id, which starts again at 1.0.0.
    void addPreset(fs::path const& file) {
        // Relative to the feed folder and with forward slashes, so the same text serves the
        // messages and, once percent-encoded, the item's "url".
        std::string const path = file.lexically_relative(folder).generic_string();
        std::optional<std::vector<std::byte>> const bytes = kv::readFileBytes(file, mostPresetBytes);
        if (!bytes) {
            problems.push_back(quotedPath(path) + " could not be read, or is larger than " +
                               std::to_string(mostPresetBytes) + " bytes");
            return;
        }
        std::optional<json> const document =
            parseJson({reinterpret_cast<char const*>(bytes->data()), bytes->size()});
        std::optional<preset::Summary> const summary = document ? preset::summarize(*document) : std::nullopt;
        if (!summary) {
            problems.push_back(quotedPath(path) + " is not a preset");
            return;
        }
        std::string const words = idWordsFor(summary->meta.name);
        if (words.empty()) {
            problems.push_back(quotedPath(path) + " has no name");
            return;
        }
        // With the prefix "my.feed" the id is "my.feed." and then the words. The prefix is checked
        // only as part of the whole id below, so a bad one is reported for each preset that gets
        // this far.
        std::string const id = settings.idPrefix.empty() ? words : settings.idPrefix + "." + words;
        if (!isFeedId(id)) {
            problems.push_back(quotedPath(path) + " would have the id " + quotedPath(id) +
                               ", which is not usable: check 'idPrefix' in feed.json");
            return;
        }
        // insert() both tests and claims the id: `second` is false when an earlier file has taken
        // it.
        if (!ids.insert(id).second) {
            problems.push_back(quotedPath(path) + " has the same name as another preset (" + quotedPath(id) +
                               ")");
            return;
        }
        // A 'license' text in the preset itself goes before the one in feed.json; a value of
        // another type is ignored.
        json const* ownLicense = jsonRead::find(*document, "license");
        std::string const license = ownLicense != nullptr && ownLicense->is_string()
                                        ? ownLicense->get<std::string>()
                                        : settings.license;
        if (license.empty()) {
            problems.push_back(quotedPath(path) + " has no licence: give 'license' in feed.json");
            return;
        }
        // The hash covers the file's raw bytes, so even a change of spacing in the JSON counts as
        // a change. A known id keeps its version while the hash is equal, and otherwise goes from,
        // say, 1.0.3 to 1.0.4.
        std::string const sha256 = sha256Hex(*bytes);
        std::string version = "1.0.0";
        if (auto const entry = before.find(id); entry != before.end())
            version =
                entry->second.sha256 == sha256 ? entry->second.version : raisedVersion(entry->second.version);
        Meta const& meta = summary->meta;
        items.push_back({{"id", id},
                         {"kind", "preset"},
                         {"name", meta.name},
                         {"version", version},
                         {"author", meta.author.empty() ? settings.author : meta.author},
                         {"license", license},
                         {"description", meta.description},
                         {"category", meta.category},
                         {"genres", textList(meta.genres)},
                         {"tags", textList(meta.tags)},
                         {"modules", textList(summary->modules)},
                         {"size", static_cast<std::uint64_t>(bytes->size())},
                         {"sha256", sha256},
                         {"url", percentEncoded(path)}});
    }

    // Follows the same path as addPreset, but id, version and licence come from the pack itself.
    // The previous index is not consulted, so changed bytes under the same version keep that
    // version.
    void addPack(fs::path const& file) {
        std::string const path = file.lexically_relative(folder).generic_string();
        std::optional<std::vector<std::byte>> const bytes = kv::readFileBytes(file, mostPackBytes);
        if (!bytes) {
            problems.push_back(quotedPath(path) + " could not be read, or is larger than " +
                               std::to_string(mostPackBytes) + " bytes");
            return;
        }
        std::string error;
        std::optional<PackSummary> const pack = summarizePack(*bytes, error);
        if (!pack) {
            problems.push_back(quotedPath(path) + ": " + error);
            return;
        }
        if (!isFeedId(pack->id)) {
            problems.push_back(quotedPath(path) + " has the id " + quotedPath(pack->id) +
                               ", which a feed can't list: lower-case letters, digits, dots and dashes only");
            return;
        }
        // Presets and packs share one set of ids. As build() adds the presets first, a pack loses
        // to a preset with the same id.
        if (!ids.insert(pack->id).second) {
            problems.push_back(quotedPath(path) + " has the id " + quotedPath(pack->id) +
                               ", which another item has");
            return;
        }
        // The feed's licence does not stand in for a missing one here, though its author does
        // below.
        if (pack->license.empty()) {
            problems.push_back(quotedPath(path) + " has no licence in its pack.json");
            return;
        }
        if (pack->native) {
            problems.push_back(quotedPath(path) + " holds native code, which a feed does not carry");
            return;
        }
        // The keys are the same as for a preset; category, genres and tags are written empty, so a
        // reader finds them on both kinds.
        items.push_back({{"id", pack->id},
                         {"kind", "pack"},
                         {"name", pack->name},
                         {"version", pack->version},
                         {"author", pack->author.empty() ? settings.author : pack->author},
                         {"license", pack->license},
                         {"description", pack->description},
                         {"category", ""},
                         {"genres", json::array()},
                         {"tags", json::array()},
                         {"modules", textList(pack->modules)},
                         {"size", static_cast<std::uint64_t>(bytes->size())},
                         {"sha256", sha256Hex(*bytes)},
                         {"url", percentEncoded(path)}});
    }

    // Keeps the previous "updated" text when the items are the same as before, so building an
    // unchanged feed again gives the same text. Since ids are unique among the items, equal counts
    // together with every id found under an equal hash mean the same set. If one of three items
    // was removed, 2 differs from 3 and `updated` is taken. Only ids and hashes are compared.
    json index(std::string_view updated) const {
        bool unchanged = !previousUpdated.empty() && items.size() == before.size();
        for (json const& item : items) {
            auto const entry = before.find(item["id"].get<std::string>());
            if (entry == before.end() || entry->second.sha256 != item["sha256"].get<std::string>())
                unchanged = false;
        }
        return {{"format", 1},
                {"name", settings.name},
                {"description", settings.description},
                {"updated", unchanged ? previousUpdated : std::string(updated)},
                {"items", items}};
    }

private:
    using Meta = preset::Meta;
    fs::path const& folder;
    std::vector<std::string>& problems;
    FeedSettings settings;
    // Has to stay declared ahead of `before`: members are initialised in declaration order, and
    // the readBefore call that fills `before` writes into this string, which must exist by then.
    std::string previousUpdated;
    std::map<std::string, Before> before;
    std::set<std::string> ids;
    // Starts as an array and not as null, so a feed without items still gets "items": [].
    json items = json::array();
};

}  // namespace

Built build(std::filesystem::path const& folder, std::string_view updated) {
    Built built;
    Builder builder(folder, built.problems);
    // Presets are searched for in subfolders too, packs only directly in their folder.
    for (fs::path const& file : filesIn(folder / "presets", ".kvpreset", true)) builder.addPreset(file);
    for (fs::path const& file : filesIn(folder / "packs", ".kvpack", false)) builder.addPack(file);
    built.index = builder.index(updated);
    return built;
}

}  // namespace kv::feed

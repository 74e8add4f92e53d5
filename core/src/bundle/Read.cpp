/*
 * Unpacks a bundle held in memory into a preset and its files, checking everything before handing
 * anything over. The archive's size, names and unpacked total come first, then bundle.json, then
 * the preset it names, then each listed asset. The steps share one map from member name to archive
 * entry, and a set of the asset paths met so far. The first check that fails ends the read with an
 * error text, and files already read are dropped with it.
 */
#include "kv/bundle/Read.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "kv/assets/AssetImport.h"
#include "kv/assets/AssetLocations.h"
#include "kv/base/JsonParse.h"
#include "kv/bundle/ContentHash.h"
#include "kv/preset/Preset.h"
#include "kv/zip/Archive.h"

namespace kv::bundle {

namespace {

// Limits passed to archive.read: 256 KiB for the description and 16 MiB for the preset, both apart
// from maxBytes.
constexpr std::uint64_t maxDescriptionBytes = 262144;
constexpr std::uint64_t maxPresetBytes = 16777216;
// Only the messages use this text; the checks compare with maxBytes, so the two must change
// together.
constexpr std::string_view megabytes = "64";

/// The first key of `object` (in its byte order) outside `allowed`.
template <std::size_t count>
std::optional<std::string> unknownKey(json const& object, std::string_view const (&allowed)[count]) {
    for (auto const& [key, value] : object.items()) {
        bool known = false;
        for (std::string_view name : allowed) known = known || key == name;
        if (!known) return key;
    }
    return std::nullopt;
}

std::string textOf(std::vector<std::byte> const& bytes) {
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

// A missing key and a value that is not text both give "", so callers can't tell them apart and
// refuse both through their later checks.
std::string textAt(json const& object, char const* key) {
    auto const found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Opened refusedBundle(std::string text) {
    Opened opened;
    opened.error = std::move(text);
    return opened;
}

/// The format number when "format" is a whole JSON number of at least 1.
std::optional<std::uint64_t> formatOf(json const& description) {
    // The number must be stored as an integer: 1 passes, while 0, -1, 1.0 and "1" give nothing.
    auto const format = description.find("format");
    if (format == description.end()) return std::nullopt;
    if (format->is_number_unsigned()) {
        std::uint64_t const value = format->get<std::uint64_t>();
        return value >= 1 ? std::optional(value) : std::nullopt;
    }
    if (format->is_number_integer() && format->get<std::int64_t>() >= 1)
        return static_cast<std::uint64_t>(format->get<std::int64_t>());
    return std::nullopt;
}

/// Checks one entry of "assets" and reads its member; an error text, or the file.
struct EntryOutcome {
    // The caller tests this to learn whether the entry passed; error is filled only when it is
    // empty.
    std::optional<File> file;
    std::string error;
};

// Checks the names first and unpacks the member only once they pass, so a refused entry costs no
// reading. `seen` must be the same set for all entries of one bundle, or repeats go unnoticed.
EntryOutcome readEntry(json const& entry, zip::Archive const& archive,
                       std::map<std::string, zip::Entry const*, std::less<>> const& members,
                       std::set<std::string, std::less<>>& seen) {
    auto const refuse = [](std::string text) { return EntryOutcome{std::nullopt, std::move(text)}; };
    if (!entry.is_object()) return refuse("each of the bundle's 'assets' is an object");
    static constexpr std::string_view entryKeys[] = {"path", "kind", "file", "size", "hash"};
    if (std::optional<std::string> const unknown = unknownKey(entry, entryKeys))
        return refuse("a file of the bundle has an unknown setting '" + *unknown + "'");
    std::string path = textAt(entry, "path");
    std::string kind = textAt(entry, "kind");
    std::string const member = textAt(entry, "file");
    if (!isAssetReference(path))
        return refuse("a file of the bundle names an unsafe place for itself ('" + path + "')");
    // insert is also the test for a repeat. The install step keys its map by this path, so a
    // second entry would replace the first one's saved place.
    if (!seen.insert(path).second) return refuse("the bundle holds '" + path + "' twice");
    if (!canHold(kind))
        return refuse("'" + path + "' is a kind of file a bundle can't hold" +
                      (kind.empty() ? "" : " ('" + kind + "')"));
    auto const found = members.find(member);
    // The prefix keeps an entry from passing off bundle.json as an asset. Directories are not in
    // the map, so naming one ends here too. The iterator is dereferenced only after this test.
    if (member.size() < 7 || !member.starts_with("assets/") || found == members.end())
        return refuse("the bundle's file for '" + path + "' is not inside it");
    // The file name comes from the member, not from `path`: "assets/2/a.wav" gives "a.wav". The
    // numbered folder that the writer adds lets two files share a name.
    std::string name(fileNameOf(member));
    if (std::string problem = importProblem(kind, name); !problem.empty()) return refuse(std::move(problem));
    std::string error;
    std::optional<std::vector<std::byte>> bytes = archive.read(*found->second, maxBytes, error);
    if (!bytes) return refuse("the bundle's file for '" + path + "' can't be read: " + error);
    if (bytes->empty()) return refuse("'" + path + "' in the bundle is empty");
    // "size" and "hash" may be left out, but one that is present must have the right type and
    // match the unpacked bytes.
    if (auto const size = entry.find("size");
        size != entry.end() && (!size->is_number_unsigned() || size->get<std::uint64_t>() != bytes->size()))
        return refuse("'" + path + "' in the bundle is damaged: its size is not the one listed");
    // The comparison is on text, so the hash must be listed as toHex writes it: 16 lowercase
    // digits with leading zeros.
    if (auto const hash = entry.find("hash");
        hash != entry.end() &&
        (!hash->is_string() || hash->get_ref<std::string const&>() != toHex(fnv1a(*bytes))))
        return refuse("'" + path + "' in the bundle is damaged: its contents are not the ones listed");
    return EntryOutcome{File{std::move(path), std::move(kind), std::move(*bytes), std::move(name)}, {}};
}

}  // namespace

Opened read(std::span<std::byte const> bytes) {
    // This bounds the packed file; the sum over the entries below bounds the unpacked contents
    // separately.
    if (bytes.size() > maxBytes)
        return refusedBundle("the bundle is larger than " + std::string(megabytes) + " MB");
    std::string error;
    std::optional<zip::Archive> archive = zip::Archive::open(bytes, error);
    if (!archive) return refusedBundle("this is not a bundle: " + error);
    // Must come before the map is built, since emplace would silently keep the first of two equal
    // names.
    if (std::optional<std::string> const twice = archive->repeatedName())
        return refusedBundle("the bundle holds more than one file named '" + *twice + "'");

    // The pointers lead into archive->entries, so the archive must stay alive and unchanged while
    // this map is in use.
    std::map<std::string, zip::Entry const*, std::less<>> members;
    std::uint64_t total = 0;
    for (zip::Entry const& entry : archive->entries) {
        std::string_view name = entry.name;
        // A directory's name ends in '/', which is dropped so that the path check sees a plain
        // path. The check covers every entry, even one the description never mentions.
        if (entry.directory) name.remove_suffix(1);
        if (!isSafeAssetPath(name))
            return refusedBundle("the bundle holds a file with an unsafe name ('" + entry.name +
                                 "'): it was not opened");
        // Each size fits in 32 bits, and there are at most 10000 entries: no overflow.
        total += entry.size;
        // The sum uses the sizes the archive lists, so an oversized bundle is refused before any
        // member is unpacked.
        if (total > maxBytes)
            return refusedBundle("the bundle unpacks to more than " + std::string(megabytes) + " MB");
        if (!entry.directory) members.emplace(entry.name, &entry);
    }

    auto const descriptionEntry = members.find("bundle.json");
    if (descriptionEntry == members.end())
        return refusedBundle("this is not a bundle: it has no bundle.json");
    std::optional<std::vector<std::byte>> descriptionBytes =
        archive->read(*descriptionEntry->second, maxDescriptionBytes, error);
    if (!descriptionBytes) return refusedBundle("the bundle's description can't be read: " + error);
    std::optional<json> const description = parseJson(textOf(*descriptionBytes));
    if (!description || !description->is_object())
        return refusedBundle("the bundle's description is not JSON");

    std::optional<std::uint64_t> const format = formatOf(*description);
    if (!format) return refusedBundle("the bundle's description needs a 'format' (a whole number from 1)");
    // Tested before the unknown settings, so a bundle of format 2 with new keys is reported as
    // newer rather than as having an unknown setting.
    if (*format >= 2)
        return refusedBundle("this bundle was made by a newer version of Korvel (format " +
                             std::to_string(*format) + ")");
    static constexpr std::string_view descriptionKeys[] = {"format", "preset", "assets"};
    if (std::optional<std::string> const unknown = unknownKey(*description, descriptionKeys))
        return refusedBundle("the bundle's description has an unknown setting '" + *unknown + "'");

    auto const presetName = description->find("preset");
    // A missing name, a name that is not text and a name with no member all become end(), and
    // share one message.
    auto const presetEntry = presetName != description->end() && presetName->is_string()
                                 ? members.find(presetName->get_ref<std::string const&>())
                                 : members.end();
    if (presetEntry == members.end())
        return refusedBundle("the bundle's description names no preset inside it");
    std::optional<std::vector<std::byte>> presetBytes =
        archive->read(*presetEntry->second, maxPresetBytes, error);
    if (!presetBytes) return refusedBundle("the bundle's preset can't be read: " + error);
    std::optional<json> preset = parseJson(textOf(*presetBytes));
    // Frees the raw text, up to 16 MiB, before the assets are read.
    presetBytes.reset();
    // The summary itself is not kept; only whether one can be made counts here.
    if (!preset || !preset::summarize(*preset))
        return refusedBundle("the bundle's preset is not a preset file");

    Opened opened;
    auto const assets = description->find("assets");
    // A bundle without "assets" is accepted and simply has no files.
    if (assets != description->end()) {
        if (!assets->is_array() || assets->size() > maxFiles)
            return refusedBundle("the bundle's 'assets' is a list of at most " + std::to_string(maxFiles) +
                                 " files");
        std::set<std::string, std::less<>> seen;
        for (json const& entry : *assets) {
            // Entries are read in listed order, and one refusal refuses the whole bundle.
            EntryOutcome outcome = readEntry(entry, *archive, members, seen);
            if (!outcome.file) return refusedBundle(std::move(outcome.error));
            opened.files.push_back(std::move(*outcome.file));
        }
    }
    opened.preset = std::move(*preset);
    return opened;
}

}  // namespace kv::bundle

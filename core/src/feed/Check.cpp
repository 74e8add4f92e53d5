#include "kv/feed/Check.h"

#include <cstdint>
#include <optional>

#include "kv/base/FileNames.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/ReadFile.h"
#include "kv/feed/Address.h"
#include "kv/feed/Build.h"
#include "kv/feed/Index.h"
#include "kv/feed/PackSummary.h"
#include "kv/feed/Sha256.h"
#include "kv/preset/Preset.h"

namespace kv::feed {
namespace {

/// The placeholder up to and including the "/" after its host.
std::string_view placeholderRoot() {
    std::size_t const host = checkPlaceholder.find("//") + 2;
    return checkPlaceholder.substr(0, checkPlaceholder.find('/', host) + 1);
}

/// Whether a decoded path names a file inside the folder, and the one listed: no empty,
/// "." or ".." segment, no backslash, and no control byte, at which the system would cut
/// the name and read another file.
bool isPathInFolder(std::string_view path) noexcept {
    return path.find('\\') == std::string_view::npos && !hasOddSegment(path) && !hasControlByte(path);
}

/// The problem about an item's content, or nothing when it holds what is listed.
std::optional<std::string> contentProblem(Item const& item, std::string const& label,
                                          std::vector<std::byte> const& bytes) {
    if (item.kind == "preset") {
        std::optional<json> const document =
            parseJson({reinterpret_cast<char const*>(bytes.data()), bytes.size()});
        if (!document || !preset::summarize(*document)) return label + " is not a preset";
        return std::nullopt;
    }
    std::string error;
    std::optional<PackSummary> const pack = summarizePack(bytes, error);
    if (!pack) return label + ": " + error;
    if (pack->id != item.id) return label + " holds the pack '" + pack->id + "'";
    if (pack->native) return label + " holds native code, which a feed does not carry";
    return std::nullopt;
}

}  // namespace

std::vector<std::string> check(std::filesystem::path const& folder) {
    std::optional<std::vector<std::byte>> const text =
        kv::readFileBytes(folder / "index.json", mostFeedSettingsBytes);
    if (!text)
        return {"there is no index.json in " + folder.string() + " (or it is larger than " +
                std::to_string(mostFeedSettingsBytes) + " bytes)"};
    std::string error;
    std::optional<Index> const index =
        readIndex({reinterpret_cast<char const*>(text->data()), text->size()}, checkPlaceholder, error);
    if (!index) return {error};

    std::vector<std::string> problems = index->problems;
    std::string_view const root = placeholderRoot();
    for (Item const& item : index->items) {
        if (!item.url.starts_with(root)) continue;
        // An address that does not decode counts as the empty path, which names no file.
        std::string const path = percentDecoded(std::string_view(item.url).substr(root.size())).value_or("");
        std::string const label = "'" + item.id + "': " + path;
        std::optional<std::vector<std::byte>> const bytes =
            isPathInFolder(path) ? kv::readFileBytes(folder / path, item.size) : std::nullopt;
        if (!bytes) {
            problems.push_back(label + " is missing, or larger than the size listed");
            continue;
        }
        if (bytes->size() != item.size)
            problems.push_back(label + " is " + std::to_string(bytes->size()) + " bytes, not the " +
                               std::to_string(item.size) + " listed");
        else if (sha256Hex(*bytes) != item.sha256)
            problems.push_back(label + " does not match its 'sha256'");
        if (auto problem = contentProblem(item, label, *bytes)) problems.push_back(std::move(*problem));
    }
    return problems;
}

}  // namespace kv::feed

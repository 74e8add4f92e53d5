/*
 * Answers the feed requests: reading the state, setting the address, refreshing, and downloading
 * an item to install it. A download goes through feedInstallAsked, which either ends with a
 * finished reply or hands back a checked pack for the engine to install. feedPackInstallReply then
 * turns the result of that install into the answer. Packs and presets alike are recorded in the
 * feed only once the install or the save has succeeded.
 */
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "Arguments.h"
#include "kv/assets/AssetLocations.h"
#include "kv/feed/PackSummary.h"
#include "kv/pack/Install.h"
#include "kv/preset/Library.h"
#include "kv/preset/Preset.h"
#include "kv/protocol/BridgeEndpoint.h"

namespace kv {

using protocol::answer;
using protocol::failure;
using protocol::detail::textOf;

namespace {

/// Where a feed's presets go, below the user library's presets.
constexpr std::string_view communityFolder = "Community";

std::int64_t secondsSince1970() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Both kinds share this shape: a pack is answered with an empty path, a preset with an empty
// module list.
json installedItem(feed::Item const& item, std::string path, json modules) {
    json value = json::object();
    value["id"] = item.id;
    value["kind"] = item.kind;
    value["version"] = item.version;
    value["path"] = std::move(path);
    value["modules"] = std::move(modules);
    return value;
}

/// The recorded path of an earlier install, kept only while it names a regular file of
/// the user library's "Community" presets: installed.json is a file anyone may edit, so
/// a path from it must never lead the save to overwrite another of the user's presets.
std::string replaceablePath(std::filesystem::path const& library, std::string const& recorded) {
    // A recorded "presets/Community/Lead.kvpreset" passes the prefix test, while
    // "presets/Mine/Lead.kvpreset" gives the empty string.
    std::string const prefix = "presets/" + std::string(communityFolder) + "/";
    if (library.empty() || !recorded.starts_with(prefix) || !isSafeAssetPath(recorded)) return {};
    std::error_code error;
    // symlink_status does not follow a link in the last part of the path, so a link lying there is
    // not of type regular and is refused, as is a missing file.
    auto const status = std::filesystem::symlink_status(library / recorded, error);
    return !error && status.type() == std::filesystem::file_type::regular ? recorded : std::string();
}

}  // namespace

json BridgeEndpoint::feedRequest(std::string_view name, json const& params) {
    if (name == "feed.get") return answer(feed.state());
    if (name == "feed.setUrl") {
        std::optional<std::string> const url = textOf(params, "url");
        if (!url) return failure("'feed.setUrl' needs a 'url'");
        if (std::string error = feed.setUrl(*url); !error.empty()) return failure(std::move(error));
        return answer(feed.state());
    }
    if (name == "feed.refresh") {
        if (std::string error = feed.refresh(transport, secondsSince1970()); !error.empty())
            return failure(std::move(error));
        return answer(feed.state());
    }
    // Whatever name was not matched above is handled as a download to install, so a further feed
    // request needs its own branch before this point.
    std::optional<std::string> const id = textOf(params, "id");
    if (!id) return failure("'" + std::string(name) + "' needs an 'id'");
    return installDownload(feed.download(*id, transport));
}

json BridgeEndpoint::installDownload(feed::Download const& download) {
    // The download is copied into the by-value parameter, whose bytes may be moved into the
    // result; download.item therefore stays whole for the reply below.
    std::variant<PackInstallAsked, json> asked = feedInstallAsked(download);
    if (json* reply = std::get_if<json>(&asked)) return std::move(*reply);
    PackInstallAsked const& install = std::get<PackInstallAsked>(asked);
    return feedPackInstallReply(download.item, engine.installPack(install.archive, install.options));
}

// The json alternative is not always a failure: a preset is saved within this call, so its success
// reply comes back that way too. Only a pack is left for the caller to install.
std::variant<BridgeEndpoint::PackInstallAsked, json> BridgeEndpoint::feedInstallAsked(feed::Download download) {
    if (!download.error.empty()) return failure(download.error);
    if (download.item.kind == "preset") return installFeedPreset(download);
    feed::Item const& item = download.item;
    std::string reason;
    std::optional<feed::PackSummary> const summary = feed::summarizePack(download.bytes, reason);
    if (!summary) return failure("'" + item.name + "' is not a pack file: " + reason);
    // The feed records the install and looks up the modules by the item's id, so the archive must
    // hold that very pack: an item "a" whose file holds "b" is refused.
    if (summary->id != item.id)
        return failure("'" + item.name + "' holds the pack '" + summary->id + "', not the '" + item.id +
                       "' the feed lists: it was not installed");
    if (summary->native)
        return failure("'" + item.name +
                       "' holds native code, and a feed installs data only: it was not installed");
    return PackInstallAsked{std::move(download.bytes), pack::InstallOptions{}};
}

json BridgeEndpoint::feedPackInstallReply(feed::Item const& item, pack::Installed const& installed) {
    if (!installed.error.empty()) return failure(installed.error);
    feed.recordInstalled(item, "");
    return answer(installedItem(item, {}, packModules(item.id)));
}

json BridgeEndpoint::installFeedPreset(feed::Download const& download) {
    feed::Item const& item = download.item;
    auto const* text = reinterpret_cast<char const*>(download.bytes.data());
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // the next test catches.
    json document = json::parse(text, text + download.bytes.size(), nullptr, false);
    if (document.is_discarded() || !preset::summarize(document))
        return failure("'" + item.name + "' is not a preset file");
    AssetLocations const locations = engine.assets().locations();
    // An empty string here means that no earlier file qualifies to be replaced.
    std::string const replace = replaceablePath(locations.userLibrary, feed.installedPath(item.id));
    preset::SaveResult const saved = engine.presets().save(locations, document, communityFolder, replace);
    if (!saved.error.empty()) return failure(saved.error);
    // The path given by the save is recorded, not the one asked for, as installedPath is where the
    // next install of this item looks.
    feed.recordInstalled(item, saved.path);
    return answer(installedItem(item, saved.path, json::array()));
}

}  // namespace kv

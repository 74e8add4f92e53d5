/*
 * Converts a release to the JSON kept under "available" in status.json and back. The Updater
 * writes it after a check and reads it again whenever it needs the offer, so both directions must
 * agree on the member names.
 */
#include "StoredRelease.h"

#include "kv/base/JsonRead.h"

namespace kv::update::detail {

json toJson(Release const& release) {
    json downloads = json::object();
    for (auto const& [platform, download] : release.downloads)
        downloads[platform] = {{"url", download.url},
                               {"size", download.size},
                               {"sha256", download.sha256},
                               {"signature", download.signature}};
    return {{"version", release.version}, {"channel", channelName(release.channel)},
            {"date", release.date},       {"notes", release.notes},
            {"page", release.page},       {"downloads", downloads}};
}

std::optional<Release> releaseFrom(json const& value) {
    std::string const version = jsonRead::text(value, "version");
    if (version.empty()) return std::nullopt;
    Release release;
    release.version = version;
    // An unknown or missing channel falls to beta, the cautious side: Updater::set drops such an
    // offer when the user picks stable.
    release.channel = jsonRead::text(value, "channel") == "stable" ? Channel::stable : Channel::beta;
    release.date = jsonRead::text(value, "date");
    release.notes = jsonRead::text(value, "notes");
    release.page = jsonRead::text(value, "page");
    for (auto const& [platform, entry] : jsonRead::object(value, "downloads").items()) {
        json const* size = jsonRead::find(entry, "size");
        // An entry without a usable size is skipped alone; the release and its other downloads
        // stay. The size later limits and checks the download.
        if (size == nullptr || !jsonRead::isWholeIn(*size, 0, INT64_MAX)) continue;
        release.downloads[platform] =
            Download{jsonRead::text(entry, "url"), size->get<std::uint64_t>(),
                     jsonRead::text(entry, "sha256"), jsonRead::text(entry, "signature")};
    }
    return release;
}

}  // namespace kv::update::detail

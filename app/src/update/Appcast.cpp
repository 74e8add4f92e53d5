/*
 * Reads the update feed into a list of releases and picks the one to offer. readAppcast refuses
 * the whole feed only when its outer shape or format is wrong; below that, releaseAt drops a
 * single release or download and notes the reason in `problems`, so one bad entry does not block
 * the others. newestFor then chooses by version, platform and channel, and installKind tells from
 * platform and file name how a download is to be installed.
 */
#include "kv/update/Appcast.h"

#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/JsonRead.h"
#include "kv/feed/Address.h"
#include "kv/update/Version.h"

namespace kv::update {
namespace {

// True for an empty text too, so the caller checks the length itself.
bool isLowerHex(std::string_view text) noexcept {
    for (char const c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

/// The member as a whole number from 1 to the download limit, or none.
std::optional<std::uint64_t> downloadSize(json const& entry) {
    json const* size = jsonRead::find(entry, "size");
    if (size == nullptr || !jsonRead::isWholeIn(*size, 1, std::int64_t(maxDownloadBytes)))
        return std::nullopt;
    return size->get<std::uint64_t>();
}

/// The release at `element`, or none with the reason added to `problems`.
std::optional<Release> releaseAt(json const& element, std::size_t number, std::string_view base,
                                 std::vector<std::string>& problems) {
    json const* version = jsonRead::find(element, "version");
    if (version == nullptr || !version->is_string() ||
        !parseVersion(version->get_ref<std::string const&>())) {
        // Named by its place in the list, since there is no version to name it by.
        problems.push_back("release " + std::to_string(number) + " has no usable 'version' (like 1.2.0)");
        return std::nullopt;
    }
    Release release;
    release.version = version->get<std::string>();
    release.date = jsonRead::text(element, "date");
    release.notes = jsonRead::text(element, "notes");
    std::string const label = "'" + release.version + "'";
    // Without a 'channel' the release keeps the default; an unknown one drops the release instead
    // of guessing who may see it.
    if (jsonRead::find(element, "channel") != nullptr) {
        std::optional<Channel> const channel = channelFromName(jsonRead::text(element, "channel"));
        if (!channel) {
            problems.push_back(label + " has a 'channel' that is neither 'stable' nor 'beta'");
            return std::nullopt;
        }
        release.channel = *channel;
    }
    // Comes after the feed's own channel, to overrule it: a prerelease counts as beta even when
    // listed as 'stable'.
    if (isPrerelease(release.version)) release.channel = Channel::beta;
    std::string const page = jsonRead::text(element, "page");
    // An unusable page is left out without a problem being noted, and the release still stands.
    if (!page.empty() && feed::urlProblem(page).empty()) release.page = page;

    json const* downloads = jsonRead::find(element, "downloads");
    if (downloads != nullptr && downloads->is_object()) {
        // Each platform is judged alone: a bad entry is skipped with its reason, and the release
        // keeps its other downloads.
        for (auto const& [platform, entry] : downloads->items()) {
            std::string const where = label + " for " + platform;
            std::optional<std::uint64_t> const size = entry.is_object() ? downloadSize(entry) : std::nullopt;
            if (!size) {
                problems.push_back(where + " needs a 'size' in bytes");
                continue;
            }
            std::string const sha256 = jsonRead::text(entry, "sha256");
            if (sha256.size() != 64 || !isLowerHex(sha256)) {
                problems.push_back(where + " needs a 'sha256' (64 lowercase hexadecimal digits)");
                continue;
            }
            std::string error;
            // The address is resolved against `base`; on failure `error` holds the reason that
            // goes into the problem.
            std::optional<std::string> url = feed::resolve(base, jsonRead::text(entry, "url"), error);
            if (!url) {
                problems.push_back(where + ": " + error);
                continue;
            }
            release.downloads[platform] =
                Download{std::move(*url), *size, sha256, jsonRead::text(entry, "signature")};
        }
    }
    // Only accepted downloads count, so a release whose entries were all skipped is dropped as
    // well.
    if (release.downloads.empty()) {
        problems.push_back(label + " has no usable 'downloads'");
        return std::nullopt;
    }
    return release;
}

}  // namespace

std::string channelName(Channel channel) {
    return channel == Channel::beta ? "beta" : "stable";
}

std::optional<Channel> channelFromName(std::string_view name) {
    if (name == "beta") return Channel::beta;
    if (name == "stable") return Channel::stable;
    return std::nullopt;
}

std::string currentPlatform() {
    return "linux";
}

std::optional<Appcast> readAppcast(std::string_view text, std::string_view base, std::string& error) {
    std::optional<json> const document = parseJson(text);
    if (!document || !document->is_object()) {
        error = "the update feed is not a JSON object";
        return std::nullopt;
    }
    json const* format = jsonRead::find(*document, "format");
    if (format == nullptr || !(format->is_number_integer() || format->is_number_unsigned())) {
        error = "the update feed has no 'format'";
        return std::nullopt;
    }
    // Only numbers above 1 are refused here. dump writes the number as text without having to fit
    // it into an integer type.
    if (!jsonRead::isWholeIn(*format, INT64_MIN, 1)) {
        std::string const number = format->dump();
        error = "the update feed is format " + number +
                "; this version of Korvel reads format 1 (download the newest version by hand)";
        return std::nullopt;
    }
    json const* releases = jsonRead::find(*document, "releases");
    if (releases == nullptr || !releases->is_array()) {
        error = "the update feed has no list of 'releases'";
        return std::nullopt;
    }
    Appcast appcast;
    std::size_t number = 0;
    for (json const& element : *releases) {
        // Dropped releases count too, so the number in a problem is the element's place in the
        // list, starting at 1.
        ++number;
        // Tested before the element is read: the limit applies to accepted releases, and the
        // problem is noted only if at least one more element follows.
        if (appcast.releases.size() == maxReleases) {
            appcast.problems.push_back("more than " + std::to_string(maxReleases) +
                                       " releases: the rest were left out");
            break;
        }
        if (std::optional<Release> release = releaseAt(element, number, base, appcast.problems))
            appcast.releases.push_back(std::move(*release));
    }
    return appcast;
}

std::optional<Release> newestFor(Appcast const& appcast, std::string_view currentVersion, Channel channel,
                                 std::string_view platform) {
    // Points into `appcast` while searching; the winner is returned as a copy.
    Release const* newest = nullptr;
    for (Release const& release : appcast.releases) {
        // The current version and older ones are passed over, so an older release is never offered
        // as an update.
        if (compareVersions(release.version, currentVersion) <= 0) continue;
        if (release.downloads.find(std::string(platform)) == release.downloads.end()) continue;
        // The stable channel sees no beta or prerelease, while the beta channel sees both kinds
        // and takes whichever is newest.
        if (channel == Channel::stable && (release.channel == Channel::beta || isPrerelease(release.version)))
            continue;
        // Strictly greater, so the first of two equal versions in the list is kept.
        if (newest == nullptr || compareVersions(release.version, newest->version) > 0) newest = &release;
    }
    if (newest == nullptr) return std::nullopt;
    return *newest;
}

std::string installKind(std::string_view platform, std::string_view fileName) {
    std::string lower(fileName);
    // Lowers ASCII letters only, which is enough for the endings, so "APP.ZIP" matches ".zip".
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // The ending has to suit the platform: a ".zip" gives "replace" on linux but "manual" on
    // windows.
    if ((platform == "macos" || platform == "linux") && lower.ends_with(".zip")) return "replace";
    if (platform == "windows" && (lower.ends_with(".exe") || lower.ends_with(".msi"))) return "installer";
    return "manual";
}

}  // namespace kv::update

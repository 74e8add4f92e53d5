/*
 * Looks for updates and keeps the user's update settings and the outcome of each check. The state
 * lives in small JSON files in one folder, read afresh on each call, so what one method writes the
 * next one sees, even after a restart. A check stores the offered release in status.json, from
 * which the download later takes it, and a downloaded file is described by staged.json. One mutex
 * guards the files, but it is let go while the network is in use. The change counter goes up after
 * updates to this state.
 */
#include "kv/update/Updater.h"

#include <system_error>
#include <utility>

#include "StoredRelease.h"
#include "kv/base/JsonParse.h"
#include "kv/base/JsonRead.h"
#include "kv/base/ReadFile.h"
#include "kv/host/SharedLogger.h"
#include "kv/preset/LibraryFiles.h"
#include "kv/update/Version.h"

namespace kv::update {
namespace {

/// The largest appcast fetched.
constexpr std::uint64_t largestAppcast = 1048576;
constexpr std::int64_t secondsPerDay = 86400;
constexpr char setNeedsMember[] = "'update.set' needs a 'channel' or 'autoCheck'";

// The value is built by the caller even when it is not wanted, so it must be valid to build from
// empty texts.
json nullOr(json value, bool present) {
    return present ? std::move(value) : json(nullptr);
}

}  // namespace

Updater::Updater(Options options) : options(std::move(options)) {}

// A missing, unreadable or malformed file reads as an empty object, so a first run and a damaged
// file both lead to the defaults and callers need no check of their own.
json Updater::readJson(std::string_view name) const {
    if (options.folder.empty()) return json::object();
    std::optional<json> value = kv::readJsonFile(options.folder / name, maxSettingsFileBytes);
    return value && value->is_object() ? std::move(*value) : json::object();
}

// A failed write is only logged. Callers carry on, and the next read gives whatever the file held
// before.
void Updater::writeJson(std::string_view name, json const& value) const {
    if (options.folder.empty()) return;
    std::filesystem::path const file = options.folder / name;
    // Texts that are not UTF-8 (a path) are replaced, so writing never throws.
    if (!preset::writeAtomically(file, value.dump(2, ' ', false, json::error_handler_t::replace)))
        sharedLogger::get()->log(diag::Level::warning, "update", "could not write " + file.string());
}

void Updater::forgetStaged() const {
    // With no folder set, the paths below would be relative and the removal would hit the working
    // directory.
    if (options.folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(options.folder / "staged", ignored);
    std::filesystem::remove(options.folder / "staged.json", ignored);
}

// A cheap test by presence and size alone, fit for frequent calls such as state(). The hash and
// signature are checked in staged(), before the file is handed out.
bool Updater::stagedFileFits(json const& staged) const {
    if (jsonRead::text(staged, "version").empty()) return false;
    std::filesystem::path const file = jsonRead::text(staged, "file");
    json const* size = jsonRead::find(staged, "size");
    // A missing or negative size counts as 0, which a file with content does not match.
    std::uint64_t const expected =
        size != nullptr && jsonRead::isWholeIn(*size, 0, INT64_MAX) ? size->get<std::uint64_t>() : 0;
    std::error_code failure;
    if (file.empty() || !std::filesystem::is_regular_file(file, failure)) return false;
    std::uint64_t const actual = std::filesystem::file_size(file, failure);
    return !failure && actual == expected;
}

// Takes the mutex although state(), set() and check() call this while holding it, so the mutex
// must be one that the same thread can lock again. Anything but "beta" reads as stable.
std::string Updater::channelText() {
    std::lock_guard lock(mutex);
    return jsonRead::text(readJson("settings.json"), "channel") == "beta" ? "beta" : "stable";
}

// Automatic checks stay off until the setting is explicitly true; a missing or non-boolean value
// means off.
bool Updater::autoCheck() {
    std::lock_guard lock(mutex);
    json const settings = readJson("settings.json");
    json const* value = jsonRead::find(settings, "autoCheck");
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

json Updater::state() {
    std::lock_guard lock(mutex);
    json const settings = readJson("settings.json");
    json const status = readJson("status.json");
    json const staged = readJson("staged.json");
    json const whatsNew = readJson("whatsNew.json");

    // A release without a download for this platform is shown as no update, even though
    // status.json still holds it.
    json available = nullptr;
    if (std::optional<Release> const release = detail::releaseFrom(jsonRead::object(status, "available"))) {
        auto const download = release->downloads.find(options.platform);
        if (download != release->downloads.end())
            available = {{"version", release->version}, {"channel", channelName(release->channel)},
                         {"date", release->date},       {"notes", release->notes},
                         {"page", release->page},       {"size", download->second.size}};
    }
    // The staged entry and the install flag below both depend on this, so a file deleted or cut
    // short behind the app's back is not reported as ready to install.
    bool const hasStaged = stagedFileFits(staged);
    json const* install = jsonRead::find(staged, "install");
    json const* asked = jsonRead::find(settings, "asked");
    json const* checkedAt = jsonRead::find(status, "checkedAt");
    std::string const error = jsonRead::text(status, "error");
    std::string const newVersion = jsonRead::text(whatsNew, "version");
    return {
        {"version", options.currentVersion},
        {"platform", options.platform},
        {"url", options.appcastUrl},
        {"channel", channelText()},
        {"autoCheck", autoCheck()},
        {"asked", asked != nullptr && asked->is_boolean() && asked->get<bool>()},
        {"busy", nullOr(busy, !busy.empty())},
        {"checkedAt", checkedAt != nullptr ? *checkedAt : json(nullptr)},
        {"error", nullOr(error, !error.empty())},
        {"available", available},
        {"staged", nullOr({{"version", jsonRead::text(staged, "version")},
                           {"kind", jsonRead::text(staged, "kind")},
                           {"file", jsonRead::text(staged, "file")}},
                          hasStaged)},
        {"installOnQuit", hasStaged && install != nullptr && install->is_boolean() && install->get<bool>()},
        {"whatsNew", nullOr({{"version", newVersion}, {"notes", jsonRead::text(whatsNew, "notes")}},
                            !newVersion.empty())}};
}

// Applies the given members to a local copy and writes it only once they have passed. A valid
// channel next to a bad 'autoCheck' therefore changes nothing on disk.
std::string Updater::set(json const& argument) {
    std::lock_guard lock(mutex);
    if (!argument.is_object()) return setNeedsMember;
    if (options.folder.empty()) return "there is no folder to keep update settings in";
    json settings = readJson("settings.json");
    json const* channel = jsonRead::find(argument, "channel");
    json const* autoCheckValue = jsonRead::find(argument, "autoCheck");
    if (channel == nullptr && autoCheckValue == nullptr) return setNeedsMember;
    if (channel != nullptr) {
        if (!jsonRead::isText(channel, "stable") && !jsonRead::isText(channel, "beta"))
            return "the channel is 'stable' or 'beta'";
        settings["channel"] = *channel;
    }
    if (autoCheckValue != nullptr) {
        if (!autoCheckValue->is_boolean()) return "'autoCheck' is true or false";
        settings["autoCheck"] = *autoCheckValue;
    }
    // Any accepted call counts as the user's answer, whichever member it carried.
    settings["asked"] = true;
    writeJson("settings.json", settings);
    // Going to stable withdraws a beta already on offer, so it is not downloaded before the next
    // check. This must follow the write above, because channelText() reads the channel back from
    // the file.
    if (channel != nullptr) {
        json status = readJson("status.json");
        std::optional<Release> const release = detail::releaseFrom(jsonRead::object(status, "available"));
        if (release && channelText() == "stable" && release->channel == Channel::beta) {
            status.erase("available");
            writeJson("status.json", status);
        }
    }
    ++changes;
    return {};
}

bool Updater::due(std::int64_t now) {
    std::lock_guard lock(mutex);
    if (options.appcastUrl.empty() || options.folder.empty() || !autoCheck()) return false;
    json const status = readJson("status.json");
    // Counts from the last attempt, not the last success, so a failing server is asked once a day
    // and not on each call. With no usable time stored, a check is due at once.
    json const* triedAt = jsonRead::find(status, "triedAt");
    if (triedAt == nullptr || !jsonRead::isWholeIn(*triedAt, INT64_MIN, INT64_MAX)) return true;
    std::int64_t const then = triedAt->get<std::int64_t>();
    // A time in the future keeps the check off until a day after it; the subtraction is
    // made safe for any stored number.
    return now >= then && static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then) >= secondsPerDay;
}

// Stores the message for state() to show and hands it back, so a caller can return the result
// directly. It takes no lock: callers must hold the mutex. The release on offer is left in place.
std::string Updater::fail(std::string message) {
    json status = readJson("status.json");
    status["error"] = message;
    writeJson("status.json", status);
    ++changes;
    return message;
}

std::string Updater::check(feed::Transport const& transport, std::int64_t now) {
    if (options.folder.empty()) return "there is no folder to keep updates in";
    if (options.appcastUrl.empty()) return "this build has no address to look for updates at";
    if (!transport) return "this build cannot fetch updates";
    {
        // The attempt is noted before the fetch, so one that fails or is cut off by the app's end
        // still counts for due(). The lock ends with this block, which keeps other calls from
        // waiting on the network.
        std::lock_guard lock(mutex);
        json status = readJson("status.json");
        status["triedAt"] = now;
        writeJson("status.json", status);
    }
    feed::Response const response = transport(feed::Request{options.appcastUrl, largestAppcast, false, {}});
    std::lock_guard lock(mutex);
    if (!response.error.empty()) return fail("could not look for updates: " + response.error);
    std::string message;
    std::optional<Appcast> const appcast =
        readAppcast({reinterpret_cast<char const*>(response.body.data()), response.body.size()},
                    options.appcastUrl, message);
    if (!appcast) return fail(message);
    // The channel is read after the fetch, so a switch made in the meantime already counts.
    std::optional<Channel> const channel = channelFromName(channelText());
    std::optional<Release> const chosen =
        newestFor(*appcast, options.currentVersion, channel.value_or(Channel::stable), options.platform);
    // Read again, not reused from before the fetch, since other calls may have written the file
    // while the lock was free.
    json status = readJson("status.json");
    status["checkedAt"] = now;
    status.erase("error");
    if (chosen)
        status["available"] = detail::toJson(*chosen);
    else
        status.erase("available");
    writeJson("status.json", status);
    std::string const stagedVersion = jsonRead::text(readJson("staged.json"), "version");
    // A staged download is kept only while it is still the release chosen. If the feed withdraws
    // 1.1.0 or moves on to 1.2.0, the staged 1.1.0 goes.
    if (!stagedVersion.empty() && (!chosen || chosen->version != stagedVersion)) forgetStaged();
    ++changes;
    return {};
}

bool Updater::needsDownload() {
    std::lock_guard lock(mutex);
    std::optional<Release> const release =
        detail::releaseFrom(jsonRead::object(readJson("status.json"), "available"));
    if (!release || release->downloads.find(options.platform) == release->downloads.end()) return false;
    // With nothing staged, or with a staged file that no longer fits, state() gives null here. The
    // version then reads as empty and differs from the release, so a download is needed.
    return jsonRead::text(jsonRead::object(state(), "staged"), "version") != release->version;
}

// An empty text means idle; state() then reports "busy" as null.
void Updater::setBusy(std::string text) {
    std::lock_guard lock(mutex);
    busy = std::move(text);
    ++changes;
}

}  // namespace kv::update

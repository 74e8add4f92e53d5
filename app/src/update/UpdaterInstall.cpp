// The Updater's download, staging and install bookkeeping, and its work at each launch.

#include <system_error>
#include <vector>

#include "StoredRelease.h"
#include "kv/base/JsonRead.h"
#include "kv/base/ReadFile.h"
#include "kv/feed/Sha256.h"
#include "kv/preset/LibraryFiles.h"
#include "kv/update/Changelog.h"
#include "kv/update/Install.h"
#include "kv/update/Signature.h"
#include "kv/update/Updater.h"
#include "kv/update/Version.h"

namespace kv::update {

// Fetches the offered release, proves it and stages it. Until the checks have passed nothing is
// written but an error, so a bad download leaves an earlier staged one untouched. Returns an empty
// text on success.
std::string Updater::download(feed::Transport const& transport) {
    std::optional<Release> release;
    {
        // The release is copied out under the lock, which is then let go for the long transfer.
        // The checks below judge the bytes against this copy, even if a check stores another
        // release meanwhile.
        std::lock_guard lock(mutex);
        release = detail::releaseFrom(jsonRead::object(readJson("status.json"), "available"));
    }
    Download const* offered = nullptr;
    if (release)
        if (auto const found = release->downloads.find(options.platform); found != release->downloads.end())
            offered = &found->second;
    if (offered == nullptr) return "there is no update to download: look for one first";
    if (!transport) return "this build cannot fetch updates";
    if (options.publicKey.empty()) return "this build has no key to check updates with";
    Download const listed = *offered;
    // The listed size goes along as the limit for the transfer.
    feed::Response const response = transport(feed::Request{listed.url, listed.size, true, {}});

    std::lock_guard lock(mutex);
    std::string const label = "version " + release->version;
    if (!response.error.empty()) return fail("could not download " + label + ": " + response.error);
    if (response.body.size() != listed.size)
        return fail(label + " came to " + std::to_string(response.body.size()) + " bytes, not the " +
                    std::to_string(listed.size) + " the update feed lists: it was not kept");
    if (feed::sha256Hex(response.body) != listed.sha256)
        return fail(
            label +
            " does not match the hash the update feed lists: it was not kept (the file was changed or "
            "damaged on the way)");
    // Size and hash come from the same server as the file; only the signature proves
    // that Korvel's makers built it, and built it as this version.
    if (!isReleaseSignedBy(release->version, listed.sha256, release->channel, listed.signature,
                           options.publicKey))
        return fail(label + " is not signed with Korvel's update key: it was not kept");
    // A genuine signature on an old release stays valid, so the version is compared too. This
    // stops a feed from leading the app back to an earlier release or to the one already running.
    if (compareVersions(release->version, options.currentVersion) <= 0)
        return fail(label + " is not newer than the running " + options.currentVersion + ": it was not kept");

    // The old entry goes first and staged.json is written last, after the file. If the app ends in
    // between, there is no entry, rather than one describing a file that is not there.
    forgetStaged();
    // The name comes from the address but is reduced to letters, digits, '-', '.' and '_', so it
    // can't lead out of the staged folder. An address ending in "Korvel%201.1.zip" gives
    // "Korvel_1.1.zip".
    std::string const name = fileNameOf(listed.url);
    std::filesystem::path const folder = options.folder / "staged";
    std::filesystem::path const file = folder / name;
    if (!preset::writeAtomically(file,
                                 {reinterpret_cast<char const*>(response.body.data()), response.body.size()}))
        return fail("could not keep " + label + " in " + folder.string());
    std::string kind = installKind(options.platform, name);
    // Only a self-contained install folder replaces itself; anything else is updated by
    // hand (or by the system's package manager).
    if (kind == "replace" && !installRootProblem(options.installRoot).empty()) kind = "manual";
    // The hash, signature and channel are kept so that staged() can repeat the proof later without
    // the feed. Installing stays off until requestInstall().
    writeJson("staged.json", {{"version", release->version},
                              {"notes", release->notes},
                              {"file", file.string()},
                              {"size", listed.size},
                              {"sha256", listed.sha256},
                              {"signature", listed.signature},
                              {"channel", channelName(release->channel)},
                              {"kind", kind},
                              {"install", false}});
    json status = readJson("status.json");
    status.erase("error");
    writeJson("status.json", status);
    ++changes;
    return {};
}

// Hands out the staged update only after proving it anew from the disk. It reads and hashes the
// whole file, so it costs far more than the size test in state(). None covers each kind of failure
// alike.
std::optional<Staged> Updater::staged() {
    std::lock_guard lock(mutex);
    json const entry = readJson("staged.json");
    Staged staged{jsonRead::text(entry, "version"), jsonRead::text(entry, "notes"),
                  jsonRead::text(entry, "file"),    0,
                  jsonRead::text(entry, "sha256"),  jsonRead::text(entry, "signature"),
                  jsonRead::text(entry, "kind")};
    if (staged.version.empty() || staged.sha256.empty() || !stagedFileFits(entry)) return std::nullopt;
    // An entry without a known channel gets the one its version implies, which is also the case in
    // which a statement without a channel is accepted.
    staged.channel =
        channelFromName(jsonRead::text(entry, "channel")).value_or(channelOfVersion(staged.version));
    json const* size = jsonRead::find(entry, "size");
    staged.size =
        size != nullptr && jsonRead::isWholeIn(*size, 0, INT64_MAX) ? size->get<std::uint64_t>() : 0;
    std::optional<std::vector<std::byte>> const bytes = kv::readFileBytes(staged.file, staged.size);
    // The signature covers the hash text, not the file, so the hash of the actual bytes has to
    // match before the signature means anything.
    if (!bytes || feed::sha256Hex(*bytes) != staged.sha256) return std::nullopt;
    // Checked again here: the file and staged.json sat in a folder that other programs
    // can write, and only the signature ties the version they name to the bytes.
    if (!isReleaseSignedBy(staged.version, staged.sha256, staged.channel, staged.signature,
                           options.publicKey))
        return std::nullopt;
    // After a successful update the staged version equals the running one and is no longer
    // offered.
    if (compareVersions(staged.version, options.currentVersion) <= 0) return std::nullopt;
    return staged;
}

// Only marks the staged update for installing; nothing is run here. The test through state()
// covers presence and size, and the full proof is left to staged().
std::string Updater::requestInstall() {
    std::lock_guard lock(mutex);
    if (state()["staged"].is_null()) return "there is no update downloaded to install";
    json staged = readJson("staged.json");
    if (jsonRead::isText(jsonRead::find(staged, "kind"), "manual"))
        return "this update is installed by hand: open the file it downloaded";
    staged["install"] = true;
    writeJson("staged.json", staged);
    ++changes;
    return {};
}

// Reads the flag alone. It can be true while the file is gone or altered, so it does not replace a
// call to staged().
bool Updater::installRequested() {
    std::lock_guard lock(mutex);
    json const staged = readJson("staged.json");
    json const* install = jsonRead::find(staged, "install");
    return install != nullptr && install->is_boolean() && install->get<bool>();
}

// Clears the request, so an install that fails is not begun again until the user asks. The version
// is noted as attempted, for launched() to compare with what runs next.
void Updater::installStarted() {
    std::lock_guard lock(mutex);
    json staged = readJson("staged.json");
    staged["install"] = false;
    writeJson("staged.json", staged);
    json launch = readJson("launch.json");
    launch["attempted"] = jsonRead::text(staged, "version");
    writeJson("launch.json", launch);
    ++changes;
}

void Updater::launched(std::string_view changelog) {
    std::lock_guard lock(mutex);
    // Read before launch.json is rewritten at the end, since it holds the version that ran last
    // time and the one an install was attempted for.
    json const launch = readJson("launch.json");
    std::string const last = jsonRead::text(launch, "version");
    // With 1.0.0 last time and 1.1.0 now, the notes of 1.1.0 are stored. A first launch has no
    // last version and shows nothing, nor does a return to an earlier one.
    if (!last.empty() && compareVersions(options.currentVersion, last) == 1)
        writeJson("whatsNew.json", {{"version", options.currentVersion},
                                    {"notes", changelogSection(changelog, options.currentVersion)}});
    json status = readJson("status.json");
    std::string const attempted = jsonRead::text(launch, "attempted");
    // If 1.1.0 was attempted and 1.0.0 is still running, the swap did not happen. The install
    // script runs on after the app has ended, so this comparison is how its failure is noticed.
    if (!attempted.empty() && compareVersions(options.currentVersion, attempted) == -1)
        status["error"] =
            "the update to version " + attempted +
            " did not install: the app may be in a folder it cannot change. Download it by hand.";
    std::optional<Release> const available = detail::releaseFrom(jsonRead::object(status, "available"));
    // An offer the running version has reached is dropped, also when the app was updated by other
    // means.
    if (available && compareVersions(available->version, options.currentVersion) <= 0)
        status.erase("available");
    writeJson("status.json", status);
    std::string const stagedVersion = jsonRead::text(readJson("staged.json"), "version");
    if (!stagedVersion.empty() && compareVersions(stagedVersion, options.currentVersion) <= 0) forgetStaged();
    // Writing a fresh object drops "attempted", so the next launch does not report the same
    // failure again.
    writeJson("launch.json", {{"version", options.currentVersion}});
    ++changes;
}

void Updater::dismissWhatsNew() {
    std::lock_guard lock(mutex);
    // Without a folder the path would be relative and could remove a file of that name from the
    // working directory.
    if (!options.folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove(options.folder / "whatsNew.json", ignored);
    }
    ++changes;
}

}  // namespace kv::update

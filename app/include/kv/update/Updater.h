#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kv/base/JsonFwd.h"
#include "kv/feed/Transport.h"
#include "kv/update/Appcast.h"

/// The app's self-update state machine. Everything it knows lives in small JSON files in
/// the Updates folder (settings.json, status.json, staged.json, launch.json,
/// whatsNew.json and the folder "staged"), so a check's result, a download and an
/// install attempt survive a quit or a crash; every answer is read from those files.
///
/// Threads: the app's update worker calls check, needsDownload, download and setBusy;
/// the main thread calls everything else. Every member but the constructor takes one
/// recursive mutex, which check and download let go while the transport runs, so the
/// main thread never waits for the network. changeCount may be read from any thread.
namespace kv::update {

/// A downloaded update whose file is still intact.
struct Staged {
    std::string version, notes;
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::string sha256;     ///< 64 lower-case hexadecimal digits
    std::string signature;  ///< base64 Ed25519 signature of the file
    std::string kind;       ///< "replace", "installer" or "manual"
    /// The channel it was offered in, which its signature must name; a staged.json kept
    /// before the channel was gives the version's own (channelOfVersion).
    Channel channel = Channel::stable;
};

class Updater {
public:
    struct Options {
        /// The Updates folder; empty: no update state is kept, checks and settings are
        /// refused and every file reads as empty.
        std::filesystem::path folder;
        std::string currentVersion;
        /// The appcast's https address; empty: this build does not look for updates.
        std::string appcastUrl;
        std::string platform;  ///< currentPlatform() in the app
        /// Korvel's update key: base64 of a raw Ed25519 public key. Every download must be
        /// signed with it; empty: this build downloads nothing.
        std::string publicKey;
        /// The install folder the app runs from. A "replace" download becomes "manual"
        /// when installRootProblem finds this folder unfit (a system package, say).
        std::filesystem::path installRoot;
    };

    explicit Updater(Options options);  ///< touches no file

    // Main thread.
    /// The state the page shows (the payload of "update.changed").
    [[nodiscard]] json state();
    [[nodiscard]] bool autoCheck();
    /// The page's "update.set": an object with "channel" and/or "autoCheck". The empty
    /// text on success, else why nothing was changed.
    [[nodiscard]] std::string set(json const& argument);
    /// Whether an automatic check is due at `now` (seconds since 1970): automatic checks
    /// are on, and the last try is a day old or there was none.
    [[nodiscard]] bool due(std::int64_t now);
    /// The staged download, only when its file still has the recorded size, SHA-256 and
    /// a valid signature under the update key.
    [[nodiscard]] std::optional<Staged> staged();
    /// Asks for the staged download to be installed when the app quits.
    [[nodiscard]] std::string requestInstall();
    [[nodiscard]] bool installRequested();
    /// Right before the install command starts: the request is cleared and the version
    /// recorded as attempted, so the next launch can tell whether it took.
    void installStarted();
    /// Once at each start of the app, with the built-in changelog: notes what is new,
    /// reports an install that did not take and drops offers the running version made
    /// stale.
    void launched(std::string_view changelog);
    void dismissWhatsNew();

    // Update worker.
    /// Fetches and reads the appcast and keeps the release to offer. The empty text, or
    /// the reason (also kept in status.json "error" unless nothing was tried).
    [[nodiscard]] std::string check(feed::Transport const& transport, std::int64_t now);
    /// Whether the offered release still has to be downloaded.
    [[nodiscard]] bool needsDownload();
    /// Downloads the offered release, checks its size, hash and signature before anything
    /// is written, and stages it. The empty text, or the reason.
    [[nodiscard]] std::string download(feed::Transport const& transport);
    /// Names the work in progress ("checking", "downloading"; empty when idle).
    void setBusy(std::string text);

    // Any thread.
    /// Goes up by one with every change of what state() shows.
    [[nodiscard]] std::uint64_t changeCount() const noexcept { return changes.load(); }

private:
    [[nodiscard]] json readJson(std::string_view name) const;
    void writeJson(std::string_view name, json const& value) const;
    void forgetStaged() const;
    [[nodiscard]] bool stagedFileFits(json const& staged) const;
    [[nodiscard]] std::string channelText();
    [[nodiscard]] std::string fail(std::string message);

    Options options;
    std::string busy;
    std::atomic<std::uint64_t> changes{0};
    std::recursive_mutex mutex;
};

}  // namespace kv::update

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "kv/base/Json.h"

namespace kv {

/// The app's copy of the session for crash recovery, in one folder: the empty marker
/// "running", which exists while the app runs and goes at a clean quit, and
/// "session.kvpreset", the last session saved as a session preset. The app shell asks
/// `previous` first at start, then calls `begin`, saves while it runs and calls `end` at
/// a clean quit; a declined recovery calls `discard`.
///
/// Threads: main thread only. It holds nothing but its folder and takes no lock.
class Autosave {
public:
    /// What the run before left behind.
    struct Previous {
        std::optional<json> session;  ///< the saved session preset, when it was read and is a JSON object
        std::int64_t savedAt = 0;  ///< its modification time, whole seconds since 1970 UTC; 0 when not read
        bool unfinished = false;   ///< the marker was there: that run did not end cleanly
    };

    /// Touches nothing on disk.
    explicit Autosave(std::filesystem::path folder);

    /// Never fails: whatever is missing or unreadable stays at its default. A session
    /// file over 16 MiB counts as missing; one that is not a JSON object keeps `savedAt`
    /// but gives no session.
    Previous previous() const;
    /// Writes the marker (making the folder); a failure goes unreported.
    void begin() const;
    /// Writes the session preset as compact JSON, replacing the file in one step; false
    /// when it could not, and the earlier file then stays as it was.
    [[nodiscard]] bool save(json const& session) const;
    /// Removes the marker; every error is ignored.
    void end() const;
    /// Removes the saved session; every error is ignored.
    void discard() const;

    std::filesystem::path const& location() const noexcept { return folder; }

    /// The largest session file `previous` reads.
    static constexpr std::uintmax_t maxSessionBytes = 16777216;

private:
    std::filesystem::path folder;
};

}  // namespace kv

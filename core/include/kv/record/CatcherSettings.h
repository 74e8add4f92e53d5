#pragma once

#include <filesystem>

#include "kv/base/JsonFwd.h"

namespace kv::record {

/// The riff catcher's settings, kept in RiffCatcher.json in the app's data root as
/// {"on": bool, "seconds": number}. Plain values and pure functions: any thread.
struct CatcherSettings {
    /// The shortest and longest memory the catcher keeps, in seconds.
    static constexpr double fewestSeconds = 30.0;
    static constexpr double mostSeconds = 300.0;

    bool on = true;
    double seconds = 60.0;  ///< fewestSeconds..mostSeconds

    /// {"on", "seconds"}.
    json toJson() const;
    /// `settings` with what `value` says over it: "on" when it is a boolean, "seconds"
    /// when it is a number (clamped to 30..300); anything else, a value that is not an
    /// object included, changes nothing. Never throws.
    static CatcherSettings fromJson(json const& value, CatcherSettings settings) noexcept;

    friend bool operator==(CatcherSettings const&, CatcherSettings const&) = default;
};

/// `defaults` with the settings file read over them; a missing, unreadable or broken
/// file leaves them as they are.
CatcherSettings readCatcherSettings(std::filesystem::path const& file, CatcherSettings defaults);

/// Rewrites the settings file in place (its folder made first); false when it could not
/// be written. A settings file is small and rewritten whole, so it is not written
/// atomically.
bool writeCatcherSettings(std::filesystem::path const& file, CatcherSettings const& settings);

}  // namespace kv::record

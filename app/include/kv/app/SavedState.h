#pragma once

#include <cstdint>

namespace kv::host {
class PluginCore;
}

namespace kv::app {

class SettingsStore;

/// The engine state the app keeps under the setting "filterState" between runs. A stored
/// state that decodes but that the engine refuses (one from a newer version) is the
/// user's session all the same: it is written over only once the user changed the
/// session, never by the default session the engine fell back to. Main thread.
class SavedState {
public:
    /// Reads "filterState" and gives the core what it decodes to.
    SavedState(host::PluginCore& core, SettingsStore const& settings);

    /// At quit, before the settings are saved: stores the core's state as text, unless
    /// the stored state was refused and the session has not changed since.
    void store(host::PluginCore& core, SettingsStore& settings) const;

    /// The stored state was given to the core and it took it.
    bool loaded() const noexcept { return took; }
    /// The stored state decoded but the core refused it.
    bool refused() const noexcept { return refusedState; }

private:
    bool took = false;
    bool refusedState = false;
    std::uint64_t startRevision = 0;
};

}  // namespace kv::app

#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TempFolder.h"

namespace kv::test {

/// Points HOME and the XDG folder variables at a fresh temporary folder for its lifetime
/// and puts the old values back after, so tests of code that finds the user's folders
/// never touch the real ones. Make it before the first GLib call of the process where
/// GLib is used: GLib keeps the folders it saw first.
class TempHome {
public:
    TempHome() {
        set("HOME", folder.path());
        set("XDG_DATA_HOME", folder / ".local/share");
        set("XDG_CONFIG_HOME", folder / ".config");
        set("XDG_CACHE_HOME", folder / ".cache");
        set("XDG_STATE_HOME", folder / ".local/state");
        std::filesystem::path const runtime = folder / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        set("XDG_RUNTIME_DIR", runtime);
    }
    ~TempHome() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    TempHome(TempHome const&) = delete;
    TempHome& operator=(TempHome const&) = delete;

    std::filesystem::path const& path() const { return folder.path(); }
    std::filesystem::path dataRoot() const { return folder / ".local/share"; }
    std::filesystem::path configRoot() const { return folder / ".config"; }

private:
    void set(char const* name, std::filesystem::path const& value) {
        char const* old = std::getenv(name);
        saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }

    TempFolder folder;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace kv::test

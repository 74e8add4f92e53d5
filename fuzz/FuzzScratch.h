#pragma once

// Shared by the fuzz targets that write files: a folder of the run's own, removed when it
// ends.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kv::fuzz {

/// The shared-memory folder where the system offers one (inputs that write many files run
/// faster there), else the temporary folder.
inline std::filesystem::path fastScratchBase() {
    std::error_code error;
    std::filesystem::path const memory = "/dev/shm";
    return std::filesystem::is_directory(memory, error) && ::access(memory.c_str(), W_OK) == 0
               ? memory
               : std::filesystem::temp_directory_path();
}

class Scratch {
public:
    explicit Scratch(std::string_view name,
                     std::filesystem::path const& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / ("kv-fuzz-" + std::string(name) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    Scratch(Scratch const&) = delete;
    Scratch& operator=(Scratch const&) = delete;

    std::filesystem::path const& path() const noexcept { return folder; }

    /// Points HOME and the XDG data and config folders inside, where the host layer finds
    /// the user library, the calibration and the shared log.
    void holdHome() const {
        setenv("HOME", folder.c_str(), 1);
        setenv("XDG_DATA_HOME", (folder / "share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    }

private:
    std::filesystem::path folder;
};

}  // namespace kv::fuzz

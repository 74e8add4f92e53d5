#pragma once

// What interrupted installs and imports leave in the user's Korvel folder, planted for the
// tests of the start-up sweep that the app and the plug-in both run.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "TempFolder.h"

namespace kv::test {

struct PlantedLeftover {
    std::string path;  ///< inside the Korvel folder
    bool folder;
    bool old;  ///< three days old, else an hour (an install or import running now)
};

inline std::vector<PlantedLeftover> const& plantedLeftovers() {
    static std::vector<PlantedLeftover> const leftovers = {
        {"Packs/.replaced-17-3", true, true},           {"Packs/.replaced-18-4", true, false},
        {"Packs/.installing-17-2", true, true},         {"Library/irs/Room.wav.partial", false, true},
        {"Library/irs/Hall.wav.partial", false, false},
    };
    return leftovers;
}

/// Plants every leftover below `dataRoot`/Korvel.
inline void plantLeftovers(std::filesystem::path const& dataRoot) {
    auto const now = std::filesystem::file_time_type::clock::now();
    for (PlantedLeftover const& leftover : plantedLeftovers()) {
        std::filesystem::path const path = dataRoot / "Korvel" / leftover.path;
        writeFile(leftover.folder ? path / "pack.json" : path, std::string_view("{}"));
        auto const age = leftover.old ? std::chrono::hours(72) : std::chrono::hours(1);
        if (leftover.folder) std::filesystem::last_write_time(path / "pack.json", now - age);
        std::filesystem::last_write_time(path, now - age);
    }
}

/// Whether the old leftovers below `dataRoot`/Korvel are gone and the young ones stay.
inline testing::AssertionResult leftoversSwept(std::filesystem::path const& dataRoot) {
    for (PlantedLeftover const& leftover : plantedLeftovers())
        if (std::filesystem::exists(dataRoot / "Korvel" / leftover.path) == leftover.old)
            return testing::AssertionFailure() << leftover.path << (leftover.old ? " stayed" : " went");
    return testing::AssertionSuccess();
}

}  // namespace kv::test

#pragma once

// Setlist files for the setlist library's tests, in the library folders the preset
// library's tests use.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../preset/LibraryTestSupport.h"
#include "kv/base/Json.h"
#include "kv/setlist/Library.h"
#include "kv/setlist/Setlist.h"

namespace kv::test::setlists {

using library::Folders;

/// A setlist named `name` of `steps` steps, each naming a preset of its own.
inline setlist::Setlist setlistNamed(std::string const& name, std::size_t steps = 1) {
    setlist::Setlist result;
    result.name = name;
    for (std::size_t i = 0; i < steps; ++i) {
        setlist::Step step;
        step.preset = "presets/P" + std::to_string(i) + ".kvpreset";
        result.steps.push_back(std::move(step));
    }
    return result;
}

inline void writeSetlist(std::filesystem::path const& file, std::string const& name, std::size_t steps = 1) {
    writeFile(file, setlist::toJson(setlistNamed(name, steps)).dump());
}

/// Path and source of each entry, in order.
inline std::vector<std::pair<std::string, std::string>> listed(std::vector<setlist::Entry> const& entries) {
    std::vector<std::pair<std::string, std::string>> result;
    for (setlist::Entry const& entry : entries) result.emplace_back(entry.path, entry.source);
    return result;
}

}  // namespace kv::test::setlists

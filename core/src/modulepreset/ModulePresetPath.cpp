/*
 * Decides which library paths can name a module preset and takes them apart. One parser, partsOf,
 * stands behind both isModulePresetPath and folderOf, so they can't disagree on what is valid. The
 * library asks isModulePresetPath before it joins a path to the user's folder.
 */
#include "kv/modulepreset/ModulePresetPath.h"

#include <optional>

#include "kv/assets/AssetLocations.h"
#include "kv/modulepreset/ModulePreset.h"
#include "kv/preset/LibraryFiles.h"

namespace kv::modulepreset {
namespace {

constexpr std::size_t maxModuleIdBytes = 128;
constexpr std::string_view pathPrefix = "presets/modules/";
// One byte more than the 16-byte prefix; the ending and the stem are checked separately in
// partsOf.
constexpr std::size_t minPathBytes = 17;

bool isLowerOrDigit(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

/// The parts of a module preset path, as views into it.
struct PathParts {
    std::string_view module;
    std::string_view folder;  ///< empty when the file lies in the module's folder
    std::string_view file;
};

// The views point into the caller's text and must not outlive it; folderOf copies for that reason.
std::optional<PathParts> partsOf(std::string_view path) {
    if (path.size() < minPathBytes || !path.starts_with(pathPrefix) || !path.ends_with(fileEnding)) return {};
    if (!isSafeAssetPath(path)) return {};
    std::string_view rest = path.substr(pathPrefix.size());
    std::size_t const slash = rest.find('/');
    // A file directly in "presets/modules" belongs to no module.
    if (slash == std::string_view::npos) return {};
    PathParts parts;
    parts.module = rest.substr(0, slash);
    if (!isModuleId(parts.module)) return {};
    rest = rest.substr(slash + 1);
    if (std::size_t const next = rest.find('/'); next != std::string_view::npos) {
        parts.folder = rest.substr(0, next);
        if (!folderProblem(parts.folder).empty()) return {};
        rest = rest.substr(next + 1);
    }
    // One folder level at most; a stem of at least one byte; not hidden.
    if (rest.size() < fileEnding.size() + 1 || rest.find('/') != std::string_view::npos ||
        rest.front() == '.')
        return {};
    parts.file = rest;
    return parts;
}

}  // namespace

// The id doubles as a folder name: "eq.3-band" passes, while "eq..3", "-eq" and "Eq" don't.
bool isModuleId(std::string_view text) noexcept {
    if (text.empty() || text.size() > maxModuleIdBytes) return false;
    if (!isLowerOrDigit(text.front()) || !isLowerOrDigit(text.back())) return false;
    if (text.find("..") != std::string_view::npos) return false;
    for (char const c : text)
        if (!isLowerOrDigit(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

bool isModulePresetPath(std::string_view path) {
    return partsOf(path).has_value();
}

// Empty means no problem, and an empty folder is fine: it stands for the module's own. A slash is
// refused because only one level is allowed.
std::string folderProblem(std::string_view folder) {
    if (folder.empty()) return {};
    if (folder.find('/') == std::string_view::npos && preset::folderProblem(folder).empty()) return {};
    std::string problem("'");
    problem.append(folder).append("' can't be a folder for module presets");
    return problem;
}

// Also empty for a path that isn't valid, which lets a save that replaces nothing pass an empty
// path.
std::string folderOf(std::string_view path) {
    std::optional<PathParts> const parts = partsOf(path);
    return parts ? std::string(parts->folder) : std::string();
}

}  // namespace kv::modulepreset

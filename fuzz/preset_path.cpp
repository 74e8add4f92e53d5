// Preset library paths, resolved against a real library: a user folder, a pack folder
// and factory content, each holding presets, with links that lead out of the folders (a
// file, a folder) and a secret outside them all. Whatever the path (traversal, an
// absolute path, a link, NUL, a backslash or a Unicode look-alike), what resolves must
// be a regular file inside one of the library folders, and only for a library path.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/assets/AssetLocations.h"
#include "kv/modulepreset/ModulePresetPath.h"
#include "kv/preset/LibraryFolders.h"
#include "kv/preset/LibraryPath.h"
#include "kv/setlist/SetlistPath.h"

namespace {

namespace fs = std::filesystem;

void touch(fs::path const& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
}

/// The library, made once in a fresh temporary folder and removed at exit.
struct Library {
    kv::fuzz::Scratch scratch{"presets"};
    fs::path const root = fs::canonical(scratch.path());
    kv::AssetLocations locations;
    std::vector<fs::path> folders;  ///< the library folders, links resolved

    Library() {
        for (char const* folder : {"user", "pack", "factory"}) {
            touch(root / folder / "presets/Clean.kvpreset");
            touch(root / folder / "presets/Sets/Lead Tone.kvpreset");
            fs::create_symlink(root / "secret/presets/Stolen.kvpreset",
                               root / folder / "presets/Out.kvpreset");
            fs::create_directories(root / folder / "presets/Inside");
            fs::create_directory_symlink(root / "secret/presets", root / folder / "presets/Away");
            folders.push_back(root / folder);
        }
        touch(root / "secret/presets/Stolen.kvpreset");
        touch(root / "secret/presets/Secret.kvpreset");
        fs::create_symlink(root / "user/presets/Clean.kvpreset", root / "user/presets/Alias.kvpreset");
        locations.userLibrary = root / "user";
        locations.packFolders = {root / "pack"};
        locations.factoryFolder = root / "factory";
        locations.packFolderById.emplace("tones", root / "pack");
    }
};

bool isInside(fs::path const& file, fs::path const& folder) {
    auto const [end, ignored] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
    return end == folder.end();
}

}  // namespace

KV_FUZZ_TARGET(preset_path) {
    static Library const library;
    std::string_view const path = kv::fuzz::textOf(data, size);
    std::optional<fs::path> const found = kv::preset::libraryFile(library.locations, path);
    (void)kv::preset::isTaken(library.locations, path);
    (void)kv::modulepreset::isModulePresetPath(path);
    (void)kv::setlist::isSetlistPath(path);
    if (!found) return 0;
    if (!kv::preset::isLibraryPath(path)) std::abort();  // only library paths resolve
    std::error_code error;
    fs::path const real = fs::canonical(*found, error);
    if (error || real != *found || !fs::is_regular_file(real)) std::abort();  // what is opened was checked
    bool inside = false;
    for (fs::path const& folder : library.folders) inside = inside || isInside(real, folder);
    if (!inside) std::abort();  // never outside the library folders
    return 0;
}

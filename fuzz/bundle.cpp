// Rig bundles from anywhere: open the bytes and, when they open, install the files into
// a fresh user library. Installing must write only inside that library, and only into
// the folder of each file's kind; what `install` reports must be there.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/assets/AssetImport.h"
#include "kv/bundle/Install.h"
#include "kv/bundle/Read.h"

namespace {

/// A private folder for this process, made once; each input works in a fresh "root" below it.
std::filesystem::path const& scratch() {
    static kv::fuzz::Scratch const made("bundle");
    return made.path();
}

bool isKindFolder(std::string const& name) {
    for (kv::ImportKind const& kind : kv::importKinds)
        if (name == kind.folder) return true;
    return false;
}

}  // namespace

KV_FUZZ_TARGET(bundle) {
    kv::bundle::Opened const opened = kv::bundle::read(kv::fuzz::bytesOf(data, size));
    if (!opened.error.empty()) {
        if (!opened.preset.is_null() || !opened.files.empty()) std::abort();
        return 0;
    }
    std::filesystem::path const root = scratch() / "root";
    std::filesystem::path const library = root / "Library";
    std::error_code error;
    std::filesystem::remove_all(root, error);
    std::filesystem::create_directories(library, error);
    if (error) return 0;

    kv::bundle::Installed const installed = kv::bundle::install(opened, library);
    if (installed.error.empty() && installed.paths.size() != opened.files.size()) std::abort();
    for (std::string const& path : installed.paths)
        if (!std::filesystem::is_regular_file(library / path)) std::abort();
    // Nothing beside the library, and inside it only kind folders holding plain files.
    for (auto const& entry : std::filesystem::directory_iterator(root))
        if (entry.path().filename() != "Library") std::abort();
    for (auto const& entry : std::filesystem::directory_iterator(library)) {
        if (!entry.is_directory() || !isKindFolder(entry.path().filename().string())) std::abort();
        for (auto const& file : std::filesystem::directory_iterator(entry.path()))
            if (!file.is_regular_file()) std::abort();
    }
    std::filesystem::remove_all(root, error);
    return 0;
}

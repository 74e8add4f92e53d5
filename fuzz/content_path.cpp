// Links: host
// Content addresses of the page: for any path, serveAsset answers only with a file that
// lies inside a temporary set of asset folders, never with the file beside them, even
// through the links placed in the user library that lead out.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/assets/AssetLocations.h"
#include "kv/webview/ServeAsset.h"

namespace fs = std::filesystem;

namespace {

void put(fs::path const& file, std::string const& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

struct Folders {
    kv::fuzz::Scratch scratch{"content"};
    fs::path const& root = scratch.path();
    kv::AssetLocations locations;

    Folders() {
        locations.userLibrary = root / "Library";
        locations.packFolders = {root / "Packs/p"};
        locations.factoryFolder = root / "Factory";
        locations.packFolderById["p"] = root / "Packs/p";
        put(root / "Library/faces/a.svg", "inside:user");
        put(root / "Packs/p/gear/b.glb", "inside:pack");
        put(root / "Factory/c d.png", "inside:factory");
        put(root / "Outside/secret.txt", "SECRET");
        fs::create_symlink(root / "Outside/secret.txt", root / "Library/faces/link.svg");
        fs::create_directory_symlink(root / "Outside", root / "Library/out");
        fs::create_directory_symlink(root, root / "Factory/up");
    }
};

}  // namespace

KV_FUZZ_TARGET(content_path) {
    static Folders const folders;
    auto const resource = kv::webview::serveAsset(kv::fuzz::textOf(data, size), folders.locations);
    if (!resource) return 0;
    std::string const body(resource->data.begin(), resource->data.end());
    if (!body.starts_with("inside:")) std::abort();
    return 0;
}

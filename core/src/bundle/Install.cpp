/*
 * Saves the files of an opened bundle into the user library and returns its preset with the
 * references pointing at the saved copies. The loop over the files builds a map from bundle path
 * to saved path, and the callback given to rewriteAssets looks each reference up in it. The first
 * failure returns a result that carries only an error text.
 */
#include "kv/bundle/Install.h"

#include <map>

#include "kv/assets/AssetImport.h"
#include "kv/bundle/RewriteAssets.h"

namespace kv::bundle {

namespace {

Installed refusedInstall(std::string text) {
    Installed installed;
    installed.error = std::move(text);
    return installed;
}

}  // namespace

Installed install(Opened const& opened, std::filesystem::path const& libraryRoot) {
    if (libraryRoot.empty())
        return refusedInstall("there is no user library to install the bundle's files in");
    if (!opened.error.empty()) return refusedInstall(opened.error);
    Installed installed;
    std::map<std::string, std::string, std::less<>> saved;
    for (File const& file : opened.files) {
        Imported imported = importAsset(libraryRoot, file.kind, file.name, file.bytes);
        if (!imported.error.empty())
            return refusedInstall("'" + file.path + "' could not be saved: " + imported.error);
        // This must copy, because the next line moves the string away.
        saved[file.path] = imported.path;
        installed.paths.push_back(std::move(imported.path));
    }
    installed.preset = opened.preset;
    rewriteAssets(installed.preset, [&saved](std::string_view reference) {
        auto const found = saved.find(reference);
        // A reference the bundle carried no file for stays as it was.
        return found != saved.end() ? found->second : std::string(reference);
    });
    return installed;
}

}  // namespace kv::bundle

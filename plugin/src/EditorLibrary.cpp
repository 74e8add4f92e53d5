// Finds the editor file beside the plug-in file (which a host may load from anywhere)
// and loads it once.

#include "EditorLibrary.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "kv/host/PluginCore.h"
#include "kv/platform/Folders.h"

namespace kv::host::clap {
namespace {

std::filesystem::path editorFile() {
    return platform::currentModule().parent_path() / editorFileName;
}

}  // namespace

bool editorFileFound() {
    std::error_code error;
    return std::filesystem::is_regular_file(editorFile(), error);
}

EditorInterface const* editorInterface(std::string& why) {
    static EditorInterface const* loaded = nullptr;
    if (loaded != nullptr) return loaded;
    std::filesystem::path const file = editorFile();
    // Never unloaded: GTK and GLib keep threads of their own running in it.
    void* const library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) {
        char const* const error = dlerror();
        why = error != nullptr ? error : "cannot load " + file.string();
        return nullptr;
    }
    auto const getter = reinterpret_cast<EditorInterfaceGetter>(dlsym(library, editorInterfaceSymbol));
    EditorInterface const* const table = getter != nullptr ? getter() : nullptr;
    if (table == nullptr || table->version != editorInterfaceVersion ||
        table->coreSize != sizeof(PluginCore)) {
        why = file.string() + " belongs to another build of Korvel";
        return nullptr;
    }
    loaded = table;
    return loaded;
}

}  // namespace kv::host::clap

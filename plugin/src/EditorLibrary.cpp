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

/// Beside the real plug-in file: a host may load it through a link (~/.clap/Korvel.clap),
/// and the editor file lies only beside what the link points at.
std::filesystem::path editorFile() {
    std::filesystem::path const module = platform::currentModule();
    std::error_code error;
    std::filesystem::path const real = std::filesystem::canonical(module, error);
    return (error ? module : real).parent_path() / editorFileName;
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

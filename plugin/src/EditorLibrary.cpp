// Finds the editor file beside the plug-in file (which a host may load from anywhere)
// and loads it once, on the main thread or ahead of need on a thread of its own.

#include "EditorLibrary.h"

#include <dlfcn.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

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

/// Loads the editor file and checks that it comes from this build; any thread (the
/// loader serialises loading and runs the libraries' constructors on the caller's thread,
/// which none of them minds).
EditorInterface const* load(std::string& why) {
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
    return table;
}

/// The one load of the process. The preloading thread is let go rather than joined, so
/// this state is never destroyed: the thread may still be loading when the process ends.
struct Loading {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;  ///< a preloading thread is loading
    bool tried = false;    ///< a preload ended (or was never started); the main thread loads now
    EditorInterface const* table = nullptr;
};

Loading& loading() {
    static Loading* const state = new Loading;
    return *state;
}

}  // namespace

bool editorFileFound() {
    std::error_code error;
    return std::filesystem::is_regular_file(editorFile(), error);
}

void preloadEditor() {
    Loading& state = loading();
    {
        std::lock_guard const lock(state.mutex);
        if (state.running || state.tried || state.table != nullptr) return;
        state.running = true;
    }
    try {
        std::thread([&state] {
            // A failure is found again, and told, by the main thread's own load.
            std::string ignored;
            EditorInterface const* const table = load(ignored);
            {
                std::lock_guard const lock(state.mutex);
                state.table = table;
                state.running = false;
                state.tried = true;
            }
            state.ended.notify_all();
        }).detach();
    } catch (...) {
        // No thread to spare: the first editor loads the file itself.
        std::lock_guard const lock(state.mutex);
        state.running = false;
    }
}

EditorInterface const* editorInterface(std::string& why) {
    Loading& state = loading();
    std::unique_lock lock(state.mutex);
    // A load under way is waited for: loading again here would wait for it anyway.
    state.ended.wait(lock, [&state] { return !state.running; });
    if (state.table != nullptr) return state.table;
    // Never preloaded, or the preload failed: asked again here, so a file put right since counts.
    state.tried = true;
    state.table = load(why);
    return state.table;
}

}  // namespace kv::host::clap

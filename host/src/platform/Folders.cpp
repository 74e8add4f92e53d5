/*
 * Works out where the user's data, settings, music and documents live, and which binary this code
 * runs from. The XDG lookups and the special folders both fall back on the home folder, while the
 * module and application queries share one reading of the running program's link under /proc.
 * Failed lookups come back as an empty path, so callers must test for that before appending to a
 * result.
 */
#include "kv/platform/Folders.h"

#include <dlfcn.h>
#include <glib.h>
#include <link.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kv::platform {
namespace {

/// A variable the XDG rules accept: set, and an absolute path (relative ones are to be
/// ignored).
std::filesystem::path absoluteVariable(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

std::filesystem::path home() {
    if (char const* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') return value;
    // Without a usable HOME the password database decides; the entry's strings lie in this buffer,
    // so the returned path copies the text before the buffer goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return {};
    return found->pw_dir;
}

std::filesystem::path xdgFolder(char const* variable, char const* underHome) {
    std::filesystem::path folder = absoluteVariable(variable);
    if (!folder.empty()) return folder;
    std::filesystem::path const base = home();
    // An unknown home stays empty; joining would turn ".config" into a path relative to the
    // working directory.
    return base.empty() ? base : base / underHome;
}

std::filesystem::path specialFolder(GUserDirectory which) {
    if (char const* folder = g_get_user_special_dir(which); folder != nullptr && folder[0] != '\0')
        return folder;
    return home();
}

std::filesystem::path ownExecutable() {
    std::error_code failure;
    // The error_code overload reports a failed read without throwing.
    std::filesystem::path const path = std::filesystem::read_symlink("/proc/self/exe", failure);
    return failure ? std::filesystem::path() : path;
}

}  // namespace

std::filesystem::path userDataRoot() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path applicationSupport() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path userMusic() {
    return specialFolder(G_USER_DIRECTORY_MUSIC);
}

std::filesystem::path userDocuments() {
    return specialFolder(G_USER_DIRECTORY_DOCUMENTS);
}

std::filesystem::path currentModule() {
    Dl_info info{};
    // The function's own address picks the loaded object that contains it, so inside a plug-in
    // this finds the library, not the host program.
    link_map* module = nullptr;
    if (dladdr1(reinterpret_cast<void const*>(&currentModule), &info, reinterpret_cast<void**>(&module),
                RTLD_DL_LINKMAP) == 0 ||
        module == nullptr)
        return {};
    // The program itself has no name in the loader's list (dladdr would give argv[0]).
    if (module->l_name == nullptr || module->l_name[0] == '\0') return ownExecutable();
    return module->l_name;
}

std::filesystem::path currentApplication() {
    std::filesystem::path const program = ownExecutable();
    if (program.empty()) return {};
    std::filesystem::path const folder = program.parent_path();
    // Steps over a "bin" folder: /opt/x/bin/tool gives /opt/x, and so does /opt/x/tool.
    return folder.filename() == "bin" ? folder.parent_path() : folder;
}

std::filesystem::path hostApplication() {
    return ownExecutable();
}

}  // namespace kv::platform

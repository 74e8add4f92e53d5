#pragma once

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kvtest {

/// Whether the dynamic loader still has the file mapped, asked without loading it.
inline bool isLoaded(std::filesystem::path const& path) {
    void* const handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

/// Whether the process maps the sealed copy that the pack loader made of `path` (named
/// for the file's device and inode).
inline bool isCopyLoaded(std::filesystem::path const& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return false;
    std::string const name =
        "/memfd:kv-native-" + std::to_string(file.st_dev) + "-" + std::to_string(file.st_ino) + " ";
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

}  // namespace kvtest

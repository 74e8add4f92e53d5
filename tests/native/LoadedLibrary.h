#pragma once

#include <dlfcn.h>

#include <filesystem>

namespace kvtest {

/// Whether the dynamic loader still has the file mapped, asked without loading it.
inline bool isLoaded(std::filesystem::path const& path) {
    void* const handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

}  // namespace kvtest

#include "kv/native/Library.h"

#include <dlfcn.h>

namespace kv::native {

std::shared_ptr<Library> Library::open(std::filesystem::path const& path, std::string& error) {
    // A name without a slash would make the loader search the system's library folders;
    // this opens files, so such a name means the file in the current folder.
    std::string file = path.native();
    if (file.find('/') == std::string::npos) file.insert(0, "./");
    dlerror();  // a stale error from an earlier call must not be taken for this one's
    void* const handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        char const* const reason = dlerror();
        error = reason != nullptr && *reason != '\0' ? reason : "the system gave no reason";
        return nullptr;
    }
    return std::shared_ptr<Library>(new Library(handle));
}

Library::~Library() { dlclose(handle); }

void* Library::symbol(char const* name) const noexcept {
    return dlsym(handle, name);
}

}  // namespace kv::native

#include "kv/native/Library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kv::native {

namespace {

void* openFile(std::string const& file, std::string& error) {
    dlerror();  // a stale error from an earlier call must not be taken for this one's
    void* const handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        char const* const reason = dlerror();
        error = reason != nullptr && *reason != '\0' ? reason : "the system gave no reason";
    }
    return handle;
}

/// A path to the descriptor that this process never passed to the loader before. The
/// loader hands back any library it already holds under the name asked for, and
/// descriptor numbers are reused once closed, so "/proc/self/fd/N" alone could give
/// another file's library that a load before left mapped. The load's number is spelled
/// in "//" and "/." steps, which the kernel resolves to the same folder.
std::string freshDescriptorPath(int descriptor) {
    static std::atomic<std::uint32_t> loads{0};
    std::uint32_t const number = loads.fetch_add(1, std::memory_order_relaxed);
    std::string path = "/proc/self/fd";
    for (int bit = 31; bit >= 0; --bit) path += ((number >> bit) & 1u) != 0 ? "/." : "//";
    return path + "/" + std::to_string(descriptor);
}

}  // namespace

std::shared_ptr<Library> Library::open(std::filesystem::path const& path, std::string& error) {
    // A name without a slash would make the loader search the system's library folders;
    // this opens files, so such a name means the file in the current folder.
    std::string file = path.native();
    if (file.find('/') == std::string::npos) file.insert(0, "./");
    void* const handle = openFile(file, error);
    return handle != nullptr ? std::shared_ptr<Library>(new Library(handle)) : nullptr;
}

std::shared_ptr<Library> Library::openDescriptor(int descriptor, std::string& error) {
    void* const handle = openFile(freshDescriptorPath(descriptor), error);
    return handle != nullptr ? std::shared_ptr<Library>(new Library(handle)) : nullptr;
}

Library::~Library() {
    dlclose(handle);
}

void* Library::symbol(char const* name) const noexcept {
    return dlsym(handle, name);
}

}  // namespace kv::native

#include "kv/platform/KeepLoaded.h"

#include <dlfcn.h>

#include <mutex>

namespace kv::platform {

namespace {

/// Any object of this file names the shared object it was loaded with.
char const marker = 0;

}  // namespace

void keepCodeLoaded() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        if (dladdr(&marker, &info) == 0 || info.dli_fname == nullptr) return;
        // RTLD_NOLOAD only takes another reference to what is loaded already, and
        // RTLD_NODELETE keeps it mapped whatever the host's dlclose calls do later.
        (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

}  // namespace kv::platform

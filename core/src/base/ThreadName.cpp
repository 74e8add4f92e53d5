#include "kv/base/ThreadName.h"

#include <pthread.h>

#include <cstring>

namespace kv {

void nameThisThread(char const* name) noexcept {
    // The kernel keeps 15 bytes and the terminating zero; a longer name is refused whole.
    char shortened[16] = {};
    std::strncpy(shortened, name, sizeof shortened - 1);
    (void)pthread_setname_np(pthread_self(), shortened);
}

}  // namespace kv

#include "kv/base/ProcessorFeatures.h"

namespace kv {

bool processorHasAvx2Fma() noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // libgcc reports AVX features only when the operating system saves the wide registers.
    // The explicit init makes the answer right even during static initialisation.
    static bool const has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
#else
    return false;
#endif
}

bool processorHasAvx512() noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    static bool const has = [] {
        __builtin_cpu_init();
        return processorHasAvx2Fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace kv

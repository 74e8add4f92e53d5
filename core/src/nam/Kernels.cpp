#include "Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "Activate.h"

namespace kv::nam {

namespace detail {

namespace {

namespace sse2 {
#define KV_NAM_TARGET
#include "KernelBodies.inl"
#undef KV_NAM_TARGET
}  // namespace sse2

#if defined(__GNUC__) && defined(__x86_64__)
#define KV_NAM_HAS_AVX2_KERNELS 1
// A function attribute rather than a file-wide switch: only these functions may use the
// wide instructions, and any out-of-line copy of a header function they call stays
// baseline code, safe for every other caller.
namespace avx2 {
#define KV_NAM_TARGET __attribute__((target("avx2,fma")))
#define KV_NAM_AVX2 1
#include "KernelBodies.inl"
#undef KV_NAM_AVX2
#undef KV_NAM_TARGET
}  // namespace avx2
namespace avx512 {
#define KV_NAM_TARGET __attribute__((target("avx512f,avx2,fma")))
#define KV_NAM_AVX2 1
#define KV_NAM_AVX512 1
#include "KernelBodies.inl"
#undef KV_NAM_AVX512
#undef KV_NAM_AVX2
#undef KV_NAM_TARGET
}  // namespace avx512
#endif

bool processorHasAvx2() noexcept {
#ifdef KV_NAM_HAS_AVX2_KERNELS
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
#ifdef KV_NAM_HAS_AVX2_KERNELS
    static bool const has = [] {
        __builtin_cpu_init();
        return processorHasAvx2() && __builtin_cpu_supports("avx512f");
    }();
    return has;
#else
    return false;
#endif
}

constexpr Kernels baselineKernels{&sse2::affine, &sse2::lstmFrames, &sse2::fastTanhAll, &sse2::fastTanhAndAdd,
                                  &sse2::fir};
#ifdef KV_NAM_HAS_AVX2_KERNELS
constexpr Kernels avx2Kernels{&avx2::affine, &avx2::lstmFrames, &avx2::fastTanhAll, &avx2::fastTanhAndAdd,
                              &avx2::fir};
constexpr Kernels avx512Kernels{&avx512::affine, &avx512::lstmFrames, &avx512::fastTanhAll,
                                &avx512::fastTanhAndAdd, &avx512::fir};
#endif

}  // namespace

Kernels const& kernelsFor(Instructions instructions) noexcept {
#ifdef KV_NAM_HAS_AVX2_KERNELS
    if (instructions == Instructions::automatic && processorHasAvx512()) return avx512Kernels;
    if (instructions != Instructions::sse2 && processorHasAvx2()) return avx2Kernels;
#endif
    return baselineKernels;
}

}  // namespace detail

std::string_view kernelSetName(Instructions instructions) noexcept {
    if (instructions == Instructions::automatic && detail::processorHasAvx512()) return "avx512";
    if (instructions != Instructions::sse2 && detail::processorHasAvx2()) return "avx2";
    return "sse2";
}

}  // namespace kv::nam

#include "Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "Activate.h"
#include "kv/base/ProcessorFeatures.h"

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
    if (instructions != Instructions::sse2 && processorHasAvx2Fma()) return avx2Kernels;
#endif
    return baselineKernels;
}

}  // namespace detail

std::string_view kernelSetName(Instructions instructions) noexcept {
    [[maybe_unused]] detail::Kernels const& kernels = detail::kernelsFor(instructions);
#ifdef KV_NAM_HAS_AVX2_KERNELS
    if (&kernels == &detail::avx512Kernels) return "avx512";
    if (&kernels == &detail::avx2Kernels) return "avx2";
#endif
    return "sse2";
}

}  // namespace kv::nam

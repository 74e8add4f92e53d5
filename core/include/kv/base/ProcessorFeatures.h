#pragma once

namespace kv {

/// Whether this processor, with the operating system saving the wide registers, runs
/// AVX2 with FMA; false where the build cannot ask (not x86 with GCC or Clang). Any
/// thread, also during static initialisation.
bool processorHasAvx2Fma() noexcept;

/// The same for AVX-512's foundation and vector-length sets, on top of AVX2 with FMA: what
/// code compiled with KV_TARGET_AVX512 may use.
bool processorHasAvx512() noexcept;

}  // namespace kv

/// Compiles a function for the instruction sets processorHasAvx512 vouches for; call it only
/// where that is true.
#define KV_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx2,fma")))

#pragma once

namespace kv {

/// Whether this processor, with the operating system saving the wide registers, runs
/// AVX2 with FMA; false where the build cannot ask (not x86 with GCC or Clang). Any
/// thread, also during static initialisation.
bool processorHasAvx2Fma() noexcept;

/// The same for AVX-512 (the foundation set), on top of AVX2 with FMA.
bool processorHasAvx512() noexcept;

}  // namespace kv

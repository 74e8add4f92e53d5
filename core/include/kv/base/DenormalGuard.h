#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define KV_HAS_MXCSR 1
#endif

namespace kv {

/// Sets flush-to-zero and denormals-are-zero on the current thread for its scope and
/// restores the exact control word afterwards. Held by every audio callback: denormal
/// arithmetic is many times slower, and not every host sets these bits for us. Nesting
/// is harmless, since the inner guard restores what the outer one set.
class DenormalGuard {
public:
    DenormalGuard() noexcept {
#ifdef KV_HAS_MXCSR
        saved = _mm_getcsr();
        _mm_setcsr(static_cast<unsigned>(saved) | flushBits);
#endif
    }
    ~DenormalGuard() {
#ifdef KV_HAS_MXCSR
        _mm_setcsr(static_cast<unsigned>(saved));
#endif
    }
    DenormalGuard(DenormalGuard const&) = delete;
    DenormalGuard& operator=(DenormalGuard const&) = delete;

    static constexpr unsigned flushBits = 0x8040;  // FTZ (bit 15) | DAZ (bit 6)

private:
    std::uint64_t saved = 0;
};

/// True when this thread flushes denormals (both FTZ and DAZ set).
inline bool flushesDenormals() noexcept {
#ifdef KV_HAS_MXCSR
    return (_mm_getcsr() & DenormalGuard::flushBits) == DenormalGuard::flushBits;
#else
    return false;
#endif
}

}  // namespace kv

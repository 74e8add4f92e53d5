#include "AudioThreadGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>

// The C allocation functions are reached through the linker's --wrap (set for every test
// binary in tests/CMakeLists.txt): each call of malloc and its kin compiled into a test
// binary (our code, Eigen's aligned allocator, GoogleTest) lands in __wrap_malloc and so
// on, and __real_malloc is the C library's (or the sanitizer's) own. Unlike defining
// malloc here, this keeps AddressSanitizer's allocator in charge. Calls made inside
// shared libraries (the C++ runtime, libsndfile) are not seen; operator new and delete,
// replaced below, cover the C++ runtime.
extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
void __real_free(void* p);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
int __real_posix_memalign(void** out, std::size_t alignment, std::size_t size);
void* __real_memalign(std::size_t alignment, std::size_t size);
}

namespace {
thread_local int scopeDepth = 0;
thread_local std::uint64_t violationCount = 0;

void noteAllocation() noexcept {
    if (scopeDepth > 0) ++violationCount;
}

void* allocate(std::size_t size) {
    noteAllocation();
    if (void* p = __real_malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    noteAllocation();
    void* p = nullptr;
    std::size_t const align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (__real_posix_memalign(&p, align, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    noteAllocation();
    __real_free(p);
}
}  // namespace

extern "C" {
void* __wrap_malloc(std::size_t size) {
    noteAllocation();
    return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
    noteAllocation();
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* p, std::size_t size) {
    noteAllocation();
    return __real_realloc(p, size);
}
void __wrap_free(void* p) {
    if (p != nullptr) noteAllocation();
    __real_free(p);
}
void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
    noteAllocation();
    return __real_aligned_alloc(alignment, size);
}
int __wrap_posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    noteAllocation();
    return __real_posix_memalign(out, alignment, size);
}
void* __wrap_memalign(std::size_t alignment, std::size_t size) {
    noteAllocation();
    return __real_memalign(alignment, size);
}
}

namespace kv::test {

AudioThreadScope::AudioThreadScope(std::string what_)
    : what(std::move(what_)), countAtStart(violationCount), outermost(scopeDepth == 0) {
    ++scopeDepth;
}

AudioThreadScope::~AudioThreadScope() {
    --scopeDepth;
    std::uint64_t const count = violationCount - countAtStart;
    if (outermost && count > 0)
        ADD_FAILURE() << what << " allocated or freed memory " << count
                      << " time(s) inside an audio-thread scope";
}

std::uint64_t AudioThreadScope::violations() const { return violationCount - countAtStart; }

bool inAudioThreadScope() noexcept { return scopeDepth > 0; }

}  // namespace kv::test

// Global replacements: every allocation in a test binary passes through here.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
    try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept {
    try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept {
    try { return allocateAligned(size, alignment); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept {
    try { return allocateAligned(size, alignment); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { release(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept { release(p); }

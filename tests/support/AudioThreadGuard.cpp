#include "AudioThreadGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {
thread_local int scopeDepth = 0;
thread_local std::uint64_t violationCount = 0;

void noteAllocation() noexcept {
    if (scopeDepth > 0) ++violationCount;
}

void* allocate(std::size_t size) {
    noteAllocation();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    noteAllocation();
    void* p = nullptr;
    std::size_t const align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    noteAllocation();
    std::free(p);
}
}  // namespace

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

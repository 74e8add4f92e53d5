#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <Eigen/Core>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"

namespace {

// Hands a pointer to code the optimiser cannot see through, so that an allocation and
// its free are not removed as a pair in optimised builds (which would make the guard's
// own tests pass vacuously or fail for the wrong reason).
void* volatile kept = nullptr;
void keep(void* p) {
    kept = p;
}

}  // namespace

// The guard must trip, or every real-time test built on it proves nothing.
TEST(AudioThreadGuard, FailsTheTestWhenTheScopeAllocates) {
    EXPECT_NONFATAL_FAILURE(
        {
            kv::test::AudioThreadScope audio("growing a vector");
            std::vector<int> values;
            values.push_back(1);
            keep(values.data());
        },
        "growing a vector allocated or freed memory");
}

TEST(AudioThreadGuard, CountsFreesAndAlignedAllocations) {
    auto held = std::make_unique<int>(3);
    keep(held.get());
    EXPECT_NONFATAL_FAILURE(
        {
            kv::test::AudioThreadScope audio("freeing");
            held.reset();
        },
        "freeing allocated or freed memory 1 time");
    struct alignas(64) Wide { float values[16]; };
    EXPECT_NONFATAL_FAILURE(
        {
            kv::test::AudioThreadScope audio("aligned");
            auto wide = std::make_unique<Wide>();
            keep(wide.get());
        },
        "aligned allocated or freed memory 2 time");
}

// Code that bypasses operator new (C allocations, Eigen's aligned allocator) must not
// allocate unseen on the audio thread. Each case allocates and frees once inside the scope.
TEST(AudioThreadGuard, CountsTheCAllocationFunctions) {
    struct Case {
        char const* what;
        std::function<void()> allocateAndFree;
    };
    Case const cases[] = {
        {"malloc",
         [] {
             void* p = std::malloc(24);
             keep(p);
             std::free(p);
         }},
        {"calloc",
         [] {
             void* p = std::calloc(3, 8);
             keep(p);
             std::free(p);
         }},
        {"realloc",
         [] {
             void* p = std::realloc(nullptr, 24);
             keep(p);
             std::free(p);
         }},
        {"aligned_alloc",
         [] {
             void* p = std::aligned_alloc(64, 128);
             keep(p);
             std::free(p);
         }},
        {"posix_memalign",
         [] {
             void* p = nullptr;
             if (posix_memalign(&p, 64, 128) != 0) p = nullptr;
             keep(p);
             std::free(p);
         }},
        {"memalign",
         [] {
             void* p = memalign(64, 128);
             keep(p);
             std::free(p);
         }},
        {"Eigen",
         [] {
             void* p = Eigen::internal::aligned_malloc(256);
             keep(p);
             Eigen::internal::aligned_free(p);
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NONFATAL_FAILURE(
            {
                kv::test::AudioThreadScope audio(c.what);
                c.allocateAndFree();
            },
            std::string(c.what) + " allocated or freed memory 2 time");
    }
}

TEST(AudioThreadGuard, StaysQuietForAllocationFreeCode) {
    int values[8] = {};
    kv::test::AudioThreadScope audio;
    for (int& v : values) v += 1;
    EXPECT_EQ(audio.violations(), 0u);
    EXPECT_TRUE(kv::test::inAudioThreadScope());
}

/*
 * Checks that the denormal guard switches flushing on for its scope and puts the earlier state
 * back, also when nested, and that the clock does not run backwards.
 */
#include "kv/base/DenormalGuard.h"
#include "kv/rt/Clock.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

TEST(DenormalGuard, FlushesInsideAndRestoresTheExactWordAfter) {
    unsigned const before = _mm_getcsr();
    ASSERT_FALSE(kv::flushesDenormals()) << "the test thread should start without flush-to-zero";
    {
        kv::DenormalGuard outer;
        EXPECT_TRUE(kv::flushesDenormals());
        // `volatile` keeps the multiplication at run time, where the processor's mode applies.
        volatile float tiny = 1e-38f;
        volatile float smaller = tiny * 1e-3f;  // denormal without the guard
        EXPECT_EQ(smaller, 0.0f);
        {
            kv::DenormalGuard inner;
            EXPECT_TRUE(kv::flushesDenormals());
        }
        // The inner guard must restore the outer guard's state, not switch flushing off.
        EXPECT_TRUE(kv::flushesDenormals());
    }
    EXPECT_EQ(_mm_getcsr(), before);
    EXPECT_FALSE(kv::flushesDenormals());
}

TEST(Clock, IsMonotonic) {
    auto const a = kv::rt::nowNanoseconds();
    auto const b = kv::rt::nowNanoseconds();
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0);
}

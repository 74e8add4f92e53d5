/*
 * Checks a fixed-size queue between one pushing and one popping thread: first its capacity and
 * order on a single thread, then that nothing is lost, repeated or reordered between two.
 */
#include "kv/base/SpscRing.h"

#include "AudioThreadGuard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

TEST(SpscRing, HoldsExactlyItsCapacity) {
    kv::detail::SpscRing<int> ring(5);  // rounded up to 8
    EXPECT_EQ(ring.getCapacity(), 8u);
    kv::test::AudioThreadScope audio("ring push and pop");
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(ring.tryPush(i));
    // All eight slots are usable, and the refused ninth push must leave the stored values
    // untouched.
    EXPECT_FALSE(ring.tryPush(8));
    int value = -1;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(ring.tryPop(value));
        EXPECT_EQ(value, i);
    }
    EXPECT_FALSE(ring.tryPop(value));
}

TEST(SpscRing, TwoThreadsSeeEveryValueOnceInOrder) {
    kv::detail::SpscRing<std::uint64_t> ring(16);
    constexpr std::uint64_t count = 200000;
    std::thread producer([&] {
        // The counter moves only after a successful push, so a full ring means a retry, not a lost
        // value.
        for (std::uint64_t i = 0; i < count;)
            if (ring.tryPush(i)) ++i;
    });
    std::uint64_t expected = 0, value = 0, outOfOrder = 0;
    while (expected < count)
        if (ring.tryPop(value)) outOfOrder += value != expected++;
    producer.join();
    EXPECT_EQ(outOfOrder, 0u);
}

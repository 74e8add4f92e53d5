#include "kv/base/SpscRing.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

#ifdef NDEBUG
constexpr bool roleChecks = false;
#else
constexpr bool roleChecks = true;
#endif

// A second thread on either side fails the debug check; the death test runs the ring in
// a child process, so the threads it starts end with it.
TEST(SpscRingRoles, ASecondThreadOnOneSideFailsTheCheck) {
    if (!roleChecks) GTEST_SKIP() << "the ring checks its roles only in debug builds";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kv::detail::SpscRing<int> ring(4);
            (void)ring.tryPush(1);
            std::thread other([&] { (void)ring.tryPush(2); });
            other.join();
        },
        "second producer");
    EXPECT_DEATH(
        {
            kv::detail::SpscRing<int> ring(4);
            (void)ring.tryPush(1);
            int value = 0;
            (void)ring.tryPop(value);
            std::thread other([&] { (void)ring.tryPop(value); });
            other.join();
        },
        "second consumer");
}

// One thread may play both sides, and resetRoles lets a side move to a new thread once
// the old one has stopped.
TEST(SpscRingRoles, OneThreadMayPlayBothSidesAndRolesCanMoveAfterAReset) {
    kv::detail::SpscRing<int> ring(4);
    int value = 0;
    EXPECT_TRUE(ring.tryPush(1));
    EXPECT_TRUE(ring.tryPop(value));
    ring.resetRoles();
    std::thread next([&] {
        EXPECT_TRUE(ring.tryPush(2));
        EXPECT_TRUE(ring.tryPop(value));
    });
    next.join();
    EXPECT_EQ(value, 2);
}

}  // namespace

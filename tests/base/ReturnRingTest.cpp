#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/base/ReturnRing.h"

namespace {
// Counts live objects so the tests see exactly when the control side frees them.
struct Counted {
    static inline std::atomic<int> alive{0};
    std::uint64_t id;
    explicit Counted(std::uint64_t id_) : id(id_) { ++alive; }
    ~Counted() { --alive; }
};

class ReturnRingTest : public testing::Test {
protected:
    void SetUp() override { Counted::alive = 0; }
};
}  // namespace

TEST_F(ReturnRingTest, OnlyWhatCameBackIsFreedAndTheRestGoesWithTheRing) {
    {
        kv::detail::ReturnRing<Counted> ring(4);
        Counted* const a = ring.keep(std::make_unique<Counted>(1));
        Counted* const b = ring.keep(std::make_unique<Counted>(2));
        EXPECT_EQ(ring.keep(nullptr), nullptr);
        EXPECT_EQ(ring.ownedCount(), 2u);
        {
            kv::test::AudioThreadScope audio("ReturnRing::tryGiveBack");
            EXPECT_TRUE(ring.tryGiveBack(b));
        }
        EXPECT_EQ(Counted::alive, 2);  // nothing is freed on the audio side
        ring.collect();
        EXPECT_EQ(Counted::alive, 1);
        EXPECT_EQ(ring.ownedCount(), 1u);
        EXPECT_EQ(a->id, 1u);  // still lent, still alive
    }
    EXPECT_EQ(Counted::alive, 0);  // the lent one is freed with the ring
}

TEST_F(ReturnRingTest, AReleasedObjectGoesBackToItsCallerAlive) {
    kv::detail::ReturnRing<Counted> ring(2);
    Counted* const lent = ring.keep(std::make_unique<Counted>(7));
    std::unique_ptr<Counted> back = ring.release(lent);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->id, 7u);
    EXPECT_EQ(ring.ownedCount(), 0u);
    EXPECT_EQ(ring.release(lent), nullptr);  // no longer owned here
    EXPECT_EQ(Counted::alive, 1);
}

TEST_F(ReturnRingTest, AFullRingRefusesUntilTheControlSideCollects) {
    kv::detail::ReturnRing<Counted> ring(2);
    std::vector<Counted*> lent;
    for (std::uint64_t i = 0; i < 3; ++i) lent.push_back(ring.keep(std::make_unique<Counted>(i)));
    {
        kv::test::AudioThreadScope audio("ReturnRing::tryGiveBack");
        EXPECT_TRUE(ring.tryGiveBack(lent[0]));
        EXPECT_TRUE(ring.tryGiveBack(lent[1]));
        EXPECT_FALSE(ring.tryGiveBack(lent[2]));
    }
    ring.collect();
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_TRUE(ring.tryGiveBack(lent[2]));
    ring.collect();
    EXPECT_EQ(Counted::alive, 0);
}

// An audio thread hands back, one by one, objects the control thread lends it through a
// command ring while collecting: every object is freed once, none while still lent.
TEST_F(ReturnRingTest, ObjectsCrossBothWaysBetweenTwoThreads) {
    constexpr std::uint64_t total = 20000;
    kv::detail::ReturnRing<Counted> ring(16);
    kv::detail::SpscRing<Counted*> commands(16);
    std::atomic<bool> wrong{false};
    std::thread audio([&] {
        std::uint64_t expected = 0;
        Counted* object = nullptr;
        while (expected < total) {
            if (!commands.tryPop(object)) continue;
            if (object->id != expected++) wrong = true;
            while (!ring.tryGiveBack(object)) {
            }
        }
    });
    for (std::uint64_t i = 0; i < total;) {
        ring.collect();
        if (ring.ownedCount() >= 24) continue;
        Counted* const object = ring.keep(std::make_unique<Counted>(i));
        if (commands.tryPush(object))
            ++i;
        else
            static_cast<void>(ring.release(object));
    }
    audio.join();
    ring.collect();
    EXPECT_FALSE(wrong.load());
    EXPECT_EQ(ring.ownedCount(), 0u);
    EXPECT_EQ(Counted::alive, 0);
}

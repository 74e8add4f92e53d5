#include "kv/base/Handover.h"

#include "AudioThreadGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {
// Counts live objects so the tests see exactly when the control side frees them.
struct Counted {
    static inline int alive = 0;
    int id;
    explicit Counted(int id_) : id(id_) { ++alive; }
    ~Counted() { --alive; }
};

class HandoverTest : public testing::Test {
protected:
    void SetUp() override { Counted::alive = 0; }
    kv::Handover<Counted> handover;
    Counted* take(bool* changed = nullptr, Counted** previous = nullptr) {
        kv::test::AudioThreadScope audio("Handover::take");
        return handover.take(changed, previous);
    }
};
}  // namespace

TEST_F(HandoverTest, NewestOfSeveralWinsAndTheRestComeBackForFreeing) {
    handover.publish(std::make_unique<Counted>(0));
    take();
    handover.publish(std::make_unique<Counted>(1));
    handover.publish(std::make_unique<Counted>(2));
    handover.publish(std::make_unique<Counted>(3));
    bool changed = false;
    Counted* const current = take(&changed);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->id, 3);
    EXPECT_TRUE(changed);
    EXPECT_EQ(Counted::alive, 4);  // nothing is freed on the audio side
    handover.collect();
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_EQ(handover.ownedCount(), 1u);
    EXPECT_FALSE((take(&changed), changed));
}

TEST_F(HandoverTest, AStalledAudioSideQueuesFourAndKeepsOnlyTheNewestPending) {
    for (int i = 0; i < 6; ++i) handover.publish(std::make_unique<Counted>(i));
    // Four queued, the fifth pending until the sixth superseded and freed it.
    EXPECT_EQ(Counted::alive, 5);
    EXPECT_EQ(handover.ownedCount(), 5u);
    EXPECT_EQ(take()->id, 3);
    handover.collect();  // frees 0..2 and moves the pending sixth into the ring
    EXPECT_EQ(Counted::alive, 2);
    EXPECT_EQ(take()->id, 5);
    handover.collect();
    EXPECT_EQ(Counted::alive, 1);
}

TEST_F(HandoverTest, PreviousIsLentToTheCallerUntilGivenBack) {
    handover.publish(std::make_unique<Counted>(1));
    take();
    handover.publish(std::make_unique<Counted>(2));
    Counted* previous = nullptr;
    EXPECT_EQ(take(nullptr, &previous)->id, 2);
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(previous->id, 1);
    handover.collect();
    EXPECT_EQ(Counted::alive, 2);  // still lent out: a crossfade may be reading it
    {
        kv::test::AudioThreadScope audio("Handover::giveBack");
        handover.giveBack(previous);
    }
    handover.collect();
    EXPECT_EQ(Counted::alive, 1);
}

TEST_F(HandoverTest, PublishingNullClearsTheCurrentObject) {
    handover.publish(std::make_unique<Counted>(1));
    take();
    handover.publish(nullptr);
    bool changed = false;
    EXPECT_EQ(take(&changed), nullptr);
    EXPECT_TRUE(changed);
    handover.collect();
    EXPECT_EQ(Counted::alive, 0);
}

// A null published while the ring is full must still reach the audio side.
TEST_F(HandoverTest, NullPublishedIntoAFullRingIsNotLost) {
    for (int i = 0; i < 4; ++i) handover.publish(std::make_unique<Counted>(i));
    handover.publish(nullptr);
    take();
    handover.collect();
    EXPECT_EQ(take(), nullptr);
    handover.collect();
    EXPECT_EQ(Counted::alive, 0);
}

TEST_F(HandoverTest, DestructionFreesEverythingStillOwned) {
    {
        kv::Handover<Counted> local;
        local.publish(std::make_unique<Counted>(1));
        local.publish(std::make_unique<Counted>(2));
        (void)local.take();
    }
    EXPECT_EQ(Counted::alive, 0);
}

// Two threads: every object the audio side sees is alive and in publish order.
TEST(HandoverThreads, AudioSideOnlySeesLiveObjectsInOrder) {
    struct Payload { int sequence; int check; };
    kv::Handover<Payload> handover;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread audio([&] {
        int last = -1;
        while (!done.load(std::memory_order_acquire)) {
            Payload* p = handover.take();
            if (p == nullptr) continue;
            if (p->check != p->sequence * 7 || p->sequence < last) failures.fetch_add(1);
            last = p->sequence;
        }
    });
    for (int i = 0; i < 20000; ++i) handover.publish(std::make_unique<Payload>(Payload{i, i * 7}));
    done.store(true, std::memory_order_release);
    audio.join();
    EXPECT_EQ(failures.load(), 0);
}

#include "kv/module/AssetHandoff.h"

#include "AudioThreadGuard.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Counts live objects and how often each id was destroyed; checks that nothing touches
// an object after it was destroyed.
struct Counted {
    static constexpr std::uint32_t liveMark = 0x600dcafe;
    explicit Counted(int id_) : id(id_) { ++alive; }
    ~Counted() {
        --alive;
        ++destroyed[id];
        mark = 0;
    }
    int id;
    std::atomic<std::uint32_t> mark{liveMark};
    static inline std::atomic<int> alive{0};
    static inline std::map<int, int> destroyed;
};

using Handoff = kv::detail::AssetHandoff<Counted, 2>;
using Applied = std::vector<std::pair<std::uint64_t, int>>;  // slot, id (-1 for null)

class AssetHandoffTest : public testing::Test {
protected:
    void SetUp() override {
        Counted::alive = 0;
        Counted::destroyed.clear();
    }
    void offer(std::uint64_t slot, int id) {
        handoff->offer(slot, id < 0 ? nullptr : std::make_unique<Counted>(id));
    }
    Applied pickUp() {
        std::array<std::pair<std::uint64_t, int>, 200> seen{};
        std::size_t count = 0;
        {
            kv::test::AudioThreadScope audio("AssetHandoff::pickUp");
            handoff->pickUp([&](std::uint64_t slot, Counted* object) {
                if (object != nullptr) {
                    EXPECT_EQ(object->mark.load(), Counted::liveMark);
                }
                if (count < seen.size()) seen[count++] = {slot, object == nullptr ? -1 : object->id};
            });
        }
        return Applied(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(count));
    }
    std::unique_ptr<Handoff> handoff = std::make_unique<Handoff>();
};

TEST_F(AssetHandoffTest, OffersBeyondTheRingWaitAndArriveInOrder) {
    for (int i = 0; i < 65; ++i) offer(0, i);
    EXPECT_EQ(handoff->pendingCount(), 1u);
    Applied const first = pickUp();
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.back().second, 63);
    handoff->collect();  // frees 0..61 and moves the 65th into the ring
    EXPECT_EQ(handoff->pendingCount(), 0u);
    EXPECT_EQ(Counted::alive, 3);
    EXPECT_EQ(pickUp(), (Applied{{0, 64}}));
}

// An audio side that stops picking up (stopped audio) must not make every later offer
// stay alive: once the ring is full, each slot keeps only its newest waiting offer.
TEST_F(AssetHandoffTest, AFullRingKeepsOnlyTheNewestWaitingOfferPerSlot) {
    for (int i = 0; i < 300; ++i) offer(i % 2, i);
    EXPECT_EQ(handoff->pendingCount(), 2u);
    EXPECT_EQ(Counted::alive, 66) << "64 in the ring and one waiting per slot";
    for (int i = 64; i < 298; ++i) ASSERT_EQ(Counted::destroyed[i], 1) << i;

    Applied const first = pickUp();
    EXPECT_EQ(first.size(), 64u);
    handoff->collect();  // the two waiting offers enter the ring
    EXPECT_EQ(pickUp(), (Applied{{0, 298}, {1, 299}}));
    handoff->collect();
    EXPECT_EQ(Counted::alive, 4) << "current and previous of both slots";
}

TEST_F(AssetHandoffTest, DroppingQueuedOffersKeepsWhatTheSlotsHold) {
    offer(0, 1);
    offer(0, 2);
    pickUp();
    for (int i = 3; i < 80; ++i) offer(0, i);
    handoff->dropQueued();
    EXPECT_EQ(handoff->pendingCount(), 0u);
    EXPECT_EQ(Counted::alive, 2);
    EXPECT_EQ(pickUp(), Applied{}) << "nothing dropped reaches the audio side";
    ASSERT_NE(handoff->current(0), nullptr);
    EXPECT_EQ(handoff->current(0)->id, 2);
    offer(0, 80);
    EXPECT_EQ(pickUp(), (Applied{{0, 80}}));
}

TEST_F(AssetHandoffTest, TheFirstEntryOfASlotReturnsNothing) {
    offer(1, 7);
    EXPECT_EQ(pickUp(), (Applied{{1, 7}}));
    handoff->collect();
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_EQ(handoff->current(1)->id, 7);
    EXPECT_EQ(handoff->previous(1), nullptr);
}

TEST_F(AssetHandoffTest, ThreeOffersInOnePickUpReturnOnlyTheOldest) {
    offer(0, 1);
    offer(0, 2);
    offer(0, 3);
    EXPECT_EQ(pickUp(), (Applied{{0, 1}, {0, 2}, {0, 3}}));
    EXPECT_EQ(Counted::alive, 3);  // returned, not freed on the audio side
    handoff->collect();
    EXPECT_EQ(Counted::alive, 2);
    EXPECT_EQ(Counted::destroyed[1], 1);
    EXPECT_EQ(handoff->current(0)->id, 3);
    EXPECT_EQ(handoff->previous(0)->id, 2);
}

TEST_F(AssetHandoffTest, ANullOfferEmptiesTheSlotAndKeepsTheOldObjectForItsFade) {
    offer(0, 1);
    pickUp();
    offer(0, -1);
    EXPECT_EQ(pickUp(), (Applied{{0, -1}}));
    EXPECT_EQ(handoff->current(0), nullptr);
    EXPECT_EQ(handoff->previous(0)->id, 1);
    handoff->collect();
    EXPECT_EQ(Counted::alive, 1);
    offer(0, 2);
    pickUp();
    handoff->collect();
    EXPECT_EQ(Counted::alive, 1);  // 1 went back when 2 replaced the empty slot
    EXPECT_EQ(Counted::destroyed[1], 1);
}

TEST_F(AssetHandoffTest, TheAudioSideNeverHoldsMoreThanTwoObjectsPerSlot) {
    for (int round = 0; round < 50; ++round) {
        offer(round % 2, round);
        if (round % 3 == 0) offer(0, 1000 + round);
        pickUp();
        handoff->collect();
        ASSERT_LE(Counted::alive, 4) << round;
        ASSERT_EQ(handoff->ownedCount(), static_cast<std::size_t>(Counted::alive.load()));
    }
    EXPECT_EQ(Counted::alive, 4);
}

TEST_F(AssetHandoffTest, EntriesForMissingSlotsAreIgnoredAndFreedWithTheHandoff) {
    offer(2, 9);
    EXPECT_TRUE(pickUp().empty());
    handoff->collect();
    EXPECT_EQ(Counted::alive, 1);
    handoff.reset();
    EXPECT_EQ(Counted::alive, 0);
}

TEST_F(AssetHandoffTest, AFullReturnRingKeepsObjectsOwnedUntilTheEnd) {
    for (int i = 0; i < 64; ++i) offer(0, i);
    pickUp();  // returns 62
    for (int i = 64; i < 128; ++i) offer(0, i);
    pickUp();  // 64 more superseded, room for only 2
    handoff->collect();
    EXPECT_EQ(Counted::alive, 128 - 64);
    handoff.reset();
    EXPECT_EQ(Counted::alive, 0);
    for (auto const& [id, count] : Counted::destroyed) ASSERT_EQ(count, 1) << id;
    EXPECT_EQ(Counted::destroyed.size(), 128u);
}

TEST_F(AssetHandoffTest, DestroyingFreesEveryObjectOnceWhereverItWaits) {
    for (int i = 0; i < 10; ++i) offer(i % 2, i);
    pickUp();
    for (int i = 10; i < 80; ++i) offer(i % 2, i);  // 64 in the ring, the newest of each slot pending
    EXPECT_EQ(handoff->pendingCount(), 2u);
    handoff.reset();
    EXPECT_EQ(Counted::alive, 0);
    EXPECT_EQ(Counted::destroyed.size(), 80u);
    for (auto const& [id, count] : Counted::destroyed) ASSERT_EQ(count, 1) << id;
}

// The control thread offers and collects while the audio thread picks up and reads the
// objects it holds; a freed object read by the audio side fails the mark check (and
// AddressSanitizer).
TEST_F(AssetHandoffTest, TwoThreadsNeverShareAFreedObject) {
    constexpr int offers = 5000;
    std::atomic<bool> done{false};
    std::atomic<int> appliedCount{0};
    std::thread audio([&] {
        int applied = 0;
        bool failed = false;
        // Waiting offers may be superseded, but the last one of each slot always arrives.
        std::array<bool, 2> lastSeen{};
        {
            kv::test::AudioThreadScope scope("AssetHandoff::pickUp");
            while (!done.load(std::memory_order_acquire) || !lastSeen[0] || !lastSeen[1]) {
                handoff->pickUp([&](std::uint64_t slot, Counted* object) {
                    ++applied;
                    if (object != nullptr && object->id >= offers - 2) lastSeen[slot] = true;
                });
                for (std::uint64_t slot = 0; slot < 2; ++slot)
                    for (Counted* held : {handoff->current(slot), handoff->previous(slot)})
                        if (held != nullptr && held->mark.load() != Counted::liveMark) failed = true;
            }
        }
        appliedCount = applied;
        EXPECT_FALSE(failed);
    });
    for (int i = 0; i < offers; ++i) {
        offer(static_cast<std::uint64_t>(i % 2), i);
        handoff->collect();
    }
    done.store(true, std::memory_order_release);
    while (handoff->pendingCount() > 0) handoff->collect();
    audio.join();
    EXPECT_LE(appliedCount.load(), offers);
    EXPECT_GT(appliedCount.load(), 0);
    // A burst can overfill the return ring; those objects stay owned until the end.
    handoff.reset();
    EXPECT_EQ(Counted::alive, 0);
    for (auto const& [id, count] : Counted::destroyed) ASSERT_EQ(count, 1) << id;
}

}  // namespace

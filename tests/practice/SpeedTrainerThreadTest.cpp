/*
 * Checks that settings handed from one thread to another arrive whole. A control thread publishes
 * 100000 numbered records while the test's own thread runs blocks and compares the ladder with the
 * record its start value names. Records may be skipped, but the last one has to arrive, because
 * the loop ends on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "AudioThreadGuard.h"
#include "kv/practice/SpeedTrainer.h"

using kv::SpeedTrainer;

namespace {

/// A settings record whose every field derives from k, so a record mixed from two
/// publications shows.
SpeedTrainer::Settings numbered(std::int32_t k) {
    // For k = 7 this gives drive 1, start 7, target 14, step 0.875, every 9, climb false and back
    // 8. start equals k, so it identifies the record, and eighths are exact in binary, so the
    // fields can be compared with ==.
    return {.on = true,
            .drive = static_cast<std::uint8_t>(k % 2),
            .start = static_cast<double>(k),
            .target = 2.0 * k,
            .step = k / 8.0,
            .every = k % 50 + 2,
            .climb = k % 3 == 0,
            .back = k % 16 + 1};
}

TEST(SpeedTrainerThreads, SettingsPublishedWhileBlocksRunAreNeverTakenHalfOldHalfNew) {
    constexpr std::int32_t last = 100000;
    SpeedTrainer trainer;
    // Holds the publisher back until the audio scope is open, so that publishing and taking
    // overlap.
    std::atomic<bool> started{false};
    std::thread control([&] {
        while (!started.load()) std::this_thread::yield();
        for (std::int32_t k = 1; k <= last; ++k) trainer.set(numbered(k));
    });

    std::uint64_t mixed = 0;
    std::uint64_t changes = 0;
    double seen = trainer.ladder().start;  // the default ramp, before anything is taken
    {
        kv::test::AudioThreadScope audio("SpeedTrainer::beginBlock");
        started.store(true);
        while (seen != last) {
            trainer.beginBlock(false);
            kv::SpeedLadder const& ladder = trainer.ladder();
            // Publications between two blocks may go unseen; only a new start value is checked.
            if (ladder.start != seen) {
                ++changes;
                seen = ladder.start;
                auto const k = static_cast<std::int32_t>(seen);
                SpeedTrainer::Settings const expected = numbered(k);
                // current must equal start because taking changed settings restarts the ladder,
                // and a backing ladder must exist exactly when drive is 1.
                bool const whole = ladder.target == expected.target && ladder.step == expected.step &&
                                   ladder.every == expected.every && ladder.climb == expected.climb &&
                                   ladder.back == expected.back && ladder.current == expected.start &&
                                   (trainer.backingLadder() != nullptr) == (expected.drive == 1);
                mixed += whole ? 0 : 1;
            }
            trainer.endBlock(false);
        }
    }
    control.join();
    EXPECT_EQ(mixed, 0u) << "of " << changes << " settings taken";
    EXPECT_GE(changes, 1u);
}

}  // namespace

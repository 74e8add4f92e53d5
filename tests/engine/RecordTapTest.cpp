#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "AudioThreadGuard.h"
#include "kv/engine/RecordTap.h"

using kv::AudioBuffer;
using kv::RecordTap;

namespace {

/// A block of `frames` frames whose channel c holds f(c, frame).
template <typename F>
AudioBuffer filled(std::uint64_t channels, std::uint64_t frames, F f) {
    AudioBuffer buffer(channels, frames);
    for (std::uint64_t c = 0; c < channels; ++c)
        for (std::uint64_t i = 0; i < frames; ++i) buffer.channel(c)[i] = f(c, i);
    return buffer;
}

/// One piece as the engine gives it: the input, then the output.
void push(RecordTap& tap, AudioBuffer const& in, AudioBuffer const& out) {
    kv::test::AudioThreadScope audio("RecordTap::push");
    tap.pushInput(in.block());
    tap.pushProcessed(out.block());
}

/// Frame n of the recording (counted from the ring's install) on one channel.
float recorded(RecordTap const& tap, RecordTap::Channel channel, std::uint64_t n) {
    RecordTap::Ring const* ring = tap.view().ring;
    return ring->channels.channel(channel)[n % ring->capacity];
}

TEST(RecordTap, TakesTheChannelsTheHostAndTheBlockHave) {
    // Input channel c holds 0.1 (c + 1), output channel c holds -0.1 (c + 1). A first lap
    // fills every frame with 0.9 first, so that "silent" means written as silence.
    struct Case {
        char const* what;
        std::uint64_t hostInputs, inChannels, outChannels;
        float dryLeft, dryRight, processedLeft, processedRight;
    };
    for (Case const test : {
             Case{"mono input, mono output fills both processed", 1, 1, 1, 0.1f, 0.0f, -0.1f, -0.1f},
             Case{"stereo", 2, 2, 2, 0.1f, 0.2f, -0.1f, -0.2f},
             Case{"a mono block from a stereo host", 2, 1, 2, 0.1f, 0.0f, -0.1f, -0.2f},
             Case{"a one-input host takes only the left", 1, 2, 2, 0.1f, 0.0f, -0.1f, -0.2f},
             Case{"at most two inputs are taken", 4, 4, 4, 0.1f, 0.2f, -0.1f, -0.2f},
             Case{"a host without inputs records a silent dry side", 0, 0, 2, 0.0f, 0.0f, -0.1f, -0.2f},
             Case{"no channels at all", 2, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f},
         }) {
        SCOPED_TRACE(test.what);
        RecordTap tap;
        tap.enable(0.0155);  // 1000 Hz: trunc(15.5) + 1 = 16 frames
        tap.prepare(1000.0, test.hostInputs);
        ASSERT_EQ(tap.view().ring->capacity, 16u);
        AudioBuffer const loud = filled(4, 16, [](std::uint64_t, std::uint64_t) { return 0.9f; });
        push(tap, loud, loud);
        push(tap, filled(test.inChannels, 16, [](std::uint64_t c, std::uint64_t) { return 0.1f * (c + 1); }),
             filled(test.outChannels, 16, [](std::uint64_t c, std::uint64_t) { return -0.1f * (c + 1); }));
        EXPECT_EQ(tap.view().position, 32u);
        for (std::uint64_t n = 16; n < 32; ++n) {
            ASSERT_FLOAT_EQ(recorded(tap, RecordTap::dryLeft, n), test.dryLeft) << n;
            ASSERT_FLOAT_EQ(recorded(tap, RecordTap::dryRight, n), test.dryRight) << n;
            ASSERT_FLOAT_EQ(recorded(tap, RecordTap::processedLeft, n), test.processedLeft) << n;
            ASSERT_FLOAT_EQ(recorded(tap, RecordTap::processedRight, n), test.processedRight) << n;
        }
    }
}

TEST(RecordTap, WrapsAroundKeepingEachPiecesDryAndProcessedFramesTogether) {
    // 11 frames at 1000 Hz; frame n of the stream carries n on the input and -n on the
    // output, in pieces of 7 (crossing the ring's end) and then one of 30 (longer than
    // the whole ring).
    RecordTap tap;
    tap.enable(0.0101);
    tap.prepare(1000.0, 2);
    ASSERT_EQ(tap.view().ring->capacity, 11u);
    std::uint64_t written = 0;
    for (std::uint64_t const frames : {7, 7, 7, 7, 30}) {
        auto const value = [written](std::uint64_t, std::uint64_t i) {
            return static_cast<float>(written + i);
        };
        push(tap, filled(2, frames, value),
             filled(2, frames, [&](std::uint64_t c, std::uint64_t i) { return -value(c, i); }));
        written += frames;
        SCOPED_TRACE(written);
        ASSERT_EQ(tap.view().position, written);
        for (std::uint64_t n = written - 11; n < written; ++n) {
            ASSERT_EQ(recorded(tap, RecordTap::dryLeft, n), static_cast<float>(n)) << n;
            ASSERT_EQ(recorded(tap, RecordTap::dryRight, n), static_cast<float>(n)) << n;
            ASSERT_EQ(recorded(tap, RecordTap::processedLeft, n), -static_cast<float>(n)) << n;
            ASSERT_EQ(recorded(tap, RecordTap::processedRight, n), -static_cast<float>(n)) << n;
        }
    }
}

TEST(RecordTap, AnInputShorterThanTheOutputLeavesSilenceNotAnEarlierLap) {
    RecordTap tap;
    tap.enable(0.0155);
    tap.prepare(1000.0, 2);
    AudioBuffer const loud = filled(2, 16, [](std::uint64_t, std::uint64_t) { return 0.9f; });
    push(tap, loud, loud);
    push(tap, filled(2, 3, [](std::uint64_t, std::uint64_t) { return 0.5f; }),
         filled(2, 7, [](std::uint64_t, std::uint64_t) { return 0.25f; }));
    EXPECT_EQ(tap.view().position, 23u);
    for (std::uint64_t n = 16; n < 23; ++n) {
        EXPECT_EQ(recorded(tap, RecordTap::dryLeft, n), n < 19 ? 0.5f : 0.0f) << n;
        EXPECT_EQ(recorded(tap, RecordTap::dryRight, n), n < 19 ? 0.5f : 0.0f) << n;
        EXPECT_EQ(recorded(tap, RecordTap::processedLeft, n), 0.25f) << n;
    }
    EXPECT_EQ(recorded(tap, RecordTap::dryLeft, 23), 0.9f);  // the next frame is untouched
}

TEST(RecordTap, ZeroSecondsRecordNothingUntilALengthArrives) {
    RecordTap tap;
    tap.prepare(48000.0, 2);
    RecordTap::View view = tap.view();
    ASSERT_NE(view.ring, nullptr);
    EXPECT_EQ(view.ring->capacity, 0u);
    EXPECT_EQ(view.generation, 1u);
    AudioBuffer const piece = filled(2, 64, [](std::uint64_t, std::uint64_t) { return 0.5f; });
    push(tap, piece, piece);
    EXPECT_EQ(tap.view().position, 0u);  // nothing written, nothing moved

    tap.enable(10.0);
    EXPECT_EQ(tap.view().ring, view.ring);  // only the audio thread installs it
    EXPECT_EQ(tap.ringsHeld(), 2u);
    {
        kv::test::AudioThreadScope audio("RecordTap::pushInput with a new ring");
        tap.pushInput(piece.block());
    }
    view = tap.view();
    EXPECT_EQ(view.ring->capacity, 480001u);
    EXPECT_EQ(view.position, 0u);
    EXPECT_EQ(view.generation, 2u);
    {
        kv::test::AudioThreadScope audio("RecordTap::pushProcessed");
        tap.pushProcessed(piece.block());
    }
    EXPECT_EQ(tap.view().position, 64u);
    EXPECT_EQ(recorded(tap, RecordTap::processedLeft, 63), 0.5f);
    tap.collect();
    EXPECT_EQ(tap.ringsHeld(), 1u);  // the empty ring came back and was freed
}

TEST(RecordTap, OnlyANewLengthMakesANewRing) {
    // Each row enables a length after a 48 kHz prepare at one second (48001 frames).
    struct Case {
        double seconds;
        std::uint64_t capacity;  // 48001: unchanged, no new ring
    };
    for (Case const test : {Case{1.0, 48001}, Case{1.00001, 48001}, Case{10.0, 480001}, Case{1e-6, 1},
                            Case{0.0, 0}, Case{-3.0, 0}, Case{std::numeric_limits<double>::quiet_NaN(), 0},
                            Case{std::numeric_limits<double>::infinity(), 0}}) {
        SCOPED_TRACE(test.seconds);
        RecordTap tap;
        tap.enable(1.0);
        tap.prepare(48000.0, 2);
        tap.enable(test.seconds);
        push(tap, AudioBuffer(2, 8), AudioBuffer(2, 8));
        RecordTap::View const view = tap.view();
        EXPECT_EQ(view.ring->capacity, test.capacity);
        EXPECT_EQ(view.generation, test.capacity == 48001 ? 1u : 2u);
        tap.collect();
        EXPECT_EQ(tap.ringsHeld(), 1u);
    }
}

TEST(RecordTap, PrepareRestartsTheRecordingAndResizesForTheRate) {
    RecordTap tap;
    tap.enable(0.5);
    EXPECT_EQ(tap.ringsHeld(), 0u);  // nothing is made before the rate is known
    tap.prepare(48000.0, 2);
    RecordTap::Ring const* const first = tap.view().ring;
    ASSERT_EQ(first->capacity, 24001u);
    push(tap, AudioBuffer(2, 100), AudioBuffer(2, 100));

    tap.prepare(48000.0, 2);  // the same length keeps its ring, from the start
    RecordTap::View view = tap.view();
    EXPECT_EQ(view.ring, first);
    EXPECT_EQ(view.position, 0u);
    EXPECT_EQ(view.generation, 2u);

    tap.enable(0.25);  // published, then a prepare comes before any piece
    tap.prepare(96000.0, 1);
    view = tap.view();
    EXPECT_EQ(view.ring->capacity, 24001u);  // 0.25 s at the new rate
    EXPECT_EQ(view.generation, 3u);
    EXPECT_EQ(tap.ringsHeld(), 1u);  // both superseded rings were freed

    // Five lengths while no piece runs: four wait in the ring, the newest behind them.
    for (double const seconds : {0.1, 0.2, 0.3, 0.4, 0.5}) tap.enable(seconds);
    tap.prepare(1000.0, 2);
    EXPECT_EQ(tap.view().ring->capacity, 501u);
    EXPECT_EQ(tap.ringsHeld(), 1u);
}

TEST(RecordTap, ReadersSeeConsistentViewsWhileLengthsChange) {
    // The audio thread runs pieces while this thread changes the length back and forth,
    // collects and reads. A view must never pair a ring with another ring's position.
    RecordTap tap;
    tap.enable(0.01);
    tap.prepare(48000.0, 2);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        AudioBuffer const piece = filled(2, 64, [](std::uint64_t, std::uint64_t i) { return 0.001f * i; });
        kv::test::AudioThreadScope scope("RecordTap pieces");
        while (!done.load(std::memory_order_acquire)) {
            tap.pushInput(piece.block());
            tap.pushProcessed(piece.block());
        }
    });
    RecordTap::View last = tap.view();
    for (int i = 0; i < 400; ++i) {
        std::uint64_t const before = last.generation;
        tap.enable(i % 2 == 0 ? 0.02 : 0.01);
        // Read until the audio thread has installed the new ring.
        for (long read = 0; last.generation == before; ++read) {
            ASSERT_LT(read, 100'000'000) << "the new ring never arrived";
            RecordTap::View const view = tap.view();
            ASSERT_NE(view.ring, nullptr);
            ASSERT_TRUE(view.ring->capacity == 481 || view.ring->capacity == 961) << view.ring->capacity;
            ASSERT_EQ(view.position % 64, 0u);
            ASSERT_GE(view.generation, last.generation);
            if (view.generation == last.generation) {
                ASSERT_EQ(view.ring, last.ring);
                ASSERT_GE(view.position, last.position);
            }
            last = view;
        }
        ASSERT_EQ(last.generation, before + 1);
        ASSERT_EQ(last.ring->capacity, i % 2 == 0 ? 961u : 481u);
        tap.collect();  // this thread holds no older ring than the one just viewed
        ASSERT_EQ(tap.ringsHeld(), 1u);
    }
    done.store(true, std::memory_order_release);
    audio.join();
    tap.collect();
    EXPECT_EQ(tap.ringsHeld(), 1u);
}

}  // namespace

/*
 * Checks the probe that stands between the audio callback and the calibrator. Each push can update
 * three things: a peak for each channel, a count of late callbacks, and a ring that holds the
 * samples of one capture channel. The tests push blocks with made-up times and read the results
 * directly, on one thread. Activation comes first, because an inactive probe ignores its input,
 * and it also resets the peaks, the callback time and the read position.
 */
#include "kv/audio/InputProbe.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "AudioThreadGuard.h"
#include "Signals.h"

using kv::InputProbe;
using kv::test::rate;

namespace {

/// Pushes one callback under the allocation guard.
void feed(InputProbe& probe, std::vector<float const*> const& inputs, std::size_t frames, double now) {
    kv::test::AudioThreadScope audio("InputProbe::push");
    probe.push(inputs, frames, now, rate);
}

}  // namespace

TEST(InputProbe, IgnoresEveryPushWhileInactive) {
    InputProbe probe;
    std::vector<float> const loud(256, 0.9f);
    feed(probe, {loud.data()}, 256, 0.0);
    // A gap of one second would count as late in an active probe, so the zero below shows that
    // timing is skipped as well.
    feed(probe, {loud.data()}, 256, 1.0);
    EXPECT_EQ(probe.takePeak(0), 0.0f);
    EXPECT_EQ(probe.written.load(), 0u);
    EXPECT_EQ(probe.lateCallbacks.load(), 0u);
}

TEST(InputProbe, CountsACallbackLateWhenItsGapExceedsTwiceItsLengthPlusAMillisecond) {
    // At 256 frames and 48000 Hz the limit is 2 × 256 / 48000 + 0.001 s, about 11.67 ms.
    struct Case {
        double gapSeconds;
        std::uint64_t late;
    };
    // The first two gaps lie just on either side of the limit. The last one would span many
    // callbacks but still counts once.
    for (Case const c : {Case{0.0116, 0}, Case{0.0117, 1}, Case{0.005, 0}, Case{1.0, 1}}) {
        SCOPED_TRACE(c.gapSeconds);
        InputProbe probe;
        probe.activate();
        std::vector<float> const input(256, 0.0f);
        feed(probe, {input.data()}, 256, 100.0);  // the first push after activation is never late
        feed(probe, {input.data()}, 256, 100.0 + c.gapSeconds);
        EXPECT_EQ(probe.lateCallbacks.load(), c.late);
    }
}

TEST(InputProbe, TheFirstPushAfterActivationIsNeverLate) {
    InputProbe probe;
    probe.activate();
    std::vector<float> const input(64, 0.0f);
    feed(probe, {input.data()}, 64, 5.0);
    probe.deactivate();
    // Forgets the time of the last callback. Without that, the 495 s between the two pushes would
    // be taken for a dropout.
    probe.activate();
    feed(probe, {input.data()}, 64, 500.0);
    EXPECT_EQ(probe.lateCallbacks.load(), 0u);
}

TEST(InputProbe, KeepsPeaksOfTheFirst32ChannelsUntilTheReaderTakesThem) {
    InputProbe probe;
    probe.activate();
    std::vector<std::vector<float>> channels;
    // The values are negative so that a peak taken without the absolute value would show. Channel
    // c holds -0.01 × (c + 1), which makes channel 31 peak at 0.32.
    for (int c = 0; c < 40; ++c) channels.push_back(std::vector<float>(32, -0.01f * static_cast<float>(c + 1)));
    std::vector<float const*> pointers;
    for (auto const& channel : channels) pointers.push_back(channel.data());
    pointers[5] = nullptr;
    feed(probe, pointers, 32, 0.0);
    EXPECT_FLOAT_EQ(probe.takePeak(0), 0.01f);
    EXPECT_FLOAT_EQ(probe.takePeak(31), 0.32f);
    EXPECT_EQ(probe.takePeak(5), 0.0f);   // a null pointer leaves its peak as it was
    EXPECT_EQ(probe.takePeak(32), 0.0f);  // channels from 32 on have none
    EXPECT_EQ(probe.takePeak(0), 0.0f);   // taken
    EXPECT_FLOAT_EQ(probe.takePeak(1), 0.02f);
    std::vector<float> const quieter(32, 0.001f);
    // Channel 1's peak of 0.02 was taken just above, so a quieter block can now set a new one. Had
    // it not been taken, the larger value would remain.
    pointers[1] = quieter.data();
    feed(probe, pointers, 32, 0.001);
    EXPECT_FLOAT_EQ(probe.takePeak(1), 0.001f);
    EXPECT_EQ(probe.takePeak(100), 0.0f);
}

TEST(InputProbe, CopiesTheCaptureChannelIntoTheRingAcrossItsWrap) {
    InputProbe probe;
    probe.channel = 1;
    probe.activate();
    std::vector<float> const other(1000, 0.5f);
    // Each sample holds its own index in the stream. The indices stay below 69000, which a float
    // stores exactly, so the comparisons need no tolerance.
    std::vector<float> counting(1000);
    std::uint64_t pushed = 0;
    // Past the ring's end: sample k lands at k mod 65536, and the newest 65536 are kept.
    while (pushed < InputProbe::ringSize + 3000) {
        for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<float>(pushed + i);
        feed(probe, {other.data(), counting.data()}, counting.size(), 0.0);
        pushed += counting.size();
    }
    ASSERT_EQ(probe.written.load(), pushed);
    // With 69000 pushed, the oldest sample kept is 3464. It sits in slot 3464, the next to be
    // overwritten, so the last index checks the very edge of the ring.
    for (std::uint64_t k : {pushed - 1, pushed - 2000, pushed - InputProbe::ringSize})
        EXPECT_EQ(probe.sampleAt(k), static_cast<float>(k)) << k;
}

TEST(InputProbe, CopiesNothingForAnAbsentCaptureChannel) {
    InputProbe probe;
    probe.channel = 3;
    probe.activate();
    std::vector<float> const input(16, 0.25f);
    feed(probe, {input.data(), input.data()}, 16, 0.0);
    EXPECT_EQ(probe.written.load(), 0u);
    EXPECT_FLOAT_EQ(probe.takePeak(1), 0.25f);
    // The capture channel is changed only while the probe is inactive.
    probe.deactivate();
    probe.channel = 0;
    probe.activate();
    // A null pointer for the capture channel counts as absent too, and the ring does not advance.
    feed(probe, {nullptr, input.data()}, 16, 0.0);
    EXPECT_EQ(probe.written.load(), 0u);
}

TEST(InputProbe, ActivationSkipsWhatWasNotReadAndClearsThePeaks) {
    InputProbe probe;
    probe.activate();
    std::vector<float> const input(100, 0.75f);
    feed(probe, {input.data()}, 100, 0.0);
    probe.deactivate();
    probe.activate();
    // The written count runs on across activations, and reading starts from it, so the 100 old
    // samples are passed over instead of erased.
    EXPECT_EQ(probe.read, 100u);
    EXPECT_EQ(probe.takePeak(0), 0.0f);
    EXPECT_EQ(probe.lastCallback, -1.0);
}

/*
 * Checks the delayed copy of the input that DryPath::capture returns. Each test prepares a path
 * with a channel count, a largest block and a delay in frames, then feeds it buffers through the
 * capture helper. The delay has to carry over from one block to the next until reset clears it.
 */
#include "kv/module/DryPath.h"

#include "AudioThreadGuard.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Leaves the channel pointers alone and passes the offset as the block's start frame, so capture
// itself has to apply it.
kv::ConstAudioBlock capture(kv::DryPath& path, kv::AudioBuffer const& input, std::uint64_t start,
                            std::uint64_t frames) {
    kv::test::AudioThreadScope audio("DryPath::capture");
    kv::ConstAudioBlock const whole = input.block();
    return path.capture(kv::ConstAudioBlock{whole.channelPointers, whole.channelCount, start, frames});
}

// Blocks of uneven sizes, some longer than the delay, so the shared ring index wraps
// inside and across blocks.
TEST(DryPath, DelaysEveryChannelByExactlyItsLength) {
    constexpr std::uint64_t delay = 7;
    kv::DryPath path;
    path.prepare(2, 16, delay);
    kv::AudioBuffer input(2, 16);
    std::uint64_t n = 0;
    for (std::uint64_t frames : {3u, 14u, 1u, 9u, 14u, 5u}) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            // Frame n carries n + 1, so a zero can only be delay silence; the second channel is
            // negated to expose swapped channels.
            input.channel(0)[2 + i] = static_cast<float>(n + i + 1);
            input.channel(1)[2 + i] = -static_cast<float>(n + i + 1);
        }
        // Two frames into the input, to check the block's start frame is honoured.
        kv::ConstAudioBlock const out = capture(path, input, 2, frames);
        ASSERT_EQ(out.frameCount, frames);
        for (std::uint64_t i = 0; i < out.frameCount; ++i, ++n) {
            // n runs on across blocks: frame 6 is still silent and frame 7 gives 1, the first
            // input, at index 4 of the second block.
            float const expected = n < delay ? 0.0f : static_cast<float>(n - delay + 1);
            ASSERT_EQ(out.channel(0)[i], expected) << n;
            ASSERT_EQ(out.channel(1)[i], -expected) << n;
        }
    }
}

TEST(DryPath, WithoutLatencyItCopiesTheInputUpToThePreparedFrames) {
    kv::DryPath path;
    path.prepare(2, 8, 0);
    EXPECT_EQ(path.ring.channelCount(), 0u);
    kv::AudioBuffer input(2, 12);
    input.channel(1)[3] = 0.5f;
    kv::ConstAudioBlock const out = capture(path, input, 0, 12);
    // Twelve frames were offered but only eight prepared, so the result is cut to eight.
    EXPECT_EQ(out.frameCount, 8u);
    EXPECT_EQ(out.channel(1)[3], 0.5f);
}

TEST(DryPath, ChannelsTheInputLacksStaySilentAndExtraInputChannelsAreIgnored) {
    kv::DryPath path;
    path.prepare(2, 4, 0);
    kv::AudioBuffer mono(1, 4);
    mono.channel(0)[0] = 1.0f;
    kv::ConstAudioBlock out = capture(path, mono, 0, 4);
    ASSERT_EQ(out.channelCount, 2u);
    EXPECT_EQ(out.channel(0)[0], 1.0f);
    EXPECT_EQ(out.channel(1)[0], 0.0f);

    kv::AudioBuffer wide(3, 4);
    // A marked third channel, which has no counterpart in the two prepared ones.
    wide.channel(2)[0] = 9.0f;
    out = capture(path, wide, 0, 4);
    EXPECT_EQ(out.channelCount, 2u);
}

TEST(DryPath, ResetGivesSilenceForTheNextLengthFrames) {
    kv::DryPath path;
    path.prepare(1, 8, 3);
    kv::AudioBuffer ones(1, 8);
    std::fill_n(ones.channel(0), 8, 1.0f);
    // Leaves ones in the delay; without them the zeros expected after the reset would prove
    // nothing.
    capture(path, ones, 0, 8);
    {
        kv::test::AudioThreadScope audio("DryPath::reset");
        path.reset();
    }
    kv::ConstAudioBlock const out = capture(path, ones, 0, 8);
    std::vector<float> const got(out.channel(0), out.channel(0) + 8);
    EXPECT_EQ(got, (std::vector<float>{0, 0, 0, 1, 1, 1, 1, 1}));
}

}  // namespace

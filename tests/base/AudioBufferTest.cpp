/*
 * Checks the storage behind audio channels: one allocation shared by the channels, each padded to
 * a multiple of sixteen samples and starting on a 64-byte boundary. The tests cover sizing,
 * refusal of impossible sizes, clearing and moving. The last one forms blocks, which are views
 * into a buffer's samples and not copies.
 */
#include "kv/base/AudioBuffer.h"

#include "AudioThreadGuard.h"

#include <gtest/gtest.h>

#include <cstdint>

using kv::AudioBuffer;

TEST(AudioBuffer, RoundsEachChannelUpToSixteenSamples) {
    struct Case { std::uint64_t channels, frames, samples; };
    // 17 frames round up to 32, and four channels make 128 samples; 100 frames round up to 112,
    // and two channels make 224.
    for (auto const c : {Case{1, 1, 16}, Case{4, 16, 64}, Case{4, 17, 128}, Case{2, 100, 224},
                         Case{3, 0, 0}, Case{0, 100, 0}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " x " << c.frames);
        AudioBuffer buffer(c.channels, c.frames);
        EXPECT_EQ(buffer.sampleCount, c.samples);
        EXPECT_EQ(buffer.channels.size(), c.channels);
        EXPECT_EQ(buffer.frames, c.frames);
        EXPECT_EQ(buffer.data == nullptr, c.samples == 0);
        for (std::uint64_t ch = 0; ch < c.channels; ++ch) {
            if (c.samples == 0) {
                // With no frames there is no storage, yet the channel list keeps its length and
                // holds null pointers.
                EXPECT_EQ(buffer.channels[ch], nullptr);
                continue;
            }
            // Sixteen floats of 4 bytes fill 64 bytes, so padding to sixteen samples keeps each
            // following channel aligned too.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.channels[ch]) % 64, 0u);
            EXPECT_EQ(buffer.channels[ch], buffer.data + ch * buffer.stride());
        }
    }
}

TEST(AudioBuffer, RefusesShapesWhoseSizeWouldWrapAround) {
    AudioBuffer buffer(1, 16);
    // Two channels of 2^62 frames at 4 bytes each make 2^65 bytes, which wraps to 0 in 64 bits.
    EXPECT_THROW(buffer.setSize(2, std::uint64_t(1) << 62), std::bad_alloc);
    // Here the rounding up to sixteen would already wrap.
    EXPECT_THROW(buffer.setSize(1, ~std::uint64_t(0)), std::bad_alloc);
    // A refused size leaves the buffer empty, not in its former shape.
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_TRUE(buffer.channels.empty());
}

TEST(AudioBuffer, ResizingZeroesEverySampleEvenAtTheSameShape) {
    AudioBuffer buffer(2, 100);
    for (auto* channel : buffer.channels)
        for (std::uint64_t i = 0; i < buffer.frames; ++i) channel[i] = 1.0f;
    buffer.setSize(2, 100);
    for (auto* channel : buffer.channels)
        for (std::uint64_t i = 0; i < buffer.frames; ++i) ASSERT_EQ(channel[i], 0.0f);
}

TEST(AudioBuffer, MoveLeavesTheSourceEmptyAndReusable) {
    AudioBuffer source(2, 32);
    source.channels[1][5] = 0.5f;
    AudioBuffer target;
    target = std::move(source);
    EXPECT_EQ(target.channels[1][5], 0.5f);
    EXPECT_EQ(target.frames, 32u);
    EXPECT_EQ(source.data, nullptr);
    EXPECT_TRUE(source.channels.empty());
    EXPECT_EQ(source.sampleCount, 0u);
    source.setSize(1, 8);
    EXPECT_EQ(source.sampleCount, 16u);
    AudioBuffer constructed(std::move(target));
    EXPECT_EQ(constructed.channels[1][5], 0.5f);
    EXPECT_TRUE(target.channels.empty());
}

TEST(AudioBlock, SubBlocksAddressTheRightSamplesWithoutAllocating) {
    AudioBuffer buffer(2, 64);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t i = 0; i < 64; ++i) buffer.channels[c][i] = float(c * 1000 + i);
    kv::test::AudioThreadScope audio("forming blocks");
    kv::AudioBlock const whole = buffer.block();
    kv::AudioBlock const part = whole.subBlock(10, 20);
    kv::ConstAudioBlock const inner = part.subBlock(5, 3);
    EXPECT_EQ(part.frameCount, 20u);
    EXPECT_EQ(inner.startFrame, 15u);
    // The offsets add up: 10 + 5 + 2 is frame 17, and channel 1 adds 1000.
    EXPECT_EQ(inner.sample(1, 2), 1017.0f);
    part.sample(0, 0) = -1.0f;
    EXPECT_EQ(buffer.channels[0][10], -1.0f);
    // An empty block may start right at the end.
    EXPECT_TRUE(whole.subBlock(64, 0).isEmpty());
}

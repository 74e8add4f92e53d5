/*
 * Drives kv::TakePlayer the way an audio callback would and reads the mixed samples back. Commands
 * such as play() and stop() are queued by the caller and take effect at the next begin(), after
 * which mixInto() blends the current take into the block. runTakes() performs that sequence over
 * small pieces and returns channel 0. The takes hold a constant value, so an output sample
 * directly shows the weight the player gave it. The cases cover edge fades, the end of a take,
 * replacement, refused takes and a full command ring.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "AudioThreadGuard.h"
#include "Measures.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/practice/TakePlayer.h"

using kv::TakePlayer;

namespace {

using kv::test::rate;

std::unique_ptr<kv::AudioBuffer> takeOf(std::uint64_t frames, float value, std::uint64_t channels = 1) {
    auto take = std::make_unique<kv::AudioBuffer>(channels, frames);
    for (std::uint64_t c = 0; c < channels; ++c) std::fill_n(take->channel(c), frames, value);
    return take;
}

/// Pieces of `piece` frames over a block that holds `under` (the rig's sound), as the
/// engine runs them: begin, then the mix while a take is current. Gives channel 0.
std::vector<float> runTakes(TakePlayer& player, std::uint64_t frames, std::uint64_t piece, float under = 0.0f) {
    kv::AudioBuffer block(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c) std::fill_n(block.channel(c), frames, under);
    {
        kv::test::AudioThreadScope audio("TakePlayer::begin and mixInto");
        for (std::uint64_t at = 0; at < frames; at += piece) {
            // The last piece is shorter when piece does not divide frames: 1000 frames in pieces
            // of 64 are fifteen whole ones and one of 40.
            std::uint64_t const n = std::min(piece, frames - at);
            player.begin();
            if (player.hasTake()) player.mixInto(block.block().subBlock(at, n));
        }
    }
    // The two pointers are taken as a range, so the samples are copied out before the local block
    // goes away.
    return {block.channel(0), block.channel(0) + frames};
}

// A take length and the weight expected at chosen frames of one pass.
struct EdgeCase {
    std::uint64_t frames;
    std::vector<std::pair<std::uint64_t, float>> weights;  // (frame of the take, weight)
};

class TakeEdges : public testing::TestWithParam<EdgeCase> {};

// A looping take at full mix weight: each pass fades in and out over half the take at most.
TEST_P(TakeEdges, FadeOverAtMostHalfTheTake) {
    EdgeCase const& c = GetParam();
    TakePlayer player;
    player.prepare(rate);
    ASSERT_TRUE(player.play(takeOf(c.frames, 1.0f), TakePlayer::Mode::Output, true, 0));
    // Rounds up to a whole number of passes beyond frame 1000, so out[settled + frame] is that
    // same frame of the take. A take of 100 frames gives (10 + 1) * 100 = 1100.
    std::uint64_t const settled = (1000 / c.frames + 1) * c.frames;  // a pass after the 10 ms crossfade
    std::vector<float> const out = runTakes(player, settled + c.frames, 64);
    for (auto const& [frame, weight] : c.weights) EXPECT_FLOAT_EQ(out[settled + frame], weight) << "frame " << frame;
    EXPECT_TRUE(player.shown().playing);
}

// With 100 frames each fade covers 50, so frame 1 weighs 1 / 50 = 0.02, frame 25 weighs 0.5 and
// frame 99 is back at 0.02. A one-frame take has only its silent first frame.
INSTANTIATE_TEST_SUITE_P(Lengths, TakeEdges,
                         testing::Values(EdgeCase{1, {{0, 0.0f}}}, EdgeCase{2, {{0, 0.0f}, {1, 1.0f}}},
                                         EdgeCase{100, {{0, 0.0f}, {1, 0.02f}, {25, 0.5f}, {50, 1.0f},
                                                        {75, 0.5f}, {99, 0.02f}}}));

TEST(TakePlayer, AtTheEndTheBlocksOwnSoundFadesBackOverTenMilliseconds) {
    TakePlayer player;
    player.prepare(rate);
    ASSERT_TRUE(player.play(takeOf(2000, 0.5f, 2), TakePlayer::Mode::Output, false, 0));
    std::vector<float> const out = runTakes(player, 4000, 128, 0.25f);
    // 0.5 and not 0.75: at full weight in Output mode the take replaces the 0.25 beneath it
    // instead of adding to it.
    EXPECT_FLOAT_EQ(out[1000], 0.5f);
    // The last frame of the take is 1999: from there the rig's 0.25 comes back over 480 frames.
    EXPECT_NEAR(out[2000 + 240], 0.125f, 0.002f);
    // The return has to rise steadily, with 1e-6 allowed for float rounding. After the 480 frames
    // the block must come through bit for bit.
    for (std::uint64_t i = 2001; i < 2480; ++i) ASSERT_GE(out[i], out[i - 1] - 1e-6f) << "frame " << i;
    for (std::uint64_t i = 2480; i < 4000; ++i) ASSERT_EQ(out[i], 0.25f) << "frame " << i;
    EXPECT_FALSE(player.shown().playing);
    EXPECT_FALSE(player.hasTake());
    EXPECT_EQ(player.shown().length, 0u);
    player.collect();
}

// Both plays are queued before the first begin(). The takes have opposite signs, so the sign of a
// sample tells which one is heard.
TEST(TakePlayer, TwoPlaysInOneTickEndAtTheSecondId) {
    TakePlayer player;
    player.prepare(rate);
    ASSERT_TRUE(player.play(takeOf(48000, 0.5f), TakePlayer::Mode::Input, false, 0));
    ASSERT_TRUE(player.play(takeOf(48000, -0.5f), TakePlayer::Mode::Output, true, 100));
    EXPECT_EQ(player.lastPlayId(), 2u);
    std::vector<float> const out = runTakes(player, 4800, 64);
    EXPECT_EQ(player.shown().id, 2u);
    EXPECT_TRUE(player.shown().playing);
    EXPECT_EQ(player.shown().mode, TakePlayer::Mode::Output);
    EXPECT_TRUE(player.shown().loop);
    EXPECT_EQ(out[4799], -0.5f);
    // The first take sounded for a piece (rising), then fell away before the second rose.
    EXPECT_GT(kv::test::peak(out, 0, 64), 0.0f);
    player.collect();
}

TEST(TakePlayer, AMissingOrEmptyTakeStopsWhatPlaysAndTheCallerKeepsIt) {
    TakePlayer player;
    player.prepare(rate);
    ASSERT_TRUE(player.play(takeOf(48000, 0.5f), TakePlayer::Mode::Output, true, 0));
    runTakes(player, 1000, 64);
    EXPECT_TRUE(player.shown().playing);

    auto empty = std::make_unique<kv::AudioBuffer>();
    // Returns true because the stop was accepted, although no take was. The id stays at 1, since
    // only a take that is accepted gets a new one.
    EXPECT_TRUE(player.play(std::move(empty), TakePlayer::Mode::Output, false, 0));
    // std::move is only a cast, and play() leaves the pointer filled when it does not keep the
    // take.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(player.lastPlayId(), 1u);
    std::vector<float> const out = runTakes(player, 1000, 64, 0.25f);
    EXPECT_FALSE(player.hasTake());
    EXPECT_FALSE(player.shown().playing);
    // 1000 frames are enough for the 480-frame fade to finish, so the block's own sound is back
    // exactly.
    EXPECT_EQ(out[999], 0.25f);

    ASSERT_TRUE(player.play(takeOf(48000, 0.5f), TakePlayer::Mode::Output, true, 0));
    runTakes(player, 1000, 64);
    EXPECT_TRUE(player.play(nullptr, TakePlayer::Mode::Output, false, 0));
    runTakes(player, 1000, 64);
    EXPECT_FALSE(player.hasTake());
    player.collect();
}

// A start of 9999 in a take of 500 frames is held to 499. Only begin() runs here, as mixing would
// move the position on.
TEST(TakePlayer, AStartPastTheEndStartsAtTheLastFrame) {
    TakePlayer player;
    player.prepare(rate);
    ASSERT_TRUE(player.play(takeOf(500, 0.5f), TakePlayer::Mode::Output, false, 9999));
    player.begin();
    EXPECT_EQ(player.shown().position, 499u);
    EXPECT_EQ(player.shown().length, 500u);
}

// No begin() empties the ring, so stop() succeeds commandCapacity times and then fails. The play()
// that follows returns false, leaves the take with its owner and uses up no id.
TEST(TakePlayer, AFullRingRefusesAndTheCallerKeepsTheTake) {
    TakePlayer player;
    std::uint64_t accepted = 0;
    while (player.stop()) ++accepted;
    EXPECT_EQ(accepted, TakePlayer::commandCapacity);
    auto take = takeOf(100, 1.0f);
    EXPECT_FALSE(player.play(std::move(take), TakePlayer::Mode::Input, false, 0));
    ASSERT_NE(take, nullptr);
    EXPECT_EQ(player.lastPlayId(), 0u);
}

// Frame 500 lies between the two 240-frame edges of the take, so it has full weight. Frame 1000 is
// the first after the end and already holds the block's 0.25, with no 10 ms return as after
// prepare().
TEST(TakePlayer, BeforePrepareATakeStartsAndEndsAtFullWeightAtOnce) {
    TakePlayer player;
    ASSERT_TRUE(player.play(takeOf(1000, 0.5f), TakePlayer::Mode::Output, false, 0));
    std::vector<float> const out = runTakes(player, 1200, 100, 0.25f);
    EXPECT_FLOAT_EQ(out[500], 0.5f);  // the edges are 240 frames; the crossfade jumps
    EXPECT_EQ(out[1000], 0.25f);
}

}  // namespace

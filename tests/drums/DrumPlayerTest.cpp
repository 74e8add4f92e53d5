#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "Measures.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/drums/DrumPlayer.h"

using kv::drums::Bar;
using kv::drums::Drum;
using kv::drums::DrumPattern;
using kv::drums::DrumPlayer;

namespace {

using kv::test::rate;

Bar barOf(std::int32_t steps, std::vector<std::pair<std::int32_t, Drum>> const& hits) {
    Bar bar(static_cast<std::size_t>(steps), kv::drums::Step{});
    for (auto const& [step, drum] : hits)
        bar[static_cast<std::size_t>(step)][static_cast<std::size_t>(drum)] = 1.0f;
    return bar;
}

/// Four quarter-note bars that each name themselves by the lane on their first beat
/// (kick, snare, rim, clap), a fill with a high tom and the default landing (a crash).
DrumPattern cycle() {
    DrumPattern pattern;
    pattern.name = "cycle";
    pattern.steps = 4;
    for (Drum drum : {Drum::kick, Drum::snare, Drum::rim, Drum::clap})
        pattern.bars.push_back(barOf(4, {{0, drum}}));
    pattern.fill = barOf(4, {{0, Drum::tomHigh}});
    pattern.afterFill = DrumPattern::defaultLanding(4);
    return pattern;
}

/// One bar of a kick on every quarter note, in 3/4 or 4/4.
DrumPattern kicks(std::int32_t beats) {
    DrumPattern pattern;
    pattern.name = "kicks";
    pattern.timeSignature = {beats, 4};
    pattern.steps = beats;
    std::vector<std::pair<std::int32_t, Drum>> hits;
    for (std::int32_t i = 0; i < beats; ++i) hits.emplace_back(i, Drum::kick);
    pattern.bars.push_back(barOf(beats, hits));
    return pattern;
}

/// A stretch of transport: it rolls from `fromBeat` for `beats`, with the drums on or
/// off and the groove given or not.
struct Stretch {
    double fromBeat;
    double beats;
    bool on = true;
    bool groove = true;
    std::uint32_t numerator = 4;
};

/// Plays the stretches at 120 bpm in 64-frame blocks and lists the hits as
/// "beat:lane", the beat rounded from the block that held it (a block is 1/375 beat).
std::string hitsOf(DrumPattern const& pattern, std::int32_t fill, std::vector<Stretch> const& stretches,
                   DrumPlayer& player) {
    kv::AudioBuffer out(2, 64);
    std::string log;
    DrumPlayer::Settings const settings{.volume = 0.5f, .fill = fill};
    for (Stretch const& stretch : stretches) {
        auto const blocks = static_cast<std::int64_t>(std::llround(stretch.beats * 375.0));
        for (std::int64_t b = 0; b < blocks; ++b) {
            kv::Transport const transport{.tempoBpm = 120.0,
                                          .numerator = stretch.numerator,
                                          .denominator = 4,
                                          .beatPosition = stretch.fromBeat + static_cast<double>(b) / 375.0,
                                          .playing = true};
            std::array<std::uint32_t, kv::drums::drumCount> before{};
            for (std::size_t lane = 0; lane < before.size(); ++lane)
                before[lane] = player.kit().hitCount(static_cast<Drum>(lane));
            {
                kv::test::AudioThreadScope audio("DrumPlayer::process");
                player.process(out.block(), transport, stretch.groove ? &pattern : nullptr, settings,
                               stretch.on);
            }
            for (std::size_t lane = 0; lane < before.size(); ++lane)
                for (auto n = before[lane]; n < player.kit().hitCount(static_cast<Drum>(lane)); ++n)
                    log += std::to_string(std::lround(transport.beatPosition + 0.5 / 375.0)) + ":" +
                           std::string(kv::drums::drumNames[lane]) + " ";
        }
    }
    return log;
}

struct PlayerCase {
    char const* what;
    DrumPattern pattern;
    std::int32_t fill;
    std::vector<Stretch> stretches;
    char const* hits;
};

class DrumPlayerCases : public testing::TestWithParam<PlayerCase> {};

TEST_P(DrumPlayerCases, PlaysTheBarsTheTransportReaches) {
    PlayerCase const& c = GetParam();
    DrumPlayer player;
    player.prepare(rate);
    EXPECT_EQ(hitsOf(c.pattern, c.fill, c.stretches, player), c.hits);
}

INSTANTIATE_TEST_SUITE_P(
    Grooves, DrumPlayerCases,
    testing::Values(
        PlayerCase{"starts with the transport", cycle(), 0, {{0.0, 16.0}}, "0:kick 4:snare 8:rim 12:clap "},
        // Switched on at 5.3 while rolling: in at the bar line at 8 with bar 2, and no
        // landing there although a fill every 2 would put one in bar 2.
        PlayerCase{"switched on while rolling",
                   cycle(),
                   2,
                   {{0.0, 5.3, false}, {5.3, 14.6}},
                   "8:rim 12:tomHigh 16:kick 16:crash "},
        PlayerCase{
            "fill every four",
            cycle(),
            4,
            {{0.0, 52.0}},
            "0:kick 4:snare 8:rim 12:tomHigh 16:kick 16:crash 20:snare 24:rim 28:tomHigh 32:kick 32:crash "
            "36:snare 40:rim 44:tomHigh 48:kick 48:crash "},
        PlayerCase{"a jump back replays bar 0",
                   cycle(),
                   0,
                   {{0.0, 16.0}, {0.0, 1.0}},
                   "0:kick 4:snare 8:rim 12:clap 0:kick "},
        PlayerCase{"three four groove on four four",
                   kicks(3),
                   0,
                   {{0.0, 8.0}},
                   "0:kick 1:kick 2:kick 4:kick 5:kick 6:kick "},
        PlayerCase{"four four groove on three four",
                   kicks(4),
                   0,
                   {{0.0, 6.0, true, true, 3}},
                   "0:kick 1:kick 2:kick 3:kick 4:kick 5:kick "},
        PlayerCase{"switched off and on again waits for the bar line",
                   cycle(),
                   0,
                   {{0.0, 5.0}, {5.0, 1.0, false}, {6.0, 6.0}},
                   "0:kick 4:snare 8:rim "},
        PlayerCase{"no groove plays nothing", cycle(), 4, {{0.0, 8.0, true, false}}, ""}),
    [](auto const& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

/// The player's output over a rolling transport from `fromBeat`, at `tempo`, in blocks of
/// `block` frames.
std::vector<float> drumsOut(DrumPlayer& player, DrumPattern const* pattern, double fromBeat, double tempo,
                            std::uint64_t frames, std::uint64_t block, bool on = true) {
    kv::AudioBuffer out(2, frames);
    {
        kv::test::AudioThreadScope audio("DrumPlayer::process");
        for (std::uint64_t at = 0; at < frames; at += block) {
            std::uint64_t const n = std::min(block, frames - at);
            kv::Transport const transport{
                .tempoBpm = tempo,
                .beatPosition = fromBeat + static_cast<double>(at) * tempo / 60.0 / rate,
                .playing = true};
            player.process(out.block().subBlock(at, n), transport, pattern, {.volume = 1.0f}, on);
        }
    }
    return {out.channel(0), out.channel(0) + frames};
}

std::uint64_t firstSound(std::vector<float> const& x) {
    std::uint64_t i = 0;
    while (i < x.size() && x[i] == 0.0f) ++i;
    return i;
}

TEST(DrumPlayer, HitsLandOnTheFirstFrameAtOrAfterTheirTime) {
    DrumPattern const groove = kicks(4);
    DrumPlayer player;
    player.prepare(rate);
    // A fresh transport at beat 0: the first step on frame 0.
    EXPECT_EQ(firstSound(drumsOut(player, &groove, 0.0, 120.0, 256, 64)), 0u);
    // From beat 0.3 at 110 bpm the beat-1 kick is 0.7 beats in: 18327.27 frames.
    player.reset();
    EXPECT_EQ(firstSound(drumsOut(player, &groove, 0.3, 110.0, 20000, 100)), 18328u);
}

TEST(DrumPlayer, StoppingLetsTheDrumsRingOut) {
    DrumPattern const groove = kicks(4);
    DrumPlayer player;
    player.prepare(rate);
    drumsOut(player, &groove, 0.0, 120.0, 480, 480);
    ASSERT_TRUE(player.kit().sounding());
    // Switched off: no new hit at beat 1, but the kick from beat 0 keeps sounding.
    std::vector<float> const tail = drumsOut(player, &groove, 0.01, 120.0, 48000, 512, false);
    EXPECT_GT(kv::test::rms(tail, 0, 4800), 0.01);
    EXPECT_EQ(player.kit().hitCount(Drum::kick), 1u);
    EXPECT_LT(kv::test::rms(tail, 40000, 48000), kv::test::rms(tail, 0, 4800) * 0.1);
}

}  // namespace

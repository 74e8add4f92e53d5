#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/dsp/Metronome.h"

using kv::Transport;
using kv::dsp::Metronome;
using Kind = kv::dsp::Metronome::Kind;

namespace {

using kv::test::rate;

/// One pass of a rolling transport from `fromBeat`, `frames` long, through the metronome
/// in blocks of `block` frames; gives channel 0.
std::vector<float> clicks(Metronome& metronome, Metronome::Settings const& settings, double fromBeat,
                          std::uint64_t frames, std::uint64_t block, double tempo = 120.0,
                          std::uint32_t numerator = 4, std::uint32_t denominator = 4) {
    kv::AudioBuffer out(2, frames);
    {
        kv::test::AudioThreadScope audio("Metronome::process");
        for (std::uint64_t at = 0; at < frames; at += block) {
            std::uint64_t const n = std::min(block, frames - at);
            Transport const transport{
                .tempoBpm = tempo,
                .numerator = numerator,
                .denominator = denominator,
                .beatPosition = fromBeat + static_cast<double>(at) * tempo / 60.0 / rate,
                .playing = true};
            metronome.process(out.block().subBlock(at, n), transport, settings, true);
        }
    }
    return {out.channel(0), out.channel(0) + frames};
}

/// Where each click starts (a sound after at least 100 silent frames) and which click it
/// is, told by its frequency: 1760, 1320 or 990 Hz.
struct Onset {
    std::uint64_t frame;
    Kind kind;
};

std::vector<Onset> onsets(std::vector<float> const& x) {
    std::vector<Onset> found;
    std::uint64_t quiet = 100;
    for (std::uint64_t i = 0; i < x.size(); ++i) {
        if (x[i] == 0.0f) {
            ++quiet;
            continue;
        }
        if (quiet >= 100) {
            int rises = 0;
            for (std::uint64_t j = i + 1; j < std::min<std::uint64_t>(x.size(), i + 1920); ++j)
                rises += x[j - 1] < 0.0f && x[j] >= 0.0f;
            double const hz = rises / 0.04;
            Kind const kind = hz > 1540 ? Kind::accent : hz > 1155 ? Kind::beat : Kind::subdivision;
            found.push_back({i, kind});
        }
        quiet = 0;
    }
    return found;
}

std::string describe(std::vector<Onset> const& list) {
    std::string text;
    for (Onset const& onset : list)
        text += std::to_string(onset.frame) + "ABS"[static_cast<int>(onset.kind)] + " ";
    return text;
}

struct TickCase {
    char const* what;
    std::int32_t subdivision;
    std::uint32_t numerator, denominator;
    bool accent;
    char const* kinds;  ///< one bar's ticks: A accent, B beat, S subdivision
};

class MetronomeTicks : public testing::TestWithParam<TickCase> {};

// One bar at 120 bpm, rendered: the onsets must fall every tick length on the exact
// frame and carry the right click.
TEST_P(MetronomeTicks, OneBarClicksTheKindsInOrder) {
    TickCase const& c = GetParam();
    Metronome metronome;
    metronome.prepare(rate);
    std::int32_t const used = std::clamp(c.subdivision, 1, 4);
    double const tickFrames = 4.0 / c.denominator / used * 24000.0;  // a quarter note is 24000 frames
    auto const frames =
        static_cast<std::uint64_t>(tickFrames * static_cast<double>(std::string(c.kinds).size()));
    std::vector<float> const out =
        clicks(metronome, {.volume = 0.5f, .subdivision = c.subdivision, .accent = c.accent}, 0.0, frames,
               512, 120.0, c.numerator, c.denominator);
    std::string expected;
    for (std::size_t i = 0; c.kinds[i] != 0; ++i)
        expected +=
            std::to_string(static_cast<std::uint64_t>(std::llround(tickFrames * static_cast<double>(i)))) +
            c.kinds[i] + " ";
    EXPECT_EQ(describe(onsets(out)), expected);
}

INSTANTIATE_TEST_SUITE_P(Bars, MetronomeTicks,
                         testing::Values(TickCase{"eighths with accent", 2, 4, 4, true, "ASBSBSBS"},
                                         TickCase{"six eight", 1, 6, 8, true, "ABBBBBABBBBB"},
                                         TickCase{"subdivision 0 reads as 1", 0, 4, 4, true, "ABBB"},
                                         TickCase{"subdivision 7 reads as 4", 7, 4, 4, true,
                                                  "ASSSBSSSBSSSBSSS"},
                                         TickCase{"accent off", 1, 3, 4, false, "BBBBBB"}),
                         [](auto const& info) {
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(Metronome, KindOfCountsBeatsAndBarsBelowZero) {
    // The count-in's ticks are negative: floor division keeps the bar grid.
    EXPECT_EQ(Metronome::kindOf(-4, 1, 4, true), Kind::accent);
    EXPECT_EQ(Metronome::kindOf(-3, 1, 4, true), Kind::beat);
    EXPECT_EQ(Metronome::kindOf(-1, 2, 4, true), Kind::subdivision);
    EXPECT_EQ(Metronome::kindOf(-8, 2, 4, true), Kind::accent);
    EXPECT_EQ(Metronome::kindOf(-6, 2, 4, true), Kind::beat);
    EXPECT_EQ(Metronome::kindOf(5, 1, 0, true), Kind::accent);  // no bar length: every beat leads
}

struct ClickCase {
    Metronome::Settings settings;
    double startBeat;  ///< the tick sounding at frame 0
    double hz;
    float level;
};

// The click's waveform against its definition: a sine from phase 0 that starts at the
// tick's frame, lasts 40 ms (1920 frames at 48 kHz) and decays with an 8 ms time
// constant. A wrong pitch drifts by whole cycles, a wrong decay misses by more than the
// tolerance within a few hundred frames.
TEST(Metronome, ClicksHaveTheirPitchLevelLengthAndDecay) {
    std::array const cases{
        ClickCase{{.volume = 0.5f, .subdivision = 1, .accent = true}, 0.0, 1760.0, 1.0f},
        ClickCase{{.volume = 0.5f, .subdivision = 1, .accent = false}, 0.0, 1320.0, 0.6f},
        ClickCase{{.volume = 1.0f, .subdivision = 1, .accent = true}, 1.0, 1320.0, 0.6f},
        ClickCase{{.volume = 1.0f, .subdivision = 2, .accent = true}, 0.5, 990.0, 0.35f},
    };
    for (ClickCase const& c : cases) {
        SCOPED_TRACE(c.hz);
        Metronome metronome;
        metronome.prepare(rate);
        std::vector<float> const out = clicks(metronome, c.settings, c.startBeat, 4000, 4000);
        double worst = 0.0;
        for (std::uint64_t i = 0; i < 1920; ++i) {
            double const expected =
                std::sin(2.0 * std::numbers::pi * c.hz * static_cast<double>(i + 1) / rate) * c.level *
                c.settings.volume * std::exp(-static_cast<double>(i) / (0.008 * rate));
            worst = std::max(worst, std::abs(out[i] - expected));
        }
        EXPECT_LT(worst, 2e-3 * c.level * c.settings.volume);
        EXPECT_NE(out[1919], 0.0f);
        for (std::uint64_t i = 1920; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "frame " << i;
    }
}

TEST(Metronome, CountInClicksBelowTheLimitOnly) {
    // The drums alone: the engine's clock starts at beat -4 and the clicks stop at 0.
    Metronome metronome;
    metronome.prepare(rate);
    std::vector<float> const out =
        clicks(metronome, {.volume = 1.0f, .subdivision = 1, .accent = true, .clickUntil = 0.0}, -4.0,
               8 * 24000, 512);
    EXPECT_EQ(describe(onsets(out)), "0A 24000B 48000B 72000B ");
}

TEST(Metronome, OutputIsTheSameForAnyBlockSizeAndATickOnAFirstFrameSoundsOnce) {
    // 6000-frame blocks start exactly on sixteenth ticks; 441 and 1 cut them anywhere.
    Metronome::Settings const settings{.volume = 1.0f, .subdivision = 4, .accent = true};
    Metronome reference;
    reference.prepare(rate);
    std::vector<float> const whole = clicks(reference, settings, 0.0, 48000, 48000, 120.0);
    EXPECT_EQ(onsets(whole).size(), 8u);  // two beats of sixteenths
    for (std::uint64_t block : {6000u, 441u, 1u}) {
        SCOPED_TRACE(block);
        Metronome metronome;
        metronome.prepare(rate);
        EXPECT_EQ(clicks(metronome, settings, 0.0, 48000, block, 120.0), whole);
    }
}

TEST(Metronome, AStoppedTransportLetsTheClickFinishAndForgetsTheTick) {
    Metronome::Settings const settings{.volume = 1.0f};
    Metronome continuous;
    continuous.prepare(rate);
    std::vector<float> const whole = clicks(continuous, settings, 0.0, 2400, 2400);

    Metronome metronome;
    metronome.prepare(rate);
    kv::AudioBuffer out(1, 2400);
    Transport rolling{.beatPosition = 0.0, .playing = true};
    Transport stopped = rolling;
    stopped.playing = false;
    {
        kv::test::AudioThreadScope audio("Metronome::process");
        metronome.process(out.block().subBlock(0, 64), rolling, settings, true);
        metronome.process(out.block().subBlock(64, 2336), stopped, settings, true);
    }
    for (std::uint64_t i = 0; i < 2400; ++i) ASSERT_EQ(out.channel(0)[i], whole[i]) << "frame " << i;

    // Played again from the same beat, the forgotten tick clicks again.
    kv::AudioBuffer again(1, 64);
    metronome.process(again.block(), rolling, settings, true);
    EXPECT_EQ(again.channel(0)[1], whole[1]);
}

TEST(Metronome, ResetEndsTheClickAndForgetsTheLastTick) {
    Metronome::Settings const settings{.volume = 1.0f};
    Metronome metronome;
    metronome.prepare(rate);
    std::vector<float> const first = clicks(metronome, settings, 0.0, 64, 64);
    metronome.reset();
    EXPECT_FALSE(metronome.isClicking());
    // The same stretch again (a fresh offline render): the tick at beat 0 sounds anew.
    EXPECT_EQ(clicks(metronome, settings, 0.0, 64, 64), first);
    metronome.reset();
    kv::AudioBuffer out(1, 64);
    metronome.process(out.block(), {.beatPosition = 0.5, .playing = true}, settings, false);
    EXPECT_EQ(kv::test::Samples(out.channel(0), out.channel(0) + 64), kv::test::Samples(64, 0.0f));
}

TEST(Metronome, AJumpBackClicksTheTickAgain) {
    Metronome::Settings const settings{.volume = 1.0f};
    Metronome metronome;
    metronome.prepare(rate);
    std::vector<float> const first = clicks(metronome, settings, 0.0, 24000, 512);
    EXPECT_EQ(clicks(metronome, settings, 0.0, 24000, 512), first);
}

}  // namespace

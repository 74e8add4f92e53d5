#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "AudioThreadGuard.h"
#include "Measures.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/drums/DrumKit.h"

using kv::drums::Drum;
using kv::drums::DrumKit;

namespace {

using kv::test::rate;
constexpr std::array<float, 5> unity{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

DrumKit preparedKit() {
    DrumKit kit;
    kit.prepare(rate);
    return kit;
}

/// `frames` of the kit's sound in a block of `channels` channels, at full volume.
kv::test::Channels sound(DrumKit& kit, std::uint64_t frames, std::uint64_t channels = 2,
                         std::array<float, 5> const& levels = unity, float volume = 1.0f) {
    kv::AudioBuffer out(channels, frames);
    {
        kv::test::AudioThreadScope audio("DrumKit::render");
        kit.render(out.block(), 0, frames, volume, levels);
    }
    kv::test::Channels result;
    for (std::uint64_t c = 0; c < channels; ++c) result.emplace_back(out.channel(c), out.channel(c) + frames);
    return result;
}

TEST(DrumKit, TablesAndKitNames) {
    EXPECT_EQ(kv::drums::kits[1].id, "room");
    EXPECT_EQ(kv::drums::kits[2].name, "Warm");
    EXPECT_EQ(kv::drums::drumGroups[4].id, "cymbals");
    EXPECT_EQ(kv::drums::kitIndex("tight"), 0u);
    EXPECT_EQ(kv::drums::kitIndex("room"), 1u);
    EXPECT_EQ(kv::drums::kitIndex("warm"), 2u);
    EXPECT_EQ(kv::drums::kitIndex("Warm"), 0u);
    EXPECT_EQ(kv::drums::kitIndex(""), 0u);
}

TEST(DrumKit, AHitWithoutVelocityOrOutsideTheLanesChangesNothing) {
    DrumKit kit = preparedKit();
    {
        kv::test::AudioThreadScope audio("DrumKit::hit");
        kit.hit(Drum::kick, 0.0f);
        kit.hit(Drum::snare, -1.0f);
        kit.hit(Drum::hat, std::numeric_limits<float>::quiet_NaN());
        kit.hit(static_cast<Drum>(11), 1.0f);
        kit.hit(static_cast<Drum>(-1), 1.0f);
    }
    EXPECT_FALSE(kit.sounding());
    for (std::size_t lane = 0; lane < kv::drums::drumCount; ++lane)
        EXPECT_EQ(kit.hitCount(static_cast<Drum>(lane)), 0u);
    EXPECT_EQ(kv::test::peak(sound(kit, 256)), 0.0f);
}

TEST(DrumKit, QuickHitsReleaseTheEarlierVoiceAndReuseTheTwo) {
    DrumKit kit = preparedKit();
    kit.hit(Drum::snare, 1.0f);
    sound(kit, 100);
    kit.hit(Drum::snare, 0.8f);
    sound(kit, 100);
    DrumKit::Voice const* first = &kit.voice(Drum::snare, 0);
    DrumKit::Voice const* second = &kit.voice(Drum::snare, 1);
    if (!first->releasing) std::swap(first, second);  // whichever the first hit took
    EXPECT_TRUE(first->active && first->releasing);
    EXPECT_TRUE(second->active && !second->releasing);
    // The release is 6 ms: 100 frames took the first voice's gain down by exp(-100 / 288).
    EXPECT_NEAR(first->gain, std::exp(-100.0 / (0.006 * rate)), 1e-3);

    kit.hit(Drum::snare, 0.5f);  // restarts the first hit's voice
    EXPECT_TRUE(first->active && !first->releasing);
    EXPECT_EQ(first->gain, 0.5f);
    EXPECT_TRUE(second->releasing);
    EXPECT_EQ(kit.hitCount(Drum::snare), 3u);
}

TEST(DrumKit, AClosedHatChokesTheOpenHatButNotTheOtherWay) {
    DrumKit kit = preparedKit();
    kit.hit(Drum::openHat, 1.0f);
    sound(kit, 480);
    kit.hit(Drum::hat, 1.0f);
    // A 4 ms time constant: gone (below 1e-4) within 9.2 time constants, ~37 ms.
    sound(kit, static_cast<std::uint64_t>(0.038 * rate));
    for (std::size_t v = 0; v < 2; ++v) EXPECT_FALSE(kit.voice(Drum::openHat, v).active);
    EXPECT_TRUE(kit.voice(Drum::hat, 1).active);

    DrumKit other = preparedKit();
    other.hit(Drum::hat, 1.0f);
    sound(other, 48);
    other.hit(Drum::openHat, 1.0f);
    EXPECT_TRUE(other.voice(Drum::hat, 1).active);
    EXPECT_FALSE(other.voice(Drum::hat, 1).releasing);
    // Left alone, the open hat rings far longer than the choke allows.
    sound(other, static_cast<std::uint64_t>(0.038 * rate));
    EXPECT_TRUE(other.voice(Drum::openHat, 1).active);
}

TEST(DrumKit, PanGivesFullLevelToOneSideAndTheAverageInMono) {
    // The crash pans to -0.35: 1.0 left, 0.65 right; a mono block takes 0.825; further
    // channels take the average too.
    DrumKit stereo = preparedKit();
    DrumKit mono = preparedKit();
    DrumKit wide = preparedKit();
    for (DrumKit* kit : {&stereo, &mono, &wide}) kit->hit(Drum::crash, 1.0f);
    auto const lr = sound(stereo, 2000, 2);
    auto const m = sound(mono, 2000, 1);
    auto const three = sound(wide, 2000, 3);
    ASSERT_GT(kv::test::peak(lr[0]), 0.05f);
    for (std::uint64_t i = 0; i < 2000; ++i) {
        ASSERT_NEAR(lr[1][i], 0.65f * lr[0][i], 1e-6f) << i;
        ASSERT_NEAR(m[0][i], 0.825f * lr[0][i], 1e-6f) << i;
        ASSERT_NEAR(three[2][i], 0.825f * lr[0][i], 1e-6f) << i;
    }
}

TEST(DrumKit, VolumeAndGroupLevelsScaleTheirLanesOnly) {
    for (std::size_t lane = 0; lane < kv::drums::drumCount; ++lane) {
        SCOPED_TRACE(kv::drums::drumNames[lane]);
        std::size_t const group = kv::drums::drumGroupOf[lane];
        DrumKit full = preparedKit();
        DrumKit scaled = preparedKit();
        DrumKit muted = preparedKit();
        for (DrumKit* kit : {&full, &scaled, &muted}) kit->hit(static_cast<Drum>(lane), 1.0f);
        std::array<float, 5> half = unity, others = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, silent = unity;
        half[group] = 0.5f;
        others[group] = 1.0f;
        silent[group] = 0.0f;
        auto const a = sound(full, 1000, 1, others, 0.8f);
        auto const b = sound(scaled, 1000, 1, half, 0.8f);
        EXPECT_GT(kv::test::peak(a[0]), 0.01f);
        for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_NEAR(b[0][i], 0.5f * a[0][i], 1e-6f);
        EXPECT_EQ(kv::test::peak(sound(muted, 1000, 1, silent)[0]), 0.0f);
    }
}

TEST(DrumKit, AKitChangeAffectsOnlyLaterHits) {
    DrumKit changed = preparedKit();
    DrumKit kept = preparedKit();
    changed.hit(Drum::kick, 1.0f);
    kept.hit(Drum::kick, 1.0f);
    changed.setKit(1);
    EXPECT_EQ(sound(changed, 4800), sound(kept, 4800));
    changed.hit(Drum::kick, 1.0f);
    EXPECT_EQ(changed.voice(Drum::kick, 0).recipe, &DrumKit::recipes(1)[0]);
    EXPECT_EQ(changed.voice(Drum::kick, 1).recipe, &DrumKit::recipes(0)[0]);
    changed.setKit(3);
    EXPECT_EQ(changed.kit(), 0u);
}

TEST(DrumKit, EveryHitHasItsOwnNoiseAndAResetRepeatsTheFirst) {
    DrumKit kit = preparedKit();
    kit.hit(Drum::hat, 1.0f);
    auto const first = sound(kit, 24000, 1)[0];
    ASSERT_FALSE(kit.sounding());  // the closed hat is over within half a second
    kit.hit(Drum::hat, 1.0f);
    auto const second = sound(kit, 24000, 1)[0];
    // The same envelope and filter with other noise: alike in level, unlike in detail.
    EXPECT_NEAR(kv::test::levelDb(first, 0, 2400), kv::test::levelDb(second, 0, 2400), 1.5);
    EXPECT_GT(kv::test::differenceDb(first, second, 0, 2400), kv::test::levelDb(first, 0, 2400));
    kit.reset();
    kit.hit(Drum::hat, 1.0f);
    EXPECT_EQ(sound(kit, 24000, 1)[0], first);
}

/// The positive peaks of a signal in [from, to): frame and value.
std::vector<std::pair<std::uint64_t, float>> crests(std::vector<float> const& x, std::uint64_t from,
                                                    std::uint64_t to) {
    std::vector<std::pair<std::uint64_t, float>> found;
    for (std::uint64_t i = from + 1; i + 1 < to; ++i)
        if (x[i] > 0.0f && x[i] >= x[i - 1] && x[i] > x[i + 1]) found.emplace_back(i, x[i]);
    return found;
}

// The tight kick after its sweep: the tone settles at 48 Hz (160 Hz swept away with a
// 35 ms time constant) and decays with 0.2 s. The noise part is long gone by 0.3 s.
TEST(DrumKit, TheKickSweepsDownToItsEndPitchAndDecaysWithItsTimeConstant) {
    DrumKit kit = preparedKit();
    kit.hit(Drum::kick, 1.0f);
    auto const out = sound(kit, 36000, 1)[0];
    auto const peaks = crests(out, static_cast<std::uint64_t>(0.3 * rate), 36000);
    ASSERT_GE(peaks.size(), 10u);
    double const periods = static_cast<double>(peaks.size() - 1);
    double const hz = periods * rate / static_cast<double>(peaks.back().first - peaks.front().first);
    EXPECT_NEAR(hz, 48.0, 0.3);
    double const seconds = static_cast<double>(peaks.back().first - peaks.front().first) / rate;
    double const tau = seconds / std::log(peaks.front().second / peaks.back().second);
    EXPECT_NEAR(tau, 0.2, 0.004);
    // At 0.3 s the envelope is exp(-1.5) of the full-velocity tone.
    EXPECT_NEAR(peaks.front().second, std::exp(-static_cast<double>(peaks.front().first) / (0.2 * rate)),
                0.01);
}

// The clap sounds its noise three times, 11 ms apart: between bursts it falls with 6 ms,
// at each burst it jumps back, and after the last it falls with the clap's 0.12 s.
TEST(DrumKit, TheClapRepeatsItsNoiseBurst) {
    DrumKit kit = preparedKit();
    kit.hit(Drum::clap, 1.0f);
    auto const out = sound(kit, 4800, 1)[0];
    auto const window = [&](double ms) {  // 2 ms of band-passed noise
        auto const at = static_cast<std::uint64_t>(ms * 0.001 * rate);
        return kv::test::rms(out, at, at + 96);
    };
    // exp(-7 / 6) is 0.31 between bursts; exp(-7 / 120) is 0.94 after the last.
    EXPECT_GT(window(1.0), 2.0 * window(8.0));
    EXPECT_GT(window(12.0), 2.0 * window(19.0));
    EXPECT_GT(window(12.0), 0.6 * window(1.0));
    EXPECT_GT(window(23.0), 0.6 * window(1.0));
    EXPECT_GT(window(30.0), 0.6 * window(23.0));
}

TEST(DrumKit, ResetSilencesEverything) {
    DrumKit kit = preparedKit();
    kit.hit(Drum::crash, 1.0f);
    kit.hit(Drum::tomLow, 1.0f);
    EXPECT_TRUE(kit.sounding());
    kit.reset();
    EXPECT_FALSE(kit.sounding());
    EXPECT_EQ(kit.hitCount(Drum::crash), 0u);
    EXPECT_EQ(kv::test::peak(sound(kit, 256)), 0.0f);
}

}  // namespace

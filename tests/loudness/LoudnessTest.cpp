/*
 * Checks two separate things: the plain power meter kv::loudness::measure, and sessionFromJson,
 * which turns several kinds of JSON into a session. The meter tests feed it buffers from tone and
 * compare with levels worked out by hand, where a full-scale square wave reads 0 dB. The JSON test
 * passes one rig through in different wrappings and reads the shared error text after each
 * refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/loudness/Loudness.h"
#include "kv/render/SessionFromJson.h"
#include "kv/registry/ModuleRegistry.h"

namespace {

using kv::test::rate;

kv::AudioBuffer tone(std::size_t channels, std::size_t frames, double hz, float amplitude,
                     bool square = false) {
    kv::AudioBuffer buffer(channels, frames);
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < frames; ++i) {
            double const s = std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate);
            // Zero counts as positive, so the square wave has no sample at 0 and its power is
            // exactly the amplitude squared.
            buffer.channel(c)[i] = amplitude * static_cast<float>(square ? (s >= 0 ? 1.0 : -1.0) : s);
        }
    return buffer;
}

// A full-scale sine has a mean square of 0.5, or -3.01 dB. One channel and two read the same, so
// channels are averaged and not summed, and 60 Hz reads like 997 Hz, so there is no frequency
// weighting. Silence and an empty buffer both give the floor of -120.
TEST(Loudness, ReferenceSignals) {
    EXPECT_NEAR(kv::loudness::measure(tone(1, 48000, 997.0, 1.0f).block(), rate), -3.01f, 0.01f);
    EXPECT_NEAR(kv::loudness::measure(tone(2, 48000, 60.0, 1.0f).block(), rate), -3.01f, 0.01f);
    EXPECT_NEAR(kv::loudness::measure(tone(1, 48000, 100.0, 1.0f, true).block(), rate), 0.0f, 0.001f);
    EXPECT_EQ(kv::loudness::measure(kv::AudioBuffer(2, 48000).block(), rate), -120.0f);
    EXPECT_EQ(kv::loudness::measure(kv::AudioBuffer(0, 0).block(), rate), -120.0f);
    EXPECT_NEAR(kv::loudness::measure(tone(1, 4800, 1000.0, 0.5f).block(), rate), -9.03f, 0.02f)
        << "shorter than 400 ms: one window over all of it";
}

TEST(Loudness, OneSidedStereoAndTheLouderHalf) {
    kv::AudioBuffer both = tone(2, 48000, 440.0, 0.5f);
    float const full = kv::loudness::measure(both.block(), rate);
    std::fill_n(both.channel(1), 48000, 0.0f);
    // With one of two equal channels silent the average power halves: 10 * log10(0.5) = -3.0103
    // dB.
    EXPECT_NEAR(kv::loudness::measure(both.block(), rate), full - 3.0103f, 0.01f);

    // 4 s of silence, then 4 s of tone: only two windows of the louder half straddle the edge.
    kv::AudioBuffer halfSilent = tone(1, 8 * 48000, 440.0, 0.5f);
    std::fill_n(halfSilent.channel(0), 4 * 48000, 0.0f);
    // An average over all 8 s would read about 3 dB below the tone alone, far outside this
    // tolerance.
    EXPECT_NEAR(kv::loudness::measure(halfSilent.block(), rate),
                kv::loudness::measure(tone(1, 48000, 440.0, 0.5f).block(), rate), 0.1f);
}

TEST(SessionFromJson, SessionsRigsAndPresets) {
    kv::ModuleRegistry const registry;
    std::string error;
    kv::json const rig = {{"nodes", kv::json::array()}, {"connections", kv::json::array()}};
    std::optional<kv::json> const fromRig = kv::render::sessionFromJson(rig, registry, error);
    ASSERT_TRUE(fromRig);
    // A bare rig comes back as the rig of the session's first track, unchanged.
    EXPECT_EQ((*fromRig)["tracks"][0]["rig"], rig);

    kv::json const session = {{"tracks", kv::json::array()}, {"version", 1}};
    // An empty optional never equals a value, so this line also fails if the session is refused.
    EXPECT_EQ(kv::render::sessionFromJson(session, registry, error), session);

    kv::json const preset = {{"format", 1}, {"kind", "rig"}, {"rig", rig}};
    std::optional<kv::json> const fromPreset = kv::render::sessionFromJson(preset, registry, error);
    ASSERT_TRUE(fromPreset);
    EXPECT_EQ((*fromPreset)["tracks"][0]["rig"], rig);

    EXPECT_FALSE(
        kv::render::sessionFromJson(kv::json{{"format", 2}, {"kind", "rig"}, {"rig", rig}}, registry, error));
    EXPECT_EQ(error, "this preset was saved by a newer version of Korvel (format 2)");
    EXPECT_FALSE(kv::render::sessionFromJson(kv::json::array(), registry, error));
    EXPECT_EQ(error, "expected a session (with \"tracks\") or a rig (with \"nodes\")");
}

}  // namespace

/*
 * Checks the readers that turn parts of the session JSON into plain value structs for the master,
 * the transport and a track's strip. They report no errors: a missing key or a value of the wrong
 * type leaves the default, and a number out of range moves to the nearest limit. Callers can
 * therefore use the results without checking them again.
 */
#include "kv/base/Json.h"
#include "kv/session/MasterValues.h"
#include "kv/session/TrackStrip.h"
#include "kv/session/TransportValues.h"

#include <gtest/gtest.h>

#include <cmath>

using kv::json;

namespace {

TEST(SectionReaders, AnEmptySessionReadsAsTheDefaults) {
    kv::session::MasterValues const master = kv::session::readMaster(json::object());
    EXPECT_FALSE(master.mute);
    EXPECT_TRUE(master.limiter);
    EXPECT_EQ(master.gainDb, 0.0f);
    // A list instead of an object stands for a session of the wrong type, and it reads like an
    // empty one.
    kv::session::TransportValues const transport = kv::session::readTransport(json::array());
    EXPECT_EQ(transport.tempo, 120.0f);
    EXPECT_EQ(transport.numerator, 4);
    EXPECT_EQ(transport.metronome.volumeDb, -12.0f);
    EXPECT_EQ(transport.trainer.start, 80.0f);
}

TEST(SectionReaders, TransportValuesAreClampedAndWrongTypesIgnored) {
    // Mixes values beyond their range, values of the wrong type and valid ones, so that one bad
    // entry is seen not to disturb its neighbours.
    json const session = {{"transport",
                           {{"tempo", 1000.0},
                            {"timeSignature", {7, 3}},
                            {"metronome", {{"volume", 6.0}, {"countIn", 9}, {"accent", "yes"}}},
                            {"drums", {{"kit", "warm"}, {"levels", {{"snare", -90.0}}}, {"pattern", "a.json"}}},
                            {"trainer", {{"drive", "backing"}, {"speed", {{"start", 10.0}}}}}}}};
    kv::session::TransportValues const read = kv::session::readTransport(session);
    EXPECT_EQ(read.tempo, 300.0f);
    // The two halves of the time signature are judged separately: 7 is kept although the 3 beside
    // it is replaced by 4.
    EXPECT_EQ(read.numerator, 7);
    EXPECT_EQ(read.denominator, 4);  // 3 is no note value
    EXPECT_EQ(read.metronome.volumeDb, 0.0f);
    EXPECT_EQ(read.metronome.countInBars, 4);
    // "yes" is text and not a boolean, so the default of true stays.
    EXPECT_TRUE(read.metronome.accent);
    EXPECT_EQ(read.drums.kit, "warm");
    // The snare sits at index 1 of the levels, and -90 dB is raised to the floor of -60 dB.
    EXPECT_EQ(read.drums.levelsDb[1], -60.0f);
    EXPECT_EQ(read.drums.pattern, "a.json");
    EXPECT_TRUE(read.trainer.speedMode);
    EXPECT_EQ(read.trainer.start, 50.0f);  // the speed range starts at 50 %
    // The session gives no target, so the default stays although start in the same group was set.
    EXPECT_EQ(read.trainer.target, 100.0f);
}

TEST(SectionReaders, TrackStripReadsLevelsSwitchesAndInput) {
    struct Case {
        char const* what;
        json track;
        float gainDb, pan, inputGainDb;
        // The input channels for the two sides, counted from 0.
        std::int32_t first, second;
        bool mute;
    };
    // A single entry in channels is used for both sides, so {3} reads as 3 and 3. A mute of 1 is a
    // number and not a boolean, so it reads as false, and a pan of 3.0 is cut to 1.0.
    Case const cases[] = {
        {"empty", json::object(), 0.0f, 0.0f, 0.0f, 0, 0, false},
        {"pan clamped, mute", {{"gain", -6.0}, {"pan", 3.0}, {"mute", true}}, -6.0f, 1.0f, 0.0f, 0, 0, true},
        {"one channel feeds both", {{"input", {{"gain", 4.0}, {"channels", {3}}}}}, 0.0f, 0.0f, 4.0f, 3, 3, false},
        {"a text gain reads as 0", {{"gain", "loud"}, {"mute", 1}}, 0.0f, 0.0f, 0.0f, 0, 0, false},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        kv::session::TrackStrip const strip = kv::session::readTrackStrip(test.track);
        EXPECT_EQ(strip.gainDb, test.gainDb);
        EXPECT_EQ(strip.pan, test.pan);
        EXPECT_EQ(strip.inputGainDb, test.inputGainDb);
        EXPECT_EQ(strip.inputChannels[0], test.first);
        EXPECT_EQ(strip.inputChannels[1], test.second);
        EXPECT_EQ(strip.mute, test.mute);
    }
}

}  // namespace

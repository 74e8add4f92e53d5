/*
 * Checks the three reverb tanks on their own: the delay network, the plate and the spring. Each
 * tank is prepared with a sample rate, given settings and then fed a unit impulse or silence. The
 * first non-zero frame on either side reveals the delay lengths, and its height reveals the gains
 * along the path. Further tests compare whole responses, bit for bit or against silence, to check
 * the decay floor, the reset and the stability of long decays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "AudioThreadGuard.h"
#include "kv/modules/reverb/Fdn.h"
#include "kv/modules/reverb/Plate.h"
#include "kv/modules/reverb/Spring.h"

namespace {

using namespace kv::modules::reverb;

struct Response {
    std::vector<float> left, right;
};

/// A tank's response to a unit impulse (or silence).
template <typename Tank>
Response respond(Tank& tank, std::uint64_t frames, float first = 1.0f) {
    // Both sides are allocated before the audio-thread scope opens. The tank is not reset here, so
    // it carries on from whatever an earlier call left in it.
    Response r{std::vector<float>(frames), std::vector<float>(frames)};
    kv::test::AudioThreadScope audio("reverb tank process");
    for (std::uint64_t t = 0; t < frames; ++t) tank.process(t == 0 ? first : 0.0f, r.left[t], r.right[t]);
    return r;
}

// Returns the length of the buffer when it is silent throughout, which the reset test uses as its
// sign of silence.
std::uint64_t firstSoundingFrame(std::vector<float> const& x) {
    for (std::uint64_t t = 0; t < x.size(); ++t)
        if (x[t] != 0.0f) return t;
    return x.size();
}

// Without modulation the delay lengths stay fixed, so impulses arrive on exact frames.
TankSettings still(double decay = 1.0) {
    return TankSettings{.decay = decay, .tone = 6000.0, .modulation = 0.0f};
}

TEST(ReverbTanks, TheNetworkLinesAndGainsFollowTheirLengths) {
    Fdn room;
    room.prepare(48000.0, roomMs);
    room.set(still(1.0));
    EXPECT_EQ(room.lengthSamples(0), 542.0);   // 11.3 ms
    EXPECT_EQ(room.lengthSamples(7), 1618.0);  // 33.7 ms
    // The gain makes a line fall by 60 dB over the decay time: 10^(−3 × 542 / 48000 / 1.0) ≈
    // 0.9250.
    EXPECT_NEAR(room.loopGain(0), 0.9250, 5e-5);
    Fdn hall;
    hall.prepare(48000.0, hallMs);
    EXPECT_EQ(hall.lengthSamples(0), 1781.0);  // 37.1 ms
    EXPECT_EQ(hall.lengthSamples(7), 4661.0);  // 97.1 ms
    // Too short a line is held to the modulation reserve plus 6 samples.
    Fdn tiny;
    tiny.prepare(200.0, roomMs);
    // At 200 Hz the 11.3 ms line would be just 2.26 samples long.
    EXPECT_EQ(tiny.lengthSamples(0), 6.0);
}

TEST(ReverbTanks, TheNetworkSendsEvenLinesLeftAndOddLinesRight) {
    // The four diffusers pass −0.6 of an impulse at once: (−0.6)^4 = 0.1296 enters every
    // line at ±0.5; the outputs take half of each line.
    Fdn room;
    room.prepare(48000.0, roomMs);
    room.set(still());
    Response const r = respond(room, 2000);
    EXPECT_EQ(firstSoundingFrame(r.left), 542u);
    EXPECT_EQ(firstSoundingFrame(r.right), 658u);  // line 1: 13.7 ms
    EXPECT_NEAR(r.left[542], 0.0324f, 1e-6f);
    EXPECT_NEAR(r.right[658], -0.0324f, 1e-6f);
}

TEST(ReverbTanks, ThePlateReadsItsPublishedTapsScaledToTheRate) {
    // The first taps to carry the impulse are the right half's first delay at 266 (left
    // output) and the left half's at 353 (right output), each 0.6 × 0.7 × 0.75² × 0.625².
    struct Case {
        double rate;
        std::uint64_t left, right;
    };
    // Tap positions scale by 48000 / 29761 ≈ 1.613 and are rounded: 266 becomes 429 and 353
    // becomes 569.
    for (Case const c : {Case{29761.0, 266, 353}, Case{48000.0, 429, 569}}) {
        SCOPED_TRACE(c.rate);
        Plate plate;
        plate.prepare(c.rate);
        plate.set(still());
        Response const r = respond(plate, 4000);
        EXPECT_EQ(firstSoundingFrame(r.left), c.left);
        EXPECT_EQ(firstSoundingFrame(r.right), c.right);
        float const first = 0.6f * 0.7f * 0.5625f * 0.390625f;
        EXPECT_NEAR(r.left[c.left], first, 1e-6f);
        EXPECT_NEAR(r.right[c.right], first, 1e-6f);
    }
    Plate plate;
    plate.prepare(29761.0);
    // At 29761 Hz the scale is one, so sample counts come back unchanged.
    for (double n : {142.0, 4453.0, 3163.0}) EXPECT_EQ(plate.scaled(n), static_cast<std::uint64_t>(n));
    plate.prepare(48000.0);
    EXPECT_EQ(plate.scaled(4453), 7182u);
    // 0.1 scales to about 0.16 and would round to zero; a delay is kept at one sample or more.
    EXPECT_EQ(plate.scaled(0.1), 1u);
}

TEST(ReverbTanks, TheSpringsRingWithTheirOwnPeriodsAndCappedFeedback) {
    Spring spring;
    spring.prepare(48000.0);
    spring.set(still(10.0));
    // 10^(−3 × 0.039 / 10) would be 0.9734: held at 0.97.
    EXPECT_FLOAT_EQ(spring.rightSide().feedbackGain, 0.97f);
    // The left side's 33 ms would give about 0.9775, which is capped as well.
    EXPECT_FLOAT_EQ(spring.leftSide().feedbackGain, 0.97f);
    spring.set(still(2.0));
    // A decay of 2 s stays under the cap: about 0.892 for the left side and 0.874 for the right.
    EXPECT_NEAR(spring.leftSide().feedbackGain, std::pow(10.0, -3.0 * 0.033 / 2.0), 1e-6);
    EXPECT_NEAR(spring.rightSide().feedbackGain, std::pow(10.0, -3.0 * 0.039 / 2.0), 1e-6);
    Response const r = respond(spring, 4000);
    EXPECT_EQ(firstSoundingFrame(r.left), 1584u);   // 33 ms
    EXPECT_EQ(firstSoundingFrame(r.right), 1872u);  // 39 ms
}

TEST(ReverbTanks, DecayBelowAFloorActsAsTheFloor) {
    auto same = [](auto& a, auto& b) {
        // Equal floats for 0.01 and 0.05 mean that both are raised to the same floor, which
        // therefore lies at 0.05 or higher.
        a.set(still(0.01));
        b.set(still(0.05));
        Response const x = respond(a, 6000), y = respond(b, 6000);
        EXPECT_EQ(x.left, y.left);
        EXPECT_EQ(x.right, y.right);
    };
    Fdn a, b;
    a.prepare(48000.0, hallMs);
    b.prepare(48000.0, hallMs);
    same(a, b);
    Plate c, d;
    c.prepare(48000.0);
    d.prepare(48000.0);
    same(c, d);
    Spring e, f;
    e.prepare(48000.0);
    f.prepare(48000.0);
    same(e, f);
}

TEST(ReverbTanks, AfterResetSilenceGivesExactSilence) {
    TankSettings const moving{.decay = 10.0, .tone = 16000.0, .modulation = 1.0f};
    Fdn fdn;
    fdn.prepare(48000.0, hallMs);
    Plate plate;
    plate.prepare(48000.0);
    Spring spring;
    spring.prepare(48000.0);
    fdn.set(moving);
    plate.set(moving);
    spring.set(moving);
    (void)respond(fdn, 3000);
    (void)respond(plate, 3000);
    (void)respond(spring, 3000);
    fdn.reset();
    plate.reset();
    spring.reset();
    // 20000 frames are several times the hall's longest line of 4661, so a sample left in any of
    // its lines would have reached an output by then.
    for (Response const& r :
         {respond(fdn, 20000, 0.0f), respond(plate, 20000, 0.0f), respond(spring, 20000, 0.0f)}) {
        EXPECT_EQ(firstSoundingFrame(r.left), r.left.size());
        EXPECT_EQ(firstSoundingFrame(r.right), r.right.size());
    }
}

TEST(ReverbTanks, ALongDecayRingsAndStaysBounded) {
    TankSettings const longest{.decay = 10.0, .tone = 16000.0, .modulation = 1.0f};
    Fdn fdn;
    fdn.prepare(48000.0, hallMs);
    fdn.set(longest);
    Plate plate;
    plate.prepare(48000.0);
    plate.set(longest);
    for (Response const& r : {respond(fdn, 96000), respond(plate, 96000)}) {
        float late = 0.0f, loudest = 0.0f;
        for (std::uint64_t t = 0; t < r.left.size(); ++t) {
            loudest = std::max(loudest, std::abs(r.left[t]));
            // Just the last 0.2 s of the two seconds count as late.
            if (t > 86400) late = std::max(late, std::abs(r.left[t]));
        }
        EXPECT_GT(late, 1e-4f);  // still ringing after 1.8 s
        EXPECT_LT(loudest, 1.0f);
    }
}

}  // namespace

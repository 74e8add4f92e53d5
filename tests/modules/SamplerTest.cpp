/*
 * Plays ramp files through a Sampler and checks speed, level, looping, voice choking and event
 * timing. Each source sample holds its own frame number, so an output value tells both where a
 * voice is reading and how loud it is. SamplerRig turns zones into an instrument, hands it to a
 * prepared module and then runs process() one block at a time. Voices, pedal and round-robin state
 * carry over from block to block, so the block() calls of a test form one timeline whose lengths
 * add up.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "AudioThreadGuard.h"
#include "InstrumentFiles.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/instrument/Sampler.h"

namespace {

using kv::json;
using kv::modules::Sampler;
using kv::test::rate;
// Two seconds at 48 kHz. Integers of this size are exact in a float, so the ramp loses no
// precision towards its end.
constexpr std::size_t sampleFrames = 96000;

struct Event {
    std::uint64_t frame;
    std::uint8_t status, data1, data2;
};

// The frame offset keeps its default, so the note starts on the block's first frame and out[k] can
// be compared with k directly.
kv::MidiEvent noteOn(int note, int velocity = 100) {
    return {.status = 0x90, .data1 = std::uint8_t(note), .data2 = std::uint8_t(velocity), .size = 3};
}

/// A sampler playing an instrument whose samples hold their own frame numbers, so the
/// output shows each voice's read position times its gain.
struct SamplerRig {
    kv::ModuleInstanceOf<Sampler> instance;
    kv::AudioBuffer output{2, 512};
    std::vector<kv::MidiEvent> events;

    explicit SamplerRig(std::initializer_list<json> zoneList, double fileRate = rate,
                        std::uint64_t maxBlock = 512)
        : output(2, maxBlock) {
        // Pushing the zones one at a time gives an array even for a single zone.
        json zones = json::array();
        for (json const& z : zoneList) zones.push_back(z);
        // The key must match the "sample" name that rampZone() writes, because the document refers
        // to its audio by that name.
        kv::test::FilesBeside files;
        files.files["ramp.wav"] =
            kv::test::floatWav(static_cast<int>(fileRate), 1, kv::test::rampSample(sampleFrames));
        json const document = {
            {"format", "korvel-instrument"}, {"version", 1}, {"name", "Ramp"}, {"zones", zones}};
        auto asset = kv::test::instrumentAsset(document, files);
        // A constructor cannot use ASSERT_NE, which returns from the function, so a failed load is
        // reported here and the setup goes on.
        EXPECT_NE(asset, nullptr);
        set("touch", 0.0f);  // every velocity at the zone's gain
        instance.prepare(
            {.sampleRate = rate, .maxBlockFrames = maxBlock, .inputChannels = 0, .outputChannels = 2});
        instance.setAsset(0, asset);
        events.reserve(64);
    }
    // Moves the ramp along with the value, so the new setting is in force at once and does not
    // glide through the frames a test measures.
    void set(std::string_view id, float value) {
        instance.params().find(id)->setValue(value);
        instance.params().find(id)->ramp.jumpTo(value);
    }
    /// One block of `frames` with `blockEvents`; returns channel 0.
    std::vector<float> block(std::uint64_t frames, std::vector<kv::MidiEvent> const& blockEvents = {}) {
        events.assign(blockEvents.begin(), blockEvents.end());
        // `frames` must not exceed the maxBlock given to the constructor, since the output buffer
        // has just that many frames.
        kv::ProcessContext context{.output = kv::AudioBlock{output.channels.data(), 2, 0, frames},
                                   .events = std::span<kv::MidiEvent const>(events.data(), events.size())};
        {
            // The guard covers process() alone; copying the events before it and building the
            // returned vector after it may allocate.
            kv::test::AudioThreadScope audio("sampler");
            instance.process(context);
        }
        // The ramp file is mono and must reach both sides equally. Checking this in every block is
        // what lets the tests look at channel 0 only.
        EXPECT_TRUE(std::equal(output.channel(0), output.channel(0) + frames, output.channel(1)));
        return {output.channel(0), output.channel(0) + frames};
    }
    Sampler const& module() { return instance.moduleObject(); }
};

// Keys in `extra` replace the defaults of the same name, so a test can narrow "keys" or add
// "start", "loop" or "tune".
json rampZone(json extra = json::object()) {
    json z = {{"sample", "ramp.wav"}, {"root", 60}, {"keys", {0, 127}}};
    z.update(extra);
    return z;
}

TEST(Sampler, PlaysAtTheRightSpeedForNoteRateAndTune) {
    struct Case {
        char const* what;
        int note;
        double fileRate;
        json extra;
        // Source frames read per output frame: 2^((note - 60) / 12) for the notes, so note 53
        // gives 2^(-7/12), about 0.667.
        double step;
    } const cases[] = {
        {"root", 60, 48000, json::object(), 1.0},
        {"an octave up", 72, 48000, json::object(), 2.0},
        {"a fifth down", 53, 48000, json::object(), std::exp2(-7.0 / 12.0)},
        {"a 44.1 kHz file", 60, 44100, json::object(), 1.0},  // converted to 48 kHz at load
        {"tuned +50 cents", 60, 48000, {{"tune", 50}}, std::exp2(0.5 / 12.0)},
        {"started later", 60, 48000, {{"start", 1000}}, 1.0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SamplerRig rig({rampZone(c.extra)}, c.fileRate);
        std::vector<float> const out = rig.block(256, {noteOn(c.note)});
        double const start = c.extra.contains("start") ? 1000.0 : 0.0;
        // Converted to 48 kHz, a 44.1 kHz ramp rises more slowly per frame; the pitch is the file's own.
        double const scale = c.fileRate == 44100 ? 44100.0 / 48000.0 : 1.0;
        // The allowance grows with k because a tiny error in speed adds up over the frames. An
        // octave up should read 200 at frame 100, the 44.1 kHz file 91.875.
        for (std::size_t k : {10u, 100u, 255u})
            EXPECT_NEAR(out[k], (start + c.step * k) * scale, 0.02 * scale + 1e-3 * k) << "frame " << k;
    }
}

// A choked voice still counts as sounding until its fade ends, so the count shows the length of
// the fade. The second note starts the choke; 100 + 139 = 239 frames later both voices remain, and
// at 241 only the new one does.
TEST(Sampler, ARepeatedNoteChokesItsPredecessorInFiveMilliseconds) {
    SamplerRig rig({rampZone()});
    (void)rig.block(100, {noteOn(60)});
    EXPECT_EQ(rig.module().soundingVoices(), 1u);
    (void)rig.block(100, {noteOn(60)});
    EXPECT_EQ(rig.module().soundingVoices(), 2u);
    (void)rig.block(139);
    EXPECT_EQ(rig.module().soundingVoices(), 2u);
    (void)rig.block(2);  // 240 frames after the choke
    EXPECT_EQ(rig.module().soundingVoices(), 1u);
}

// With room for two voices, note 64 needs one of them. Note 60 is older but its key is down, so
// the released 62 has to give way.
TEST(Sampler, VoiceLimitChokesReleasedBeforeHeldAndOldestFirst) {
    SamplerRig rig({rampZone()});
    rig.set("voices", 2.0f);
    (void)rig.block(10, {noteOn(60)});
    (void)rig.block(10, {noteOn(62)});
    (void)rig.block(10, {{.status = 0x80, .data1 = 62, .size = 3}});  // 62 released, still ringing
    (void)rig.block(10, {noteOn(64)});
    auto const& voices = rig.module().voiceStates();
    int held60 = 0, fading62 = 0;
    // Note and stage are checked together, since the voice that makes room keeps its note number
    // while it fades.
    for (auto const& v : voices) {
        if (v.note == 60 && v.stage == Sampler::Stage::held) ++held60;
        if (v.note == 62 && v.stage == Sampler::Stage::fading) ++fading62;
    }
    EXPECT_EQ(held60, 1) << "the held note stays";
    EXPECT_EQ(fading62, 1) << "the released one makes room";
}

// The cases lie on gain = (velocity / 127)^(2 * touch). For velocity 64, frame 100 should read
// 100, about 50.4 and about 25.4.
TEST(Sampler, TouchShapesTheVelocityResponse) {
    struct Case {
        float touch;
        int velocity;
        double gain;
    } const cases[] = {{0.0f, 64, 1.0}, {0.5f, 64, 64.0 / 127.0}, {1.0f, 64, std::pow(64.0 / 127.0, 2.0)}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.touch);
        SamplerRig rig({rampZone()});
        // Has to follow the rig's constructor, which sets touch to 0.
        rig.set("touch", c.touch);
        std::vector<float> const out = rig.block(200, {noteOn(60, c.velocity)});
        EXPECT_NEAR(out[100], 100.0 * c.gain, 1e-3);
    }
}

// The pedal event comes before the note in the same block, and the key-up is a note-on with
// velocity 0, which MIDI treats as a note-off.
TEST(Sampler, SustainPedalHoldsReleasedKeys) {
    SamplerRig rig({rampZone()});
    rig.set("release", 10.0f);
    kv::MidiEvent const pedalDown{.status = 0xB0, .data1 = 64, .data2 = 127, .size = 3};
    kv::MidiEvent const pedalUp{.status = 0xB0, .data1 = 64, .data2 = 0, .size = 3};
    (void)rig.block(100, {pedalDown, noteOn(60)});
    std::vector<float> out = rig.block(100, {{.status = 0x90, .data1 = 60, .data2 = 0, .size = 3}});
    EXPECT_NEAR(out[99], 199.0f, 0.02f) << "full level while the pedal holds it";
    // The voice has read 200 frames when the pedal rises, so frame 480 of this block reads source
    // frame 680. Dividing by 680 leaves the gain alone.
    out = rig.block(512, {pedalUp});
    EXPECT_EQ(rig.module().soundingVoices(), 1u);
    // 10 ms release: -60 dB at 480 frames, ended below -80 dB (about 640 frames).
    EXPECT_NEAR(out[480] / 680.0f, 0.001f, 0.0002f);
    (void)rig.block(200);
    // 712 frames after the pedal rose, past the end of the release.
    EXPECT_EQ(rig.module().soundingVoices(), 0u);
}

// The zones overlap on key 60 only and differ in where they start, so frame 290 reads 290 or 5290
// and names the zone that played. The velocity changes with each note but must affect neither the
// order nor, with touch at 0, the level.
TEST(Sampler, RoundRobinsAlternateAndMissedNotesDoNotAdvanceThem) {
    SamplerRig rig({rampZone({{"keys", {60, 60}}, {"roundRobin", 1}}),
                    rampZone({{"keys", {60, 61}}, {"roundRobin", 2}, {"start", 5000}})});
    std::vector<float> starts;
    for (int k = 0; k < 4; ++k) {
        // Read after the 5 ms choke of the note before has ended.
        std::vector<float> const out = rig.block(300, {noteOn(60, 20 + 30 * k)});
        starts.push_back(out[290]);
        (void)rig.block(300, {noteOn(90)});  // outside every zone: silent, no counter moves
    }
    EXPECT_NEAR(starts[0], 290.0f, 0.05f);
    EXPECT_NEAR(starts[1], 5290.0f, 0.05f);
    EXPECT_NEAR(starts[2], 290.0f, 0.05f);
    EXPECT_NEAR(starts[3], 5290.0f, 0.05f);
}

TEST(Sampler, PitchBendDownTwoSemitones) {
    SamplerRig rig({rampZone()});
    // Both data bytes of the bend are 0, the bottom of the wheel's 14-bit range. The first 100
    // frames run at normal speed, then each advances by about 0.891, so frame 150 should read
    // about 144.5.
    std::vector<float> const out =
        rig.block(200, {noteOn(60), {.frameOffset = 100, .status = 0xE0, .size = 3}});
    double const step = std::exp2(-2.0 / 12.0);
    EXPECT_NEAR(out[99], 99.0f, 0.02f);
    EXPECT_NEAR(out[150], 100.0 + 50.0 * step, 0.05);
}

TEST(Sampler, ALoopHoldsWhileTheKeyIsDown) {
    SamplerRig rig({rampZone({{"loop", {1000, 1100}}})});
    (void)rig.block(512, {noteOn(60)});
    for (int k = 0; k < 200; ++k) (void)rig.block(512);  // far past the 96000-frame sample
    // 201 blocks, or 102912 frames, have gone by. Without the loop the voice would have run off
    // the end of the sample.
    std::vector<float> const out = rig.block(512);
    EXPECT_EQ(rig.module().soundingVoices(), 1u);
    for (float v : out) {
        ASSERT_GE(v, 998.0f);
        ASSERT_LE(v, 1101.0f);
    }
}

// The note is neither dropped nor delayed by the rest of its offset: it starts on the first frame
// of the next block, where frame 10 reads 10.
TEST(Sampler, EventsPastTheBlockActFromTheNextBlock) {
    SamplerRig rig({rampZone()});
    std::vector<float> out =
        rig.block(64, {{.frameOffset = 500, .status = 0x90, .data1 = 60, .data2 = 100, .size = 3}});
    EXPECT_EQ(out[63], 0.0f);
    out = rig.block(64);
    EXPECT_NEAR(out[10], 10.0f, 0.05f);
}

// Both halves wait longer than the 240 frames of a choke: 64 + 240 after the all-sound-off
// controller (120), and 250 after the new instrument. The first sample lasts 96000 frames, so the
// voices cannot have ended by running out.
TEST(Sampler, AllSoundOffAndANewInstrumentFadeEverything) {
    SamplerRig rig({rampZone()});
    (void)rig.block(64, {noteOn(60), noteOn(64)});
    (void)rig.block(64, {{.status = 0xB0, .data1 = 120, .size = 3}});
    (void)rig.block(240);
    EXPECT_EQ(rig.module().soundingVoices(), 0u);

    (void)rig.block(64, {noteOn(60)});
    kv::test::FilesBeside files;
    files.files["ramp.wav"] = kv::test::floatWav(48000, 1, kv::test::rampSample(1000));
    rig.instance.setAsset(
        0, kv::test::instrumentAsset(
               {{"format", "korvel-instrument"}, {"version", 1}, {"name", "B"}, {"zones", {rampZone()}}},
               files));
    (void)rig.block(250);
    EXPECT_EQ(rig.module().soundingVoices(), 0u) << "the old instrument's note faded out";
}

}  // namespace

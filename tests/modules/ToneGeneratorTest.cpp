/*
 * Plays short MIDI sequences through a tone generator and checks both the audio and the voices'
 * internal state. A rig owns the prepared instance, an output buffer and an event list, and
 * renders one block per call. Voices, pedal and bend carry over from block to block, so the order
 * of calls within a test is part of what it checks, while each new rig starts afresh. Pitch is
 * measured from zero crossings, and envelopes and voice allocation are read from the voice table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "AudioThreadGuard.h"
#include "ModuleRunner.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/instrument/ToneGenerator.h"

namespace {

using kv::modules::ToneGenerator;
using kv::test::rate;

using kv::test::message;

struct ToneRig {
    kv::ModuleInstanceOf<ToneGenerator> instance;
    kv::AudioBuffer output{2, 48000};
    std::vector<kv::MidiEvent> events;

    ToneRig() {
        set("level", 0.0f);
        instance.prepare(
            {.sampleRate = rate, .maxBlockFrames = 48000, .inputChannels = 0, .outputChannels = 2});
        events.reserve(32);
    }
    // Sets the value and jumps the ramp to it, so that the new setting applies without a glide.
    // The lookup result is used unchecked, so the id must exist.
    void set(std::string_view id, float value) {
        instance.params().find(id)->setValue(value);
        instance.params().find(id)->ramp.jumpTo(value);
    }
    // Renders the next stretch of the same performance and returns a copy of channel 0. Frames
    // must not exceed 48000, the size of the buffer and of the prepared block.
    std::vector<float> block(std::uint64_t frames, std::vector<kv::MidiEvent> const& list = {}) {
        events.assign(list.begin(), list.end());
        kv::ProcessContext context{.output = kv::AudioBlock{output.channels.data(), 2, 0, frames},
                                   .events = std::span<kv::MidiEvent const>(events.data(), events.size())};
        {
            // The scope covers processing alone; the event list is filled before it opens and the
            // result is copied after it closes.
            kv::test::AudioThreadScope audio("tone generator");
            instance.process(context);
        }
        EXPECT_TRUE(std::equal(output.channel(0), output.channel(0) + frames, output.channel(1)));
        return {output.channel(0), output.channel(0) + frames};
    }
    std::size_t sounding() const { return instance.moduleObject().soundingVoices(); }
};

/// Frequency from the rising zero crossings after the first, over the whole span.
double frequencyOf(std::vector<float> const& x) {
    std::vector<double> crossings;
    // Interpolates each crossing between its two samples: -0.25 then 0.75 puts it 0.25 after the
    // first. The strict test on the earlier sample keeps the divisor from being zero.
    for (std::size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
    if (crossings.size() < 2) return 0.0;
    // N crossings span N - 1 cycles: at 48 kHz, crossings at 10, 110 and 210 give 2 × 48000 / 200
    // = 480 Hz.
    return (static_cast<double>(crossings.size()) - 1.0) * rate / (crossings.back() - crossings.front());
}

TEST(ToneGenerator, PitchAndBend) {
    ToneRig tone;
    std::vector<float> out = tone.block(48000, {message(0x90, 69, 127)});
    EXPECT_NEAR(frequencyOf(out), 440.0, 0.01);
    out = tone.block(48000, {message(0xE0, 0, 0)});  // full bend down, range 2
    // Two semitones below 440 Hz is about 392 Hz.
    EXPECT_NEAR(frequencyOf(out), 440.0 * std::exp2(-2.0 / 12.0), 0.01);
}

TEST(ToneGenerator, WaveShapesAtTheirPeaks) {
    struct Case {
        float wave;
        float quarter;  // the value a quarter cycle in
    } const cases[] = {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.wave);
        ToneRig tone;
        tone.set("wave", c.wave);
        tone.set("attack", 1.0f);
        // 375 Hz at 48 kHz is 128 samples a cycle: the quarter lands on a sample.
        std::vector<float> const out = tone.block(1024, {message(0x90, 69, 127), message(0xE0, 0, 0)});
        (void)out;
        // The first block carries the onset. These 512 samples span about four cycles of the bent
        // note, roughly 122 samples each, so the maximum finds the wave's peak.
        std::vector<float> const later = tone.block(512);
        float peak = 0.0f;
        for (float v : later) peak = std::max(peak, v);
        EXPECT_NEAR(peak, c.quarter, 0.01f);
    }
    // The round square is flat-topped: most of a cycle sits near full level.
    ToneRig square;
    square.set("wave", 2);
    (void)square.block(1024, {message(0x90, 69, 127)});
    std::vector<float> const out = square.block(4800);
    // Counts both polarities. A sine exceeds 0.9 in magnitude for only about 29 % of its cycle, so
    // it would fail the half-cycle bound below.
    long const high = std::count_if(out.begin(), out.end(), [](float v) { return std::abs(v) > 0.9f; });
    EXPECT_GT(high, 4800 / 2);
}

TEST(ToneGenerator, AttackAndReleaseTimes) {
    ToneRig tone;
    tone.set("wave", 1);
    std::vector<float> const attack = tone.block(480, {message(0x90, 69, 127)});
    EXPECT_EQ(tone.instance.moduleObject().voices()[0].stage, ToneGenerator::Stage::sustain);
    (void)attack;
    ToneRig probe;
    (void)probe.block(239, {message(0x90, 69, 127)});
    // The default attack lasts 5 ms, 240 samples: after 239 the voice is still rising, and one
    // more sample completes it.
    EXPECT_EQ(probe.instance.moduleObject().voices()[0].stage, ToneGenerator::Stage::attack);
    (void)probe.block(1);
    EXPECT_EQ(probe.instance.moduleObject().voices()[0].stage, ToneGenerator::Stage::sustain);
    EXPECT_EQ(probe.instance.moduleObject().voices()[0].level, 1.0f);

    (void)probe.block(12000, {message(0x80, 69, 0)});  // 250 ms release: -60 dB
    EXPECT_NEAR(probe.instance.moduleObject().voices()[0].level, 0.001f, 0.00005f);
    (void)probe.block(4000);  // below -80 dB it stops
    // At 60 dB per 12000 samples, the further 4000 take off 20 dB, reaching -80 dB after 16000 in
    // all.
    EXPECT_EQ(probe.sounding(), 0u);
}

TEST(ToneGenerator, VelocityGainAndVoiceStealing) {
    ToneRig tone;
    (void)tone.block(10, {message(0x90, 60, 64)});
    // Gain follows the square of velocity: (64 / 127)² = 0.254.
    EXPECT_NEAR(tone.instance.moduleObject().voices()[0].gain, 0.254f, 0.001f);
    for (int k = 1; k < 8; ++k) (void)tone.block(10, {message(0x90, std::uint8_t(60 + k), 100)});
    EXPECT_EQ(tone.sounding(), 8u);
    (void)tone.block(10, {message(0x90, 80, 100)});  // the ninth takes the oldest held voice
    // Note 60 started first and sits in slot 0, so finding note 80 there shows which voice was
    // taken.
    EXPECT_EQ(tone.instance.moduleObject().voices()[0].note, 80);
}

TEST(ToneGenerator, PedalAndTheAllOffMessages) {
    ToneRig tone;
    (void)tone.block(10, {message(0xB0, 64, 127), message(0x90, 60, 100), message(0x90, 60, 0, 5)});
    (void)tone.block(20000);
    // The note-on with velocity 0 at frame 5 acts as a note-off. A release ends within 16000
    // samples, so a voice still sounding after 20000 must be held by the pedal.
    EXPECT_EQ(tone.sounding(), 1u) << "the pedal holds the note";
    (void)tone.block(20000, {message(0xB0, 64, 0)});
    EXPECT_EQ(tone.sounding(), 0u);

    (void)tone.block(10, {message(0x90, 60, 100), message(0x90, 64, 100)});
    (void)tone.block(10, {message(0xB0, 123, 0)});
    // Controller 123 sends held notes into their release, whereas 120 below ends them without a
    // tail.
    EXPECT_EQ(tone.instance.moduleObject().voices()[1].stage, ToneGenerator::Stage::release);
    std::vector<float> const out = tone.block(10, {message(0xB0, 120, 0)});
    EXPECT_EQ(tone.sounding(), 0u);
    EXPECT_EQ(out[9], 0.0f) << "all sound off silences at once";
}

/// A host's choke of one key (MidiEvent::chokeStatus) fades that key's voice to silence
/// within 5 ms, sustained by the pedal or not, and leaves the other keys sounding.
TEST(ToneGenerator, AKeysChokeFadesThatKeyAloneWithinFiveMilliseconds) {
    ToneRig tone;
    (void)tone.block(10, {message(0xB0, 64, 127), message(0x90, 60, 100), message(0x90, 64, 100)});
    (void)tone.block(4800);
    kv::MidiEvent const choke{.frameOffset = 0, .status = kv::MidiEvent::chokeStatus, .data1 = 60, .data2 = 0,
                              .size = 3};
    // 240 frames at 48 kHz; the block adds one more so that the voice has ended by the time it is
    // counted.
    auto const fadeFrames = static_cast<std::uint64_t>(std::lround(rate * 0.005));
    (void)tone.block(fadeFrames + 1, {choke});
    auto const& voices = tone.instance.moduleObject().voices();
    EXPECT_EQ(tone.sounding(), 1u) << "the choked voice has ended";
    EXPECT_TRUE(std::any_of(voices.begin(), voices.end(), [](auto const& voice) {
        return voice.note == 64 && voice.stage == ToneGenerator::Stage::sustain;
    })) << "the other key still sounds";
}

TEST(ToneGenerator, BendWithinABlockActsAtItsFrame) {
    ToneRig tone;
    tone.set("attack", 1.0f);
    std::vector<float> const out = tone.block(48000, {message(0x90, 69, 127), message(0xE0, 0, 0, 24000)});
    // Both spans keep 100 samples clear of the bend at frame 24000, so neither average mixes the
    // two pitches.
    EXPECT_NEAR(frequencyOf({out.begin() + 1000, out.begin() + 23900}), 440.0, 0.05);
    EXPECT_NEAR(frequencyOf({out.begin() + 24100, out.end()}), 440.0 * std::exp2(-2.0 / 12.0), 0.05);
}

}  // namespace

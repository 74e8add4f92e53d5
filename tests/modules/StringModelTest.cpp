/*
 * Plays MIDI notes on a StringModel and inspects its strings and voices rather than its waveform,
 * apart from one test of level and finiteness. A string holds the index of the voice sounding on
 * it, and that voice owns the vibrating string with its frequency and decay. StringRig keeps one
 * model alive across block() calls, so fades, glides and pedal state run on from one call to the
 * next.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "AudioThreadGuard.h"
#include "ModuleRunner.h"
#include "Signals.h"
#include "kv/base/AudioBuffer.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/modules/instrument/StringModel.h"

namespace {

using kv::modules::StringModel;
using kv::test::rate;

using kv::test::message;
kv::MidiEvent on(int note, int velocity = 100) {
    return message(0x90, std::uint8_t(note), std::uint8_t(velocity));
}
kv::MidiEvent off(int note) {
    return message(0x80, std::uint8_t(note), 0);
}

// Prepared for blocks of up to 48000 frames, so a test can let a long decay pass in a single call.
struct StringRig {
    kv::ModuleInstanceOf<StringModel> instance;
    kv::AudioBuffer output{2, 48000};
    std::vector<kv::MidiEvent> events;

    StringRig() {
        instance.prepare(
            {.sampleRate = rate, .maxBlockFrames = 48000, .inputChannels = 0, .outputChannels = 2});
        events.reserve(32);
    }
    void set(std::string_view id, float value) { instance.params().find(id)->setValue(value); }
    std::vector<float> block(std::uint64_t frames, std::vector<kv::MidiEvent> const& list = {}) {
        events.assign(list.begin(), list.end());
        kv::ProcessContext context{.output = kv::AudioBlock{output.channels.data(), 2, 0, frames},
                                   .events = std::span<kv::MidiEvent const>(events.data(), events.size())};
        {
            // Guards process() only; the vectors before and after it may allocate.
            kv::test::AudioThreadScope audio("string model");
            instance.process(context);
        }
        EXPECT_TRUE(std::equal(output.channel(0), output.channel(0) + frames, output.channel(1)));
        return {output.channel(0), output.channel(0) + frames};
    }
    StringModel const& model() const { return instance.moduleObject(); }
    // Follows string to voice to frequency. A negative voice index means nothing is on the string;
    // returning 0 then makes the comparison fail instead of indexing out of range.
    double frequencyOfString(int s) const {
        int const voice = model().strings()[std::size_t(s)].voice;
        return voice < 0 ? 0.0 : model().voices()[std::size_t(voice)].string.frequency();
    }
};

// The open strings are 40, 45, 50, 55, 59 and 64. Each note goes to the highest string whose open
// note is not above it: 60 lies one fret up string 4, 52 two frets up string 2. Note 30, below
// them all, falls to string 0.
TEST(StringModel, NotesGoWhereAGuitaristWouldFretThem) {
    struct Case {
        int note, string;
    } const cases[] = {{64, 5}, {60, 4}, {40, 0}, {90, 5}, {30, 0}, {45, 1}, {52, 2}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.note);
        StringRig rig;
        (void)rig.block(64, {on(c.note)});
        EXPECT_EQ(rig.model().stringOf(c.note), c.string);
        // The expected pitches run from about 46 Hz (note 30) to 1480 Hz (note 90), so the limits
        // of 20 and 4800 Hz change none of them.
        EXPECT_NEAR(rig.frequencyOfString(c.string),
                    std::clamp(440.0 * std::exp2((c.note - 69) / 12.0), 20.0, 4800.0), 0.01);
    }
    StringRig rig;
    (void)rig.block(64, {on(64), on(65)});  // both best on string 5: the second goes lower
    EXPECT_EQ(rig.model().stringOf(64), 5);
    EXPECT_EQ(rig.model().stringOf(65), 4);

    StringRig dropD;
    dropD.set("tuning", 1);
    (void)dropD.block(64, {on(38)});
    EXPECT_EQ(dropD.model().stringOf(38), 0);
}

TEST(StringModel, ARepeatedNoteTakesItsStringAndChokesTheOldVoice) {
    StringRig rig;
    (void)rig.block(256, {on(60)});
    // Kept because the string points to another voice after the second note, while the old one
    // still has to be followed.
    int const first = rig.model().strings()[4].voice;
    (void)rig.block(64, {on(60)});
    EXPECT_EQ(rig.model().stringOf(60), 4);
    EXPECT_NE(rig.model().strings()[4].voice, first);
    // An owner of -1 means the voice belongs to no string any more; it only fades out. 64 + 240
    // frames then exceed the 5 ms choke.
    EXPECT_EQ(rig.model().voices()[std::size_t(first)].owner, -1);
    (void)rig.block(240);
    EXPECT_FALSE(rig.model().voices()[std::size_t(first)].string.active) << "choked within 5 ms";
}

// An unchanged voice index proves that the note glided, a changed one that it was plucked anew.
// The hammer-on gets 512 frames, well over the 192 that 4 ms take.
TEST(StringModel, HammerOnsAndSlidesGlideTheSameVoice) {
    StringRig hammer;
    hammer.set("legato", 1);
    (void)hammer.block(256, {on(60)});
    int const voice = hammer.model().strings()[4].voice;
    (void)hammer.block(512, {on(62)});
    EXPECT_EQ(hammer.model().strings()[4].voice, voice);
    EXPECT_EQ(hammer.model().stringOf(62), 4);
    EXPECT_NEAR(hammer.frequencyOfString(4), 440.0 * std::exp2((62 - 69) / 12.0), 0.01)
        << "glided within 4 ms";
    (void)hammer.block(64, {on(75)});  // 13 semitones away: a new pluck
    // The string is looked up again, because note 75 need not land on string 4.
    EXPECT_NE(hammer.model().strings()[std::size_t(hammer.model().stringOf(75))].voice, voice);

    StringRig slide;
    slide.set("legato", 2);
    slide.set("slideTime", 200);
    (void)slide.block(256, {on(60)});
    (void)slide.block(4800, {on(64)});  // 100 ms into a 200 ms slide: halfway in log frequency
    // Halfway in log frequency from 60 to 64 is note 62, about 293.7 Hz.
    double const halfway = 440.0 * std::exp2((62 - 69) / 12.0);
    EXPECT_NEAR(slide.frequencyOfString(4), halfway, halfway * 0.01);
    (void)slide.block(5000);
    // 9800 frames in all, past the 9600 of the 200 ms slide.
    EXPECT_NEAR(slide.frequencyOfString(4), 440.0 * std::exp2((64 - 69) / 12.0), 0.01);
}

TEST(StringModel, BendRaisesEverySoundingNote) {
    StringRig rig;
    (void)rig.block(64, {on(57)});
    (void)rig.block(64, {message(0xE0, 127, 127)});
    // Two data bytes of 127 make 16383, which is 8191 above the centre of 8192. The full bend thus
    // falls just short of two semitones.
    EXPECT_NEAR(rig.frequencyOfString(rig.model().stringOf(57)),
                220.0 * std::exp2(2.0 * 8191.0 / 8192.0 / 12.0), 0.01);
}

TEST(StringModel, PedalHoldsSustainAndReleaseShortensIt) {
    StringRig rig;
    rig.set("release", 10.0f);
    (void)rig.block(64, {message(0xB0, 64, 127), on(45), off(45)});
    // Taken while the pedal still ties the voice to string 1, so it can be followed after the
    // release.
    int const voice = rig.model().strings()[1].voice;
    (void)rig.block(24000);
    EXPECT_TRUE(rig.model().voices()[std::size_t(voice)].string.active) << "the pedal keeps it ringing";
    EXPECT_GT(rig.model().voices()[std::size_t(voice)].string.tone.decay, 1.0);
    (void)rig.block(64, {message(0xB0, 64, 0)});
    // The release of 10 ms appears as a decay of 0.01 seconds, replacing the long decay checked
    // above.
    EXPECT_NEAR(rig.model().voices()[std::size_t(voice)].string.tone.decay, 0.01, 1e-9);
    (void)rig.block(24000);
    EXPECT_FALSE(rig.model().voices()[std::size_t(voice)].string.active);

    // A note-on with velocity 0 must lift the key just as a note-off does.
    StringRig velocityZero;
    (void)velocityZero.block(64, {on(45), message(0x90, 45, 0, 10)});
    EXPECT_FALSE(velocityZero.model().strings()[1].held);
}

TEST(StringModel, SoundsAndStaysFinite) {
    StringRig rig;
    std::vector<float> const out = rig.block(24000, {on(40), on(45), on(50), on(55), on(59), on(64)});
    float peak = 0.0f;
    for (float v : out) {
        // Tested before the peak is updated, since std::max would keep the old peak when given a
        // NaN and so hide it.
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::abs(v));
    }
    EXPECT_GT(peak, 0.01f);
    // Six strings together may exceed full scale, but a model that feeds back on itself would pass
    // this bound.
    EXPECT_LT(peak, 4.0f);
    (void)rig.block(64, {message(0xB0, 120, 0)});
    (void)rig.block(400);
    EXPECT_EQ(rig.model().soundingVoices(), 0u) << "all sound off chokes every voice";
}

}  // namespace

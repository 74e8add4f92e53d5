/*
 * Checks the rules by which a sustain pedal decides when a note may be released. The pedal knows
 * only whether it is down, and each NoteHold records whether its key is held or the pedal sustains
 * it. The caller reports key and pedal moves, and the returned booleans say when a release is due.
 */
#include "kv/modules/instrument/SustainPedal.h"

#include <gtest/gtest.h>

namespace {

using kv::modules::NoteHold;
using kv::modules::SustainPedal;

TEST(SustainPedal, SixtyFourAndAboveIsDown) {
    struct Case {
        std::uint8_t value;
        bool down;
    };
    // 63 and 64 are the two sides of the threshold.
    for (Case const c : {Case{0, false}, Case{63, false}, Case{64, true}, Case{127, true}}) {
        SCOPED_TRACE(int(c.value));
        SustainPedal pedal;
        (void)pedal.set(c.value);
        EXPECT_EQ(pedal.isDown(), c.down);
    }
}

// lift() returns true when the note must be released now. With the pedal down it turns a held note
// into a sustained one and returns false.
TEST(SustainPedal, AKeyUpReleasesItsNoteOnlyWithThePedalUp) {
    SustainPedal pedal;
    NoteHold note;
    SustainPedal::press(note);
    EXPECT_TRUE(pedal.lift(note));
    EXPECT_FALSE(note.held || note.sustained);
    EXPECT_FALSE(pedal.lift(note)) << "a second key-up finds nothing to release";

    (void)pedal.set(127);
    SustainPedal::press(note);
    EXPECT_FALSE(pedal.lift(note));
    EXPECT_TRUE(note.sustained);
    EXPECT_FALSE(pedal.lift(note)) << "a sustained note stays sustained";
    EXPECT_TRUE(note.sustained);
}

// Pedal up lets go of sustained notes only: a key still down keeps its note, and a note
// struck again while sustained belongs to its key again.
TEST(SustainPedal, PedalUpReleasesSustainedNotesButNotPressedOnes) {
    SustainPedal pedal;
    (void)pedal.set(100);
    // Three histories under one pedal: key lifted, key still down, and key lifted and then struck
    // again.
    NoteHold lifted, pressed, struckAgain;
    for (NoteHold* note : {&lifted, &pressed, &struckAgain}) SustainPedal::press(*note);
    (void)pedal.lift(lifted);
    (void)pedal.lift(struckAgain);
    SustainPedal::press(struckAgain);

    // set() returns true only on the step from down to up, so 100 to 90 gives false, 90 to 0 true,
    // and a second 0 false.
    EXPECT_FALSE(pedal.set(90)) << "still down";
    ASSERT_TRUE(pedal.set(0));
    EXPECT_TRUE(SustainPedal::letGo(lifted));
    EXPECT_FALSE(SustainPedal::letGo(pressed));
    EXPECT_FALSE(SustainPedal::letGo(struckAgain));
    EXPECT_TRUE(pressed.held && struckAgain.held);
    EXPECT_FALSE(pedal.set(0)) << "up again is no new release";
}

TEST(SustainPedal, EndForgetsKeyAndPedal) {
    SustainPedal pedal;
    (void)pedal.set(127);
    // Brought to the sustained state first, so end() has a flag to clear.
    NoteHold note;
    SustainPedal::press(note);
    (void)pedal.lift(note);
    SustainPedal::end(note);
    EXPECT_FALSE(note.held || note.sustained);
    EXPECT_TRUE(pedal.isDown()) << "ending notes leaves the pedal as it is";
}

}  // namespace

/*
 * Checks the note lists that the render code builds and the audio it makes from them. The first
 * tests pin the timing of the notes; the later ones turn such lists into samples and look at
 * length, peak, silence and repeatability. Lengths are compared as exact frame counts at 48 kHz,
 * so the end of the last note plus the tail decides each expected size. Peaks are compared with a
 * small tolerance, while repeated renders must match bit for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Measures.h"
#include "kv/loudness/BandShare.h"
#include "kv/render/TestRiff.h"

namespace {

TEST(TestRiff, TheFixedPhrase) {
    std::vector<kv::render::PluckedNote> const riff = kv::render::testRiff();
    ASSERT_EQ(riff.size(), 17u);
    // 3 * 0.15 in double is a hair below the literal 0.45, so the exact comparison shows whether
    // the start is computed by multiplication. Writing 0.45 into the riff would fail here and
    // could shift rendered samples.
    EXPECT_EQ(riff[3].start, 3 * 0.15);
    EXPECT_NE(riff[3].start, 0.45) << "sums in double, as written";
    EXPECT_TRUE(riff[0].muted);
    EXPECT_EQ(riff[6].note, 57);
    EXPECT_DOUBLE_EQ(riff[6].start, 0.624);
    // Start and length together put the end of this note at 0.624 + 0.476 = 1.1 s.
    EXPECT_DOUBLE_EQ(riff[6].length, 0.476);
    EXPECT_EQ(riff[10].level, 1.0f);
    EXPECT_DOUBLE_EQ(riff[10].start, 1.15 + 3 * 0.18);
    EXPECT_EQ(riff[16].note, 64);
    EXPECT_DOUBLE_EQ(riff[16].start + riff[16].length, 2.5);
    // The last note ends at 2.5 s, and the tiny allowance absorbs rounding in start + length.
    for (auto const& n : riff) EXPECT_LE(n.start + n.length, 2.5 + 1e-12);
}

TEST(TestRiff, StrumStaggersStartsAndEndsTogether) {
    int const notes[] = {40, 47, 52};
    // The third note is delayed by 2 * 0.01 s and so starts at 1.02. Its length shrinks to 0.48 s,
    // which keeps the common end at 1.0 + 0.5 = 1.5 s.
    std::vector<kv::render::PluckedNote> const chord = kv::render::strum(1.0, notes, 0.5, 0.3f, 0.01);
    ASSERT_EQ(chord.size(), 3u);
    EXPECT_DOUBLE_EQ(chord[2].start, 1.02);
    EXPECT_DOUBLE_EQ(chord[2].start + chord[2].length, 1.5);
    EXPECT_FALSE(chord[1].muted);
    std::vector<kv::render::PluckedNote> const together = kv::render::strum(1.0, notes, 0.5, 0.3f, 0.0);
    EXPECT_EQ(together[2].start, 1.0);
}

TEST(RenderGuitar, TheRiffIsThreeSecondsPeakingAtMinusTenAndRepeatable) {
    std::vector<kv::render::PluckedNote> const riff = kv::render::testRiff();
    kv::render::GuitarOptions const options{
        .sampleRate = 48000, .seed = 1, .peakDb = -10.0f, .tailSeconds = 0.5};
    std::vector<float> const guitar = kv::render::renderGuitar(riff, options);
    // Notes up to 2.5 s plus a tail of 0.5 s make 3 s, and 3 * 48000 = 144000 frames.
    ASSERT_EQ(guitar.size(), 144000u);
    // -10 dB as an amplitude is 10^(-10/20) = 10^-0.5, about 0.316.
    EXPECT_NEAR(kv::test::peak(guitar), std::pow(10.0f, -0.5f), 1e-6f);
    EXPECT_EQ(kv::render::renderGuitar(riff, options), guitar) << "bit for bit";
    kv::render::GuitarOptions reseeded = options;
    // The seed changes the samples but not the length, which depends on the notes and the tail.
    reseeded.seed = 2;
    std::vector<float> const other = kv::render::renderGuitar(riff, reseeded);
    EXPECT_EQ(other.size(), guitar.size());
    EXPECT_NE(other, guitar);
    // Something sounds in every quarter second of the notes.
    for (std::size_t q = 0; q < 10; ++q) {
        // Ten windows of 12000 frames cover the first 120000 frames, or 2.5 s; the half second of
        // tail is left out because it may fade below the limit.
        float const local = kv::test::peak(guitar, q * 12000, (q + 1) * 12000);
        EXPECT_GT(local, 0.01f) << q;
    }
}

TEST(RenderGuitar, EdgeCases) {
    kv::render::GuitarOptions options;
    EXPECT_TRUE(kv::render::renderGuitar({}, {.tailSeconds = 0.0}).empty());
    // With no notes there is no peak to scale to the wanted level, so the tail must come out as
    // exact zeros rather than the result of a division by zero.
    EXPECT_EQ(kv::render::renderGuitar({}, {.tailSeconds = 1.0}), std::vector<float>(48000, 0.0f));
    // MIDI note 127 is about 12544 Hz, just above 48000 / 4 = 12000 Hz.
    kv::render::PluckedNote const high[] = {{0.0, 127, 0.5, 1.0f, false}};
    std::vector<float> const silent = kv::render::renderGuitar(high, options);
    EXPECT_EQ(kv::test::peak(silent), 0.0f) << "a quarter of the rate and above adds nothing";
    // The second note starts last, but its negative length puts its end at 5.0 - 4.9 = 0.1 s. The
    // buffer is sized by the ends of notes, 0.1 * 48000 = 4800 frames, so a start beyond the
    // buffer must add nothing.
    kv::render::PluckedNote const late[] = {{0.0, 40, 0.1, 1.0f, false}, {5.0, 40, -4.9, 1.0f, false}};
    EXPECT_EQ(kv::render::renderGuitar(late, {.tailSeconds = 0.0}).size(), 4800u);
    std::vector<kv::render::PluckedNote> const riff = kv::render::testRiff();
    // -100 dB would be an amplitude of 0.00001, yet the result is exact silence: a level this low
    // means no sound.
    EXPECT_EQ(kv::test::peak(kv::render::renderGuitar(riff, {.peakDb = -100.0f})), 0.0f);
}

TEST(RenderDiNote, PeaksAtOneAndEndsAtZero) {
    std::vector<float> const note = kv::render::renderDiNote({.note = 40, .seconds = 0.5});
    ASSERT_EQ(note.size(), 24000u);
    EXPECT_NEAR(kv::test::peak(note), 1.0f, 1e-6f);
    EXPECT_EQ(note.back(), 0.0f);
    EXPECT_EQ(kv::render::renderDiNote({.note = 40, .seconds = 0.5}), note);
    // Note 111 is about 4978 Hz, far below a quarter of the rate, and still gives silence here.
    // The length is kept: 0.25 * 48000 = 12000 frames.
    std::vector<float> const tooHigh = kv::render::renderDiNote({.note = 111, .seconds = 0.25});
    EXPECT_EQ(tooHigh, std::vector<float>(12000, 0.0f));
}

TEST(FullRangePhrase, ChordsAndSingleNotesFromE2ToE5WithADisBalance) {
    std::vector<kv::render::PluckedNote> const riff = kv::render::fullRangeRiff();
    // Both iterators are dereferenced below, so the riff must not be empty.
    auto const [lowest, highest] = std::minmax_element(
        riff.begin(), riff.end(), [](auto const& a, auto const& b) { return a.note < b.note; });
    EXPECT_EQ(lowest->note, 40);
    EXPECT_EQ(highest->note, 76);
    // Chords: a note that starts while five others still sound.
    bool chord = false;
    for (auto const& n : riff)
        chord = chord || std::count_if(riff.begin(), riff.end(), [&](auto const& o) {
                             // The count includes the note itself, so six means five others. A
                             // note that ends exactly when this one starts is not counted.
                             return o.start <= n.start && n.start < o.start + o.length;
                         }) >= 6;
    EXPECT_TRUE(chord);
    for (auto const& n : riff) EXPECT_LE(n.start + n.length, 6.0);

    std::vector<float> const& di = kv::render::fullRangePhrase();
    EXPECT_EQ(di.size(), 304800u) << "6.35 s at 48 kHz";
    EXPECT_NEAR(20.0 * std::log10(kv::test::peak(di)), -8.0, 1e-3);
    EXPECT_EQ(kv::render::renderStrings(riff, {.peakDb = -8.0f}), di) << "bit for bit";
    // A guitar's DI: full lows, little above 3 kHz (the Karplus-Strong riff has 38 % there).
    float const* channel = di.data();
    // The block takes a pointer to a list of channel pointers; the local variable serves as that
    // list with its single entry.
    kv::ConstAudioBlock const block{&channel, 1, 0, di.size()};
    EXPECT_GT(kv::loudness::bandShare(block, 48000.0, kv::dsp::BiquadShape::lowPass, 250.0), 0.2);
    EXPECT_LT(kv::loudness::bandShare(block, 48000.0, kv::dsp::BiquadShape::highPass, 3000.0), 0.12);
}

}  // namespace

/*
 * Builds small MIDI files in memory, passes them to patternFromMidi with a file name, and checks
 * the drum pattern, the report lines or the error that comes back. The input is assembled event by
 * event with SmfTrack and wrapped by smfFile, or spelled out as raw bytes where it has to be
 * malformed. Each test that expects a pattern asserts that there is one before reading it, because
 * a refusal leaves it empty. Hits are mostly compared as strings with one letter per step, so a
 * wrong step or loudness shows at its place.
 */
#include "kv/drums/MidiGroove.h"

#include "Smf.h"

#include <gtest/gtest.h>

using kv::drums::Drum;
using kv::drums::patternFromMidi;
using kv::test::SmfTrack;
using kv::test::smfFile;

namespace {

float at(kv::drums::DrumPattern const& pattern, std::size_t bar, std::size_t step, Drum drum) {
    // The bar and the step are range-checked and throw when missing; the drum index is not
    // checked.
    return pattern.bars.at(bar).at(step)[std::size_t(drum)];
}

/// Hits of one lane in a bar as letters: X, x, o or '.'.
std::string lane(kv::drums::DrumPattern const& pattern, std::size_t bar, Drum drum) {
    std::string text;
    for (auto const& step : pattern.bars.at(bar)) {
        float const v = step[std::size_t(drum)];
        // The thresholds are tested from loud to soft, so the order matters. With the velocities
        // used below, 110 reads as X, 100 and 80 as x, and 50 as o.
        text += v >= 1.0f ? 'X' : v >= 0.75f ? 'x' : v > 0.0f ? 'o' : '.';
    }
    return text;
}

// Takes ints so that character literals and hex values can stand in one list; each is cut down to
// a byte.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(std::byte(v));
    return out;
}

}  // namespace

TEST(MidiGroove, ReadsStraightSixteenths) {
    auto const result = patternFromMidi(kv::test::straightSixteenths(), "Funk Beat.mid");
    // Has to be an ASSERT: the pattern is dereferenced two lines down, and an EXPECT would carry
    // on into an empty result.
    ASSERT_TRUE(result.pattern) << result.error;
    EXPECT_EQ(result.error, "");
    auto const& pattern = *result.pattern;
    EXPECT_EQ(pattern.name, "Funk Beat");
    EXPECT_EQ(pattern.style, "Imported");
    EXPECT_EQ(pattern.timeSignature, (kv::drums::TimeSignature{4, 4}));
    EXPECT_EQ(pattern.steps, 16);
    // 0.5 is the swing of a straight grid: the off-beat lies halfway between its neighbours.
    EXPECT_EQ(pattern.swing, 0.5);
    ASSERT_EQ(pattern.bars.size(), 1u);
    EXPECT_EQ(lane(pattern, 0, Drum::hat), "xxxxxxxxxxxxxxxx");
    EXPECT_EQ(lane(pattern, 0, Drum::kick), "X.......X.......");
    // Snares sit on steps 4 and 12 at velocity 50, soft enough for the lowest letter; the kicks on
    // 0 and 8 have velocity 110 and reach full level.
    EXPECT_EQ(lane(pattern, 0, Drum::snare), "....o.......o...");
    EXPECT_FALSE(pattern.fill);
    EXPECT_EQ(pattern.afterFill, kv::drums::DrumPattern::defaultLanding(16));
    EXPECT_EQ(result.report, std::vector<std::string>{"1 bar in 4/4, on a sixteenth-note grid."});
}

TEST(MidiGroove, ChoosesTheCoarsestGridThatFits) {
    struct Case {
        std::vector<std::uint32_t> ticks;  // of kick notes, at 480 per quarter
        int steps;
        double swing;
        std::string report;
    };
    // A 4/4 bar is 1920 ticks here, so 4, 8, 12, 16 and 32 steps are 480, 240, 160, 120 and 60
    // ticks long. Swing is where the off-beat falls within a pair of steps: 320 of 480 ticks gives
    // 2/3 on eighths, and 160 of 240 gives 2/3 on sixteenths. The triplet row has notes at both
    // 160 and 320, which no swung eighth grid can hold.
    Case const cases[] = {
        {{0, 480, 960, 1440}, 4, 0.5, "1 bar in 4/4, on a quarter-note grid."},
        {{0, 240, 480, 720, 960, 1200, 1440, 1680}, 8, 0.5, "1 bar in 4/4, on an eighth-note grid."},
        {{0, 320, 480, 800, 960, 1280, 1440, 1760}, 8, 2.0 / 3.0, "1 bar in 4/4, on a swung eighth-note grid."},
        {{0, 160, 320, 480, 640, 800}, 12, 0.5, "1 bar in 4/4, on an eighth-note triplet grid."},
        {{0, 160, 240, 400, 480, 640, 720, 880}, 16, 2.0 / 3.0, "1 bar in 4/4, on a swung sixteenth-note grid."},
        {{0, 60, 120, 180, 240}, 32, 0.5, "1 bar in 4/4, on a thirty-second-note grid."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.report);
        SmfTrack track;
        std::uint32_t previous = 0;
        for (std::uint32_t tick : c.ticks) {
            // The table holds absolute ticks, while a MIDI event stores the distance from the one
            // before it.
            track.on(tick - previous, 10, 36);
            previous = tick;
        }
        auto const result = patternFromMidi(smfFile(0, 480, {track.end()}), "g.mid");
        ASSERT_TRUE(result.pattern) << result.error;
        EXPECT_EQ(result.pattern->steps, c.steps);
        EXPECT_DOUBLE_EQ(result.pattern->swing, c.swing);
        EXPECT_EQ(result.report.at(0), c.report);
        // Every note lands on its own step: the count of hits is kept.
        int hits = 0;
        for (auto const& step : result.pattern->bars[0]) hits += step[std::size_t(Drum::kick)] > 0.0f;
        // Two notes rounded onto one step would merge into a single hit and lower the count, so
        // equality shows that the grid is fine enough.
        EXPECT_EQ(hits, int(c.ticks.size()));
    }
}

TEST(MidiGroove, SwungEighthsLandOnTheOddSteps) {
    SmfTrack track;
    // Each beat is split 320 + 160 = 480 ticks, which puts the off-beat at two thirds. The first
    // note has delta 0 so that the bar starts on tick 0.
    for (int beat = 0; beat < 4; ++beat) track.on(beat == 0 ? 0 : 160, 10, 42, 120).on(320, 10, 42, 70);
    auto const result = patternFromMidi(smfFile(0, 480, {track.end()}), "swing.mid");
    ASSERT_TRUE(result.pattern) << result.error;
    EXPECT_EQ(lane(*result.pattern, 0, Drum::hat), "XxXxXxXx");
}

TEST(MidiGroove, ReadsOtherMetersAndRefusesUnplayableOnes) {
    SmfTrack sevenEight;
    // The denominator is stored as a power of two: 3 means 2^3 = 8. The bar is then 7 * 240 = 1680
    // ticks and holds one note per eighth.
    sevenEight.meter(0, 7, 3);
    for (int eighth = 0; eighth < 7; ++eighth) sevenEight.on(eighth == 0 ? 0 : 240, 10, 38);
    auto const seven = patternFromMidi(smfFile(0, 480, {sevenEight.end()}), "odd.mid");
    ASSERT_TRUE(seven.pattern) << seven.error;
    EXPECT_EQ(seven.pattern->timeSignature, (kv::drums::TimeSignature{7, 8}));
    EXPECT_EQ(seven.pattern->steps, 7);
    EXPECT_EQ(seven.report.at(0), "1 bar in 7/8, on an eighth-note grid.");
    EXPECT_EQ(lane(*seven.pattern, 0, Drum::snare), "xxxxxxx");

    struct Case {
        int numerator, power;
        std::string error;
    };
    // The powers 5 and 10 print as 32 and 1024, while 11 prints as a question mark. The numerators
    // 0 and 17 are refused even over an ordinary quarter-note denominator.
    for (Case const& c : {Case{3, 5, "'x.mid' is in 3/32, a time signature the transport does not play"},
                          Case{17, 2, "'x.mid' is in 17/4, a time signature the transport does not play"},
                          Case{0, 2, "'x.mid' is in 0/4, a time signature the transport does not play"},
                          Case{4, 11, "'x.mid' is in 4/?, a time signature the transport does not play"},
                          Case{4, 10, "'x.mid' is in 4/1024, a time signature the transport does not play"}}) {
        SCOPED_TRACE(c.error);
        SmfTrack track;
        track.meter(0, c.numerator, c.power).on(0, 10, 36).end();
        auto const result = patternFromMidi(smfFile(0, 480, {track}), "x.mid");
        EXPECT_FALSE(result.pattern);
        // A refusal carries only its error; no report lines may be left over from the reading done
        // before it.
        EXPECT_TRUE(result.report.empty());
        EXPECT_EQ(result.error, c.error);
    }
}

TEST(MidiGroove, KeepsSixteenBarsAndReportsWhatItChanged) {
    // Type 1: the meter in a track of its own, drums on channel 10, a bass on channel 2,
    // notes the kit has no drum for, and one hat a third of a step late.
    SmfTrack conductor;
    conductor.meter(0, 4, 2).meter(1920, 3, 2).end();
    SmfTrack drums;
    // Twenty kicks, one at the start of each 1920-tick bar, so four bars lie beyond the sixteen
    // that are kept.
    for (int bar = 0; bar < 20; ++bar) drums.on(bar == 0 ? 0 : 1920, 10, 36);
    // These three notes fall in bar 20, which is cut off, yet 54 and 56 still count as left out:
    // the report covers the whole file, not just the bars kept.
    drums.on(40, 10, 42).on(0, 10, 54).on(0, 10, 56).end();
    SmfTrack bass;
    bass.on(0, 2, 40).on(480, 2, 43).on(480, 2, 45).end();
    auto const result = patternFromMidi(smfFile(1, 480, {conductor, drums, bass}), "long.midi");
    ASSERT_TRUE(result.pattern) << result.error;
    EXPECT_EQ(result.pattern->name, "long");
    EXPECT_EQ(result.pattern->bars.size(), 16u);
    // The whole list is compared, so the order of the lines is part of what is checked, along with
    // the absence of any others.
    EXPECT_EQ(result.report, (std::vector<std::string>{
                                 "16 bars in 4/4, on a quarter-note grid.",
                                 "Kept the first 16 bars of 20.",
                                 "Left out 2 notes this kit has no drum for.",
                                 "Left out 3 notes on other channels than 10.",
                                 "The time signature changes along the way; read as 4/4 throughout.",
                             }));

    SmfTrack late;
    for (int step = 0; step < 16; ++step) late.on(step == 0 ? 0 : 120, 10, 42);
    // The last hat is at tick 1800, so the snare is at 1840. That is 40 / 120 = 1/3 of a step
    // late, over the quarter-step limit, and it goes back to step 15. The channel 1 note at the
    // same tick is only counted.
    late.on(40, 10, 38).on(0, 1, 60).end();
    auto const moved = patternFromMidi(smfFile(0, 480, {late}), "late.mid");
    ASSERT_TRUE(moved.pattern) << moved.error;
    EXPECT_EQ(moved.pattern->steps, 16);
    EXPECT_EQ(moved.report, (std::vector<std::string>{
                                "1 bar in 4/4, on a sixteenth-note grid.",
                                "1 note was more than a quarter of a step off the grid and moved to the nearest step.",
                                "Left out 1 note on other channels than 10."}));
}

TEST(MidiGroove, AnEarlierMeterWinsAndNotesPastTheEndWrap) {
    SmfTrack first;
    // The 3/4 comes first in track order but later in time, at tick 480. The 6/8 at tick 0 in the
    // second track has to win, so meters are ranked by tick across tracks.
    first.meter(480, 3, 2).end();
    SmfTrack second;
    second.meter(0, 6, 3).on(0, 10, 36, 30).on(0, 10, 36, 127).on(1430, 10, 38).end();  // 6/8: a bar is 1440 ticks
    auto const result = patternFromMidi(smfFile(1, 480, {first, second}), "wrap.mid");
    ASSERT_TRUE(result.pattern) << result.error;
    EXPECT_EQ(result.pattern->timeSignature, (kv::drums::TimeSignature{6, 8}));
    // The snare that rounds up to tick 1440 must not open a second bar.
    EXPECT_EQ(result.pattern->bars.size(), 1u);
    // The snare 10 ticks before the bar's end rounds onto the next bar: it wraps to the start.
    EXPECT_EQ(at(*result.pattern, 0, 0, Drum::snare), 0.75f);
    EXPECT_EQ(at(*result.pattern, 0, 0, Drum::kick), 1.0f);  // the louder of two notes on one step
    EXPECT_EQ(result.report.back(), "The time signature changes along the way; read as 6/8 throughout.");
}

TEST(MidiGroove, ReadsRunningStatusAndIgnoresSilentNoteOns) {
    SmfTrack track;
    // Event times add up to 0, 480, 480, 960, 960, 1440 and 1440 ticks. The deltas of skipped
    // events count too: the hat reaches the fourth quarter only if the one before the tempo is
    // added. on() writes its own status byte, so the hat does not rely on running status.
    track.on(0, 10, 36)
        .event(480, {38, 100})          // running status: another note-on on channel 10
        .event(0, {0x89, 38, 0})        // a note-off
        .event(480, {36, 0})            // running status again, velocity 0: not a note
        .event(0, {0xF0, 2, 0x7E, 0xF7})  // system exclusive clears the running status
        .event(480, {0xFF, 0x51, 3, 7, 0xA1, 0x20})  // tempo: skipped
        .on(0, 10, 42, 59)
        .end();
    auto const result = patternFromMidi(smfFile(0, 480, {track}), "running.mid");
    ASSERT_TRUE(result.pattern) << result.error;
    EXPECT_EQ(result.pattern->steps, 4);
    EXPECT_EQ(lane(*result.pattern, 0, Drum::kick), "x...");
    EXPECT_EQ(lane(*result.pattern, 0, Drum::snare), ".x..");
    EXPECT_EQ(lane(*result.pattern, 0, Drum::hat), "...o");
}

TEST(MidiGroove, ExplainsEveryRefusal) {
    // Writes the header bytes as given, length field included, so the length can disagree with
    // what follows.
    auto const withHeader = [](std::initializer_list<int> header, std::initializer_list<int> rest) {
        std::vector<std::byte> out = bytes({'M', 'T', 'h', 'd'});
        for (int v : header) out.push_back(std::byte(v));
        for (int v : rest) out.push_back(std::byte(v));
        return out;
    };
    // Wraps raw event bytes in a chunk whose length is correct, so the fault lies in the events
    // and not in the framing.
    auto const track = [](std::initializer_list<int> events) {
        SmfTrack t;
        for (int v : events) t.data.push_back(std::uint8_t(v));
        return smfFile(0, 96, {t});
    };
    SmfTrack channelOne;
    channelOne.on(0, 1, 36).end();
    SmfTrack noLane;
    noLane.on(0, 10, 54).on(0, 10, 56).end();
    SmfTrack farAway;
    // 1920 * 20 ticks is the start of bar 21, past the sixteen bars that are read.
    farAway.on(1920 * 20, 10, 36).end();
    SmfTrack tooMany;
    // All the notes share tick 0, so only their number can be the reason for the refusal.
    for (int i = 0; i < 100002; ++i) tooMany.on(0, 10, 36);

    struct Case {
        std::vector<std::byte> bytes;
        std::string message;
    };
    // The rows follow the reading order: signature, header, chunks, events, then which notes are
    // usable. Data that stops early ends part-way through, as with a header length of 8 over six
    // bytes or a note-on without velocity. Data that is present but wrong cannot be read: a delta
    // of more than four bytes, a data byte with no status before it, or a status byte where a
    // velocity belongs. A chunk with an unknown name is skipped, which leaves no tracks. A
    // division with its top bit set, such as 0xE728, means frames.
    Case const cases[] = {
        {bytes({'M', 'T', 'h'}), "is not a MIDI file"},
        {bytes({'R', 'I', 'F', 'F', 0, 0, 0, 4, 'W', 'A', 'V', 'E', 0, 0}), "is not a MIDI file"},
        {withHeader({0, 0, 0, 6, 0, 0, 0, 1, 0}, {}), "is damaged: it ends part-way through"},
        {withHeader({0, 0, 0, 5, 0, 0, 0, 1, 0, 96}, {}), "is damaged: it ends part-way through"},
        {withHeader({0, 0, 0, 8, 0, 0, 0, 1, 0, 96}, {}), "is damaged: it ends part-way through"},
        {smfFile(2, 96, {channelOne}), "is a type 2 MIDI file (separate patterns); save it as type 0 or 1"},
        {smfFile(3, 96, {channelOne}), "is a MIDI file of a type this does not read (3)"},
        {smfFile(0, 0xE728, {channelOne}), "is timed in frames rather than beats; save it timed in beats"},
        {smfFile(0, 0, {channelOne}), "is damaged: it holds a message that cannot be read"},
        {smfFile(0, 96, {}), "has no tracks"},
        {withHeader({0, 0, 0, 6, 0, 0, 0, 1, 0, 96}, {'M', 'T'}), "is damaged: it ends part-way through"},
        {withHeader({0, 0, 0, 6, 0, 0, 0, 1, 0, 96}, {'X', 'Y', 'Z', 'W', 0, 0, 0, 0}), "has no tracks"},
        {withHeader({0, 0, 0, 6, 0, 0, 0, 1, 0, 96}, {'M', 'T', 'r', 'k', 0, 0, 0, 9, 0}), "is damaged: it ends part-way through"},
        {track({0, 0x99, 36}), "is damaged: it ends part-way through"},
        {track({0x81}), "is damaged: it ends part-way through"},
        {track({0x81, 0x80, 0x80, 0x80, 0}), "is damaged: it holds a message that cannot be read"},
        {track({0, 36, 100}), "is damaged: it holds a message that cannot be read"},
        {track({0, 0x99, 36, 0x90}), "is damaged: it holds a message that cannot be read"},
        {track({0, 0xF1, 0}), "is damaged: it holds a message that cannot be read"},
        {track({0, 0xFF, 0x58, 4, 4, 2}), "is damaged: it ends part-way through"},
        {track({0, 0xF0, 5, 1}), "is damaged: it ends part-way through"},
        {track({0, 0xFF, 0x2F, 0}), "has no notes"},
        {smfFile(0, 96, {channelOne}), "has no drum notes: General MIDI drums are on channel 10, and its notes are on other channels"},
        {smfFile(0, 96, {noLane}), "has no notes for this kit's drums (General MIDI drum notes 35 to 59)"},
        {smfFile(0, 480, {farAway}), "has no notes in its first 16 bars"},
        {smfFile(0, 96, {tooMany}), "has more notes than a groove can hold"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        auto const result = patternFromMidi(c.bytes, "beat.mid");
        EXPECT_FALSE(result.pattern);
        EXPECT_TRUE(result.report.empty());
        // The table leaves out the quoted file name that starts every message.
        EXPECT_EQ(result.error, "'beat.mid' " + c.message);
    }
}

TEST(MidiGroove, NamesTheGrooveAfterTheFile) {
    // Only the last extension is removed, in either case. A name that is nothing but the extension
    // stays whole, since removing it would leave the groove unnamed.
    for (auto const& [file, name] : std::vector<std::pair<std::string, std::string>>{
             {".mid", ".mid"}, {"a.b.mid", "a.b"}, {"plain", "plain"}, {"x.MID", "x"}}) {
        SCOPED_TRACE(file);
        auto const result = patternFromMidi(kv::test::straightSixteenths(), file);
        ASSERT_TRUE(result.pattern);
        EXPECT_EQ(result.pattern->name, name);
    }
}

TEST(MidiGroove, MapsGeneralMidiDrums) {
    std::string lanes;
    // Runs one note past each end of the mapped range 35 to 59, so the first and last entries must
    // be dashes. Inside it, 54, 56 and 58 have no drum, which is why other tests use 54 and 56 as
    // notes to be left out.
    for (int note = 34; note <= 60; ++note) {
        auto const drum = kv::drums::drumForMidiNote(note);
        lanes += drum ? std::string(kv::drums::drumNames[std::size_t(*drum)]) + " " : "- ";
    }
    EXPECT_EQ(lanes,
              "- kick kick rim snare clap snare tomLow hat tomLow hat tomMid openHat tomMid tomHigh crash tomHigh "
              "ride crash ride - crash - crash - ride - ");
}

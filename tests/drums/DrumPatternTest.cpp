/*
 * Pins down the JSON form of a drum pattern and what is worked out from a pattern once it is read.
 * The reading tests change some keys of one valid groove and compare the message that fromJson
 * leaves; the writing tests check toJson on patterns built in memory or read back. Later tests
 * check which bar sounds at a given bar number, where its steps fall in time, and the asset
 * functions that take the same JSON as bytes.
 */
#include "kv/drums/DrumPattern.h"
#include "kv/drums/DrumPatternAsset.h"

#include "kv/base/Json.h"

#include <gtest/gtest.h>

using kv::json;
using kv::drums::Bar;
using kv::drums::Drum;
using kv::drums::DrumPattern;

namespace {

// Each key in `changes` replaces the whole top-level value, so keys that depend on each other have
// to change together: "steps" of 8 alone leaves the 16-step kick lane in place and the groove is
// refused.
json grooveWith(json const& changes = json::object()) {
    json groove = {{"format", "korvel-drums"}, {"version", 1}, {"name", "Beat"}, {"steps", 16},
                   {"bars", json::array({{{"kick", "X...|....|X...|...."}}})}};
    // Plain assignment stores a null as a value, where merge_patch would erase the key. The tests
    // rely on this because a null "afterFill" and a missing one read differently.
    for (auto const& [key, value] : changes.items()) groove[key] = value;  // null stays null
    return groove;
}

// Folds both outcomes into one string so that a table can list them side by side. An exception
// from fromJson passes straight through.
std::string refusal(json const& value) {
    std::string error;
    auto const pattern = DrumPattern::fromJson(value, error);
    return pattern ? "(read)" : error;
}

// Neither index is checked, so `step` has to be below the bar's size.
float at(Bar const& bar, int step, Drum drum) { return bar[std::size_t(step)][std::size_t(drum)]; }

// The span only views the text, so the string has to outlive every use of it.
std::span<std::byte const> bytesOf(std::string const& text) {
    return {reinterpret_cast<std::byte const*>(text.data()), text.size()};
}

}  // namespace

// When a groove has several faults, the earliest check decides the message: with "steps" at 65 the
// 16-step kick lane is wrong too, yet the answer is about 'steps'.
TEST(DrumPattern, ReadsEveryCheckInOrder) {
    struct Case {
        json changes;
        std::string result;
    };
    // grooveWith can set a key but not remove one, so the missing key needs an erase.
    json const missingSteps = [] {
        json g = grooveWith();
        g.erase("steps");
        return g;
    }();
    EXPECT_EQ(refusal(missingSteps), "'steps' is a whole number from 1 to 64");
    EXPECT_EQ(refusal(json::array()), "not a drum pattern (its 'format' is not 'korvel-drums')");
    // Whole numbers must be stored as integers, so 1.0, 16.0 and 4.0 are refused although their
    // values are in range. Brace depth matters in the "bars" rows: {{"kick", "X"}} is a single
    // object, and one more pair of braces makes it a list holding that object. A '|' does not
    // count as a step, so "X...|....|X...|....X" has 17 steps, one too many.
    Case const cases[] = {
        {json::object(), "(read)"},
        {{{"format", "korvel-drum"}}, "not a drum pattern (its 'format' is not 'korvel-drums')"},
        {{{"version", 1.0}}, "a drum pattern of a version this build does not read"},
        {{{"version", 2}}, "a drum pattern of a version this build does not read"},
        {{{"version", nullptr}}, "a drum pattern of a version this build does not read"},
        {{{"name", ""}}, "a drum pattern needs a 'name'"},
        {{{"timeSignature", {7, 8}}, {"steps", 4}, {"bars", {{{"kick", "X..."}}}}}, "(read)"},
        {{{"timeSignature", {4, 3}}}, "'timeSignature' is not one the transport plays"},
        {{{"timeSignature", {17, 4}}}, "'timeSignature' is not one the transport plays"},
        {{{"timeSignature", {0, 4}}}, "'timeSignature' is not one the transport plays"},
        {{{"timeSignature", {4, 32}}}, "'timeSignature' is not one the transport plays"},
        {{{"timeSignature", {4}}}, "'timeSignature' is two whole numbers"},
        {{{"timeSignature", {4.0, 4}}}, "'timeSignature' is two whole numbers"},
        {{{"timeSignature", "4/4"}}, "'timeSignature' is two whole numbers"},
        {{{"steps", 16.0}}, "'steps' is a whole number from 1 to 64"},
        {{{"steps", 0}}, "'steps' is a whole number from 1 to 64"},
        {{{"steps", 65}}, "'steps' is a whole number from 1 to 64"},
        {{{"swing", 0.75}}, "(read)"},
        {{{"swing", 0.76}}, "'swing' is a number from 0.5 to 0.75"},
        {{{"swing", 0.49}}, "'swing' is a number from 0.5 to 0.75"},
        {{{"swing", "0.6"}}, "'swing' is a number from 0.5 to 0.75"},
        {{{"bars", json::array()}}, "'bars' is a list of 1 to 16 bars"},
        {{{"bars", json::array({json::object()})}}, "(read)"},
        {{{"bars", json(std::vector<json>(17, json::object()))}}, "'bars' is a list of 1 to 16 bars"},
        {{{"bars", json(std::vector<json>(16, json::object()))}}, "(read)"},
        {{{"bars", {{"kick", "X"}}}}, "'bars' is a list of 1 to 16 bars"},
        {{{"bars", {"X..."}}}, "a bar is an object of lanes"},
        {{{"bars", {{{"kick", "X..."}}}}}, "lane 'kick' has 4 steps, not 16"},
        {{{"bars", {{{"kick", ""}}}}}, "lane 'kick' has 0 steps, not 16"},
        {{{"bars", {{{"kick", "X...|....|X...|....X"}}}}}, "lane 'kick' has more than 16 steps"},
        {{{"bars", {{{"Kick", "X"}}}}}, "unknown drum 'Kick'"},
        {{{"bars", {{{"kick", 1}}}}}, "lane 'kick' is a string of steps"},
        {{{"bars", {{{"kick", "X..y|....|....|...."}}}}}, "lane 'kick' has 'y', not one of X x o . -"},
        {{{"bars", {{{"kick", "X..\xC3\xA9|....|....|...."}}}}}, "lane 'kick' has '\xC3\xA9', not one of X x o . -"},
        {{{"bars", {{{"kick", "X.."}, {"crash", "X"}}}}}, "lane 'crash' has 1 steps, not 16"},  // sorted keys
        {{{"fill", {{"snare", "X"}}}}, "lane 'snare' has 1 steps, not 16"},
        {{{"fill", "X"}}, "a bar is an object of lanes"},
        {{{"afterFill", {{"snare", "X"}}}}, "'afterFill': lane 'snare' has 1 steps, not 16"},
        {{{"afterFill", 3}}, "'afterFill': a bar is an object of lanes"},
    };
    for (Case const& c : cases) {
        // dump throws on text that is not valid UTF-8, so a row with non-ASCII bytes needs whole
        // characters, such as the pair C3 A9.
        SCOPED_TRACE(c.changes.dump());
        EXPECT_EQ(refusal(grooveWith(c.changes)), c.result);
    }
}

// These three keys are the exception to reporting through `error`: a value that is not a string
// raises the JSON library's type_error. A null "name" throws as well, whereas an empty one is
// refused with a message.
TEST(DrumPattern, WronglyTypedTextsThrow) {
    std::string error;
    EXPECT_THROW(DrumPattern::fromJson(grooveWith({{"format", 1}}), error), json::type_error);
    EXPECT_THROW(DrumPattern::fromJson(grooveWith({{"name", 1}}), error), json::type_error);
    EXPECT_THROW(DrumPattern::fromJson(grooveWith({{"name", nullptr}}), error), json::type_error);
    EXPECT_THROW(DrumPattern::fromJson(grooveWith({{"style", true}}), error), json::type_error);
}

TEST(DrumPattern, ReadsLaneLettersAndDefaults) {
    std::string error;
    // Spaces and '|' are skipped wherever they stand, which leaves the eight steps X x o . - x X .
    // in the hat lane. Both '.' and '-' are rests.
    auto const pattern = DrumPattern::fromJson(
        grooveWith({{"steps", 8}, {"bars", {{{"hat", "Xx o.- |xX."}, {"snare", "........"}}}}}), error);
    ASSERT_TRUE(pattern) << error;
    EXPECT_EQ(pattern->style, "");
    EXPECT_EQ(pattern->timeSignature, (kv::drums::TimeSignature{4, 4}));
    EXPECT_EQ(pattern->swing, 0.5);
    ASSERT_EQ(pattern->bars.size(), 1u);
    Bar const& bar = pattern->bars[0];
    ASSERT_EQ(bar.size(), 8u);
    float const hats[] = {1.0f, 0.75f, 0.35f, 0.0f, 0.0f, 0.75f, 1.0f, 0.0f};
    for (int step = 0; step < 8; ++step) EXPECT_EQ(at(bar, step, Drum::hat), hats[step]) << "step " << step;
    EXPECT_FALSE(pattern->fill);
    // No "afterFill" key: a crash on the first step of the landing bar.
    ASSERT_TRUE(pattern->afterFill);
    EXPECT_EQ(*pattern->afterFill, DrumPattern::defaultLanding(8));
    EXPECT_EQ(at(*pattern->afterFill, 0, Drum::crash), 1.0f);
}

// Separators follow the beat: 16 steps in 4/4 and 12 in 3/4 both give groups of four. Lanes
// without a hit are left out of the bar's object.
TEST(DrumPattern, WritesLaneTextsGroupedByBeat) {
    DrumPattern pattern;
    pattern.name = "Beat";
    pattern.bars.assign(1, Bar(16, kv::drums::Step{}));
    pattern.bars[0][0][std::size_t(Drum::kick)] = 1.0f;
    pattern.bars[0][8][std::size_t(Drum::kick)] = 0.75f;
    pattern.bars[0][9][std::size_t(Drum::kick)] = 0.35f;
    json const written = pattern.toJson();
    EXPECT_EQ(written["bars"][0], (json{{"kick", "X...|....|xo..|...."}}));
    // Values that reading would fill in anyway are omitted, here a swing of 0.5. The absent
    // landing bar must be written as null, because leaving its key out would bring back the
    // default crash.
    EXPECT_FALSE(written.contains("swing"));
    EXPECT_FALSE(written.contains("description"));
    EXPECT_FALSE(written.contains("fill"));
    EXPECT_EQ(written["afterFill"], nullptr);  // this pattern has no landing bar
    EXPECT_EQ(written["format"], "korvel-drums");
    EXPECT_EQ(written["version"], 1);
    EXPECT_EQ(written["timeSignature"], json({4, 4}));
    EXPECT_EQ(pattern.toJson("Played live.")["description"], "Played live.");

    // Meter, step count and bar length are changed together, since each bar holds one entry per
    // step. Seven steps in 7/8 make one step per beat, and the text then has no separators.
    pattern.timeSignature = {7, 8};
    pattern.steps = 7;
    pattern.bars.assign(1, Bar(7, kv::drums::Step{}));
    for (int step : {0, 3, 5}) pattern.bars[0][std::size_t(step)][std::size_t(Drum::snare)] = step == 0 ? 1.0f : 0.75f;
    EXPECT_EQ(pattern.toJson()["bars"][0], (json{{"snare", "X..x.x."}}));
    pattern.timeSignature = {3, 4};
    pattern.steps = 12;
    pattern.bars.assign(1, Bar(12, kv::drums::Step{}));
    pattern.bars[0][0][std::size_t(Drum::ride)] = 1.0f;
    EXPECT_EQ(pattern.toJson()["bars"][0], (json{{"ride", "X...|....|...."}}));
}

TEST(DrumPattern, SurvivesAWriteAndARead) {
    std::string error;
    // The empty second bar has to come back as a silent bar, not vanish. The swing of 2/3 has no
    // exact decimal form, so the exact comparison also needs the number to be written with enough
    // digits to restore the same double.
    json const withEverything = grooveWith({{"style", "Funk"},
                                            {"timeSignature", {6, 8}},
                                            {"steps", 12},
                                            {"swing", 2.0 / 3.0},
                                            {"bars", {{{"kick", "X.o|..x|...|X.."}, {"tomLow", "......ooxxXX"}}, json::object()}},
                                            {"fill", {{"snare", "XXXXXXxxxxxx"}}},
                                            {"afterFill", {{"openHat", "X..........."}}}});
    for (json const& source : {withEverything, grooveWith(), grooveWith({{"afterFill", nullptr}})}) {
        SCOPED_TRACE(source.dump());
        auto const pattern = DrumPattern::fromJson(source, error);
        ASSERT_TRUE(pattern) << error;
        // The description goes into the JSON but not into the pattern, so the comparison below
        // still holds.
        json const written = pattern->toJson("ignored on reading");
        auto const reread = DrumPattern::fromJson(json::parse(written.dump(2)), error);
        ASSERT_TRUE(reread) << error;
        EXPECT_EQ(*reread, *pattern);
    }
    // Missing and null landing bars read differently and each is written its own way.
    auto const defaulted = DrumPattern::fromJson(grooveWith(), error);
    auto const none = DrumPattern::fromJson(grooveWith({{"afterFill", nullptr}}), error);
    // This pattern does hold a landing bar, the default one, yet no key is written for it.
    EXPECT_FALSE(defaulted->toJson().contains("afterFill"));
    EXPECT_EQ(none->toJson()["afterFill"], nullptr);
    EXPECT_FALSE(none->afterFill);
}

TEST(DrumPattern, SequencesBarsFillsAndLandings) {
    DrumPattern pattern;
    pattern.steps = 1;
    // Step{float(i + 1)} sets only lane 0, so the first lane's value, 1, 2 or 3, tells which bar
    // was picked; the fill answers with 9.
    for (int i = 0; i < 3; ++i) pattern.bars.push_back(Bar(1, kv::drums::Step{float(i + 1)}));
    pattern.fill = Bar(1, kv::drums::Step{9.0f});
    pattern.afterFill = DrumPattern::defaultLanding(1);
    auto const played = [&](std::int64_t bar, std::int32_t every) { return pattern.barAt(bar, every)[0][0]; };

    std::vector<float> sequence;
    // With a fill every 4, bars 3 and 7 are fills, and any other bar takes its number modulo 3.
    // Bar 4 gives index 1, the value 2: the count ran on beneath the fill, which hid the value 1
    // at bar 3.
    for (std::int64_t bar = 0; bar < 9; ++bar) sequence.push_back(played(bar, 4));
    EXPECT_EQ(sequence, (std::vector<float>{1, 2, 3, 9, 2, 3, 1, 9, 3}));  // the fill replaces, not shifts
    EXPECT_TRUE(pattern.isFill(3, 4));
    EXPECT_FALSE(pattern.isFill(4, 4));
    // In C++ -4 % 3 is -1, so the index needs a wrap up to 2, the last bar. The fill test wraps
    // the same way, making bar -1 the fourth of its group.
    EXPECT_EQ(played(-1, 0), 3.0f);  // negative bars wrap from the end
    EXPECT_EQ(played(-4, 0), 3.0f);
    EXPECT_TRUE(pattern.isFill(-1, 4));

    // The result points at the pattern's own landing bar, hence the comparison by address. Bar 0
    // has no landing even though isFill(-1, 4) is true, so playing from the start brings no crash.
    EXPECT_EQ(pattern.landingAt(4, 4), &*pattern.afterFill);
    EXPECT_EQ(pattern.landingAt(8, 4), &*pattern.afterFill);
    EXPECT_EQ(pattern.landingAt(0, 4), nullptr);
    EXPECT_EQ(pattern.landingAt(5, 4), nullptr);
    for (std::int64_t bar = 0; bar < 8; ++bar) {
        EXPECT_EQ(played(bar, 0), float(bar % 3 + 1));
        EXPECT_EQ(pattern.landingAt(bar, 0), nullptr);
    }
    // Without a fill, bar 3 goes back to its own turn, index 0, and no landing follows although
    // `afterFill` is still set.
    pattern.fill.reset();
    EXPECT_EQ(played(3, 4), 1.0f);
    EXPECT_EQ(pattern.landingAt(4, 4), nullptr);
}

TEST(DrumPattern, PlacesStepsWithSwing) {
    DrumPattern pattern;
    // Steps go in pairs, and swing is the share of the pair's length at which the second one
    // starts. Sixteenths pair up over half a beat, so step 1 falls at 0.75 * 0.5 = 0.375 instead
    // of 0.25, and step 2 opens the next pair unmoved.
    pattern.swing = 0.75;
    EXPECT_DOUBLE_EQ(pattern.stepPosition(0), 0.0);
    EXPECT_DOUBLE_EQ(pattern.stepPosition(1), 0.375);
    EXPECT_DOUBLE_EQ(pattern.stepPosition(2), 0.5);
    // Positions count quarter notes whatever the denominator: six steps in 6/8 are 0.5 apart, so
    // step 3 is at 1.5. It is the second of its pair, so swing must be back at 0.5 for it to fall
    // there.
    pattern.timeSignature = {6, 8};
    pattern.steps = 6;
    pattern.swing = 0.5;
    EXPECT_DOUBLE_EQ(pattern.stepPosition(3), 1.5);
}

TEST(DrumPattern, DescribesItsMeter) {
    DrumPattern pattern;
    pattern.style = "Rock";
    EXPECT_EQ(pattern.describe(), "Rock, 4/4");
    // An empty style takes its comma with it.
    pattern.style.clear();
    pattern.timeSignature = {6, 8};
    EXPECT_EQ(pattern.describe(), "6/8");
}

TEST(DrumPatternAsset, DecodesAndSummarisesGrooveFiles) {
    std::string const file = grooveWith({{"style", "Rock"}, {"fill", {{"snare", "XXXX|XXXX|XXXX|XXXX"}}},
                                         {"bars", {json::object(), json::object()}}})
                                 .dump();
    kv::Decoded const decoded = kv::drums::decodeDrumPattern(bytesOf(file), {});
    // `decoded` owns the asset, so this pointer is good only while it lives. A refused file gives
    // a null here, and the assertion then prints the reason.
    auto const* asset = dynamic_cast<kv::drums::DrumPatternAsset const*>(decoded.asset.get());
    ASSERT_NE(asset, nullptr) << decoded.error;
    EXPECT_EQ(asset->pattern.bars.size(), 2u);
    // Two bars, plus a fill and a landing bar counted whether present or not: 64 steps.
    EXPECT_EQ(asset->sizeInBytes(), sizeof(DrumPattern) + 64 * 11 * sizeof(float));
    auto const summary = kv::drums::summariseDrumPattern(bytesOf(file));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->text, "Beat (Rock, 4/4)");
    EXPECT_EQ(summary->cost, -1.0);

    struct Case {
        std::string bytes, error;
    };
    // Broken JSON comes back as an error, not as an exception. In the last row the message from
    // fromJson follows a prefix: only "steps" was changed, so the 16-step kick lane no longer
    // fits.
    for (Case const& c : {Case{"{\"format\": ", "the drum pattern is not valid JSON"},
                          Case{"", "the drum pattern is not valid JSON"},
                          Case{grooveWith({{"steps", 3}}).dump(), "the drum pattern is not usable: lane 'kick' has more than 3 steps"}}) {
        SCOPED_TRACE(c.bytes);
        kv::Decoded const refused = kv::drums::decodeDrumPattern(bytesOf(c.bytes), {});
        EXPECT_EQ(refused.asset, nullptr);
        EXPECT_EQ(refused.error, c.error);
        EXPECT_FALSE(kv::drums::summariseDrumPattern(bytesOf(c.bytes)));
    }
}

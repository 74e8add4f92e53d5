/*
 * Sends the 'tuner.drone' and 'ear.play' requests through a connected endpoint, then reads the
 * shared practice sources as the audio thread would, so a reply and its effect are checked apart.
 * The refusal tables first start something valid and expect it to outlast the bad requests. Other
 * tests pin the frequencies, levels and times worked out from a request, and what silences notes
 * that are playing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioThreadGuard.h"
#include "BridgeStage.h"
#include "kv/practice/Sources.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;

/// A connected endpoint over an engine with practice sources the test can read.
struct NoteStage {
    // Declared before the stage, whose setup function reads it while the stage is being built.
    // Engine and test share the object, so the test can still read it once the endpoint is gone.
    std::shared_ptr<kv::practice::Sources> sources = std::make_shared<kv::practice::Sources>();
    BridgeStage stage{true, [this](kv::EngineOptions& options) { options.practice = sources; }};

    /// What the drone's audio side would pick up now.
    std::optional<kv::dsp::Drone::Settings> droneHanded() {
        kv::dsp::Drone::Settings settings;
        kv::test::AudioThreadScope scope("the drone picks up its settings");
        if (!sources->drone().read(settings)) return std::nullopt;
        return settings;
    }
    std::optional<kv::dsp::NotePlayer::Phrase> phraseHanded() {
        kv::dsp::NotePlayer::Phrase phrase;
        kv::test::AudioThreadScope scope("the note player picks up its phrase");
        if (!sources->notes().read(phrase)) return std::nullopt;
        return phrase;
    }
    // Nothing handed over counts as 0, just like an explicit silence. A test that must tell them
    // apart checks has_value() on droneHanded() first.
    std::size_t droneNotes() { return droneHanded().value_or(kv::dsp::Drone::Settings{}).count; }
    std::size_t phraseNotes() { return phraseHanded().value_or(kv::dsp::NotePlayer::Phrase{}).count; }
};

struct Refusal {
    json params;
    std::string error;
};

TEST(NoteRequests, DroneRefusalsTableHandsNothingOver) {
    NoteStage notes;
    (void)notes.stage.value("tuner.drone", json{{"notes", {40, 45}}});
    // Rows with two faults pin the order of the checks: a reference of 414 is named before a level
    // of 1, and 31 seconds before note 500.
    std::vector<Refusal> const cases = {
        {json::array(), "'tuner.drone' needs 'notes', a list of MIDI notes (empty to stop)"},
        {json{{"notes", 60}}, "'tuner.drone' needs 'notes', a list of MIDI notes (empty to stop)"},
        {json{{"notes", std::vector<int>(13, 60)}}, "the drone plays at most 12 notes"},
        {json{{"notes", {60}}, {"reference", 414}, {"levelDb", 1}}, "'reference' is the A in Hz, 415 to 466"},
        {json{{"notes", {60}}, {"levelDb", true}, {"seconds", 0}}, "'levelDb' is -60 to 0"},
        {json{{"notes", {60}}, {"seconds", 31}}, "'seconds' is 1 to 30"},
        {json{{"notes", {500}}, {"seconds", 31}}, "'seconds' is 1 to 30"},
        {json{{"notes", {60}}, {"cents", {10, 20}}}, "'cents' is a list as long as 'notes', each -50 to 50"},
        {json{{"notes", {60}}, {"cents", {51}}}, "'cents' is a list as long as 'notes', each -50 to 50"},
        {json{{"notes", {60.5}}}, "a drone's notes are whole MIDI note numbers, 0 to 127"},
        {json{{"notes", {60, 128}}}, "a drone's notes are whole MIDI note numbers, 0 to 127"},
        {json{{"notes", {"60"}}}, "a drone's notes are whole MIDI note numbers, 0 to 127"},
    };
    for (Refusal const& c : cases) EXPECT_EQ(notes.stage.error("tuner.drone", c.params), c.error) << c.params.dump();
    // Still the notes 40 and 45: a refused request neither replaces nor stops the drone.
    EXPECT_EQ(notes.droneNotes(), 2u);
}

TEST(NoteRequests, DroneFrequenciesWithCents) {
    NoteStage notes;
    EXPECT_EQ(notes.stage.value("tuner.drone", json{{"notes", {57, 69.0}}, {"cents", {50, 0}}}), json::object());
    std::optional<kv::dsp::Drone::Settings> const handed = notes.droneHanded();
    ASSERT_TRUE(handed.has_value());
    ASSERT_EQ(handed->count, 2u);
    // Note 57 raised by 50 cents is 57.5, which is 11.5 semitones below the A at 69, hence -11.5 /
    // 12. A note written 69.0 counts as whole, unlike 60.5 in the refusals.
    EXPECT_FLOAT_EQ(handed->frequencies[0], static_cast<float>(440.0 * std::pow(2.0, -11.5 / 12.0)));
    EXPECT_FLOAT_EQ(handed->frequencies[1], 440.0f);
    // Level and seconds were left out of the request, so these are the defaults: -18 dB as a
    // linear factor, about 0.126, and 4 seconds.
    EXPECT_FLOAT_EQ(handed->level, std::pow(10.0f, -18.0f / 20.0f));
    EXPECT_FLOAT_EQ(handed->time, 4.0f);
    // The endpoint's end silences the drone it started.
    notes.stage.endpoint.reset();
    std::optional<kv::dsp::Drone::Settings> const silenced = notes.droneHanded();
    ASSERT_TRUE(silenced.has_value());
    EXPECT_EQ(silenced->count, 0u);
}

TEST(NoteRequests, UnwatchingEveryTunerSilencesTheDrone) {
    NoteStage notes;
    (void)notes.stage.value("telemetry.watch", json{{"topics", {"tuner:track-1"}}});
    (void)notes.stage.value("tuner.drone", json{{"notes", {45}}});
    EXPECT_EQ(notes.droneNotes(), 1u);
    (void)notes.stage.value("telemetry.watch", json{{"topics", {"tuner:track-1:muted"}}});
    // A muted tuner topic still counts as watching a tuner. The drone stops once no tuner topic is
    // left, as with 'cpu' alone below.
    EXPECT_EQ(notes.droneNotes(), 1u);
    (void)notes.stage.value("telemetry.watch", json{{"topics", {"cpu"}}});
    EXPECT_EQ(notes.droneNotes(), 0u);
}

TEST(NoteRequests, EarRefusalsTableHandsNothingOver) {
    NoteStage notes;
    (void)notes.stage.value("ear.play", json{{"notes", {60, 62}}, {"gap", 0.5}});
    // The order differs from the drone's: here the level is checked before the reference. Seven
    // notes of 20 with no gap are refused for their number, though 20 is also below the lowest
    // note, 24.
    std::vector<Refusal> const cases = {
        {json{{"gap", 1}}, "'ear.play' needs 'notes', a list of MIDI notes (empty to stop)"},
        {json{{"notes", std::vector<int>(17, 60)}, {"gap", 9}}, "the ear trainer plays at most 16 notes one after another"},
        {json{{"notes", {60}}, {"gap", 2.5}, {"length", 9}}, "'gap' is 0 to 2 seconds"},
        {json{{"notes", {60}}, {"length", 0.2}, {"levelDb", 3}}, "'length' is 0.25 to 4 seconds"},
        {json{{"notes", {60}}, {"levelDb", -61}, {"reference", 1}}, "'levelDb' is -60 to 0"},
        {json{{"notes", {60}}, {"reference", "440"}}, "'reference' is the A in Hz, 415 to 466"},
        {json{{"notes", {60}}, {"voice", "piano"}, {"notes", {1}}}, "'voice' is \"string\" or \"tone\""},
        {json{{"notes", {60}}, {"voice", 1}}, "'voice' is \"string\" or \"tone\""},
        {json{{"notes", std::vector<int>(7, 20)}}, "the ear trainer plays at most 6 notes together (with no 'gap')"},
        {json{{"notes", {60, 97}}, {"gap", 0.5}}, "the ear trainer's notes are whole MIDI note numbers, 24 to 96"},
        {json{{"notes", {23}}}, "the ear trainer's notes are whole MIDI note numbers, 24 to 96"},
    };
    for (Refusal const& c : cases) EXPECT_EQ(notes.stage.error("ear.play", c.params), c.error) << c.params.dump();
    EXPECT_EQ(notes.phraseNotes(), 2u);
}

TEST(NoteRequests, EarPhraseAndItsLength) {
    NoteStage notes;
    // The notes start at 0, 0.5 and 1 second, the last one lasts 1 second, and the answer adds
    // 0.15, which gives 2.15.
    EXPECT_EQ(notes.stage.value("ear.play", json{{"notes", {60, 64, 67}}, {"gap", 0.5}, {"length", 1}}),
              json({{"seconds", 2.15}}));
    std::optional<kv::dsp::NotePlayer::Phrase> const phrase = notes.phraseHanded();
    ASSERT_TRUE(phrase.has_value());
    EXPECT_EQ(phrase->count, 3u);
    EXPECT_FALSE(phrase->tone);
    EXPECT_FLOAT_EQ(phrase->frequencies[0], static_cast<float>(440.0 * std::pow(2.0, -9.0 / 12.0)));
    // Six gaps of 0.25 put the last note at 1.5 seconds. With the same 0.15 added, 3.15 leaves 1.5
    // seconds for the default length. Seven notes pass because the gap spreads them out; together,
    // at most 6 may play.
    EXPECT_EQ(notes.stage.value("ear.play", json{{"notes", std::vector<int>(7, 60)}, {"gap", 0.25}, {"voice", "tone"}}),
              json({{"seconds", 3.15}}));
    EXPECT_EQ(notes.stage.value("ear.play", json{{"notes", json::array()}}), json({{"seconds", 0}}));
    EXPECT_TRUE(notes.phraseHanded().has_value());
    // The endpoint's end stops the phrase it started.
    notes.stage.endpoint.reset();
    std::optional<kv::dsp::NotePlayer::Phrase> const stopped = notes.phraseHanded();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->count, 0u);
}

}  // namespace

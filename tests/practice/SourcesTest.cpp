/*
 * Runs the practice sources at three depths: called directly with a computed transport, driven by
 * a real engine through PracticeEngine, and through runHooks, which repeats the engine's order of
 * calls without the engine. The expected numbers are frame positions at 48000 frames a second,
 * derived from tempo and block sizes. Requests such as play, stop, load or setLoop are made
 * between blocks and show their effect once further blocks have run. Processing sits under the
 * allocation guard, while setup, checks and collecting stay outside it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <memory>
#include <vector>

#include "AudioThreadGuard.h"
#include "Measures.h"
#include "Signals.h"
#include "TempFolder.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/drums/DrumPattern.h"
#include "kv/engine/Engine.h"
#include "kv/practice/Sources.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

using kv::AudioBuffer;
using kv::json;
using kv::practice::Sources;

namespace {

using kv::test::rate;

/// A swung groove of sixteenths over every lane, so hits fall between frames.
kv::drums::DrumPattern busyGroove() {
    kv::drums::DrumPattern pattern;
    pattern.name = "busy";
    pattern.steps = 16;
    pattern.swing = 0.62;
    kv::drums::Bar bar(16, kv::drums::Step{});
    // One hit per step, moving through the lanes in turn, with strengths rising from 0.4 to 0.85.
    for (std::size_t step = 0; step < 16; ++step)
        bar[step][step % kv::drums::drumCount] = 0.4f + 0.03f * step;
    pattern.bars.push_back(bar);
    pattern.fill = bar;
    pattern.afterFill = kv::drums::DrumPattern::defaultLanding(16);
    return pattern;
}

/// Metronome and drums over the same transport (count-in from beat -4 at 97 bpm),
/// cut into host blocks of `block` frames.
std::vector<float> practiceOut(std::uint64_t block, std::uint64_t frames) {
    // Fresh sources for each call, so nothing carries over from one block size to the next.
    Sources sources;
    sources.prepare(rate, 2);
    kv::drums::DrumPattern const groove = busyGroove();
    kv::DrumSettings drums;
    drums.on = true;
    drums.fill = 2;
    drums.kit = 1;
    drums.volume = 0.5f;
    // The limit of 1e300 beats is far beyond the run, so the click never stops by itself.
    kv::PracticeSources::Click const click{
        .enabled = true, .volume = 0.3f, .subdivision = 3, .accent = true, .limitBeats = 1e300};
    AudioBuffer out(2, frames);
    double const tempo = 97.0;
    {
        kv::test::AudioThreadScope audio("practice sources");
        for (std::uint64_t at = 0; at < frames; at += block) {
            std::uint64_t const n = std::min(block, frames - at);
            // The beat comes from the absolute frame, not from adding up block lengths. A frame
            // therefore gets its beat from the same formula at any block size, without accumulated
            // rounding. After 8 s the position is about 8.93 beats.
            kv::Transport const transport{
                .tempoBpm = tempo,
                .beatPosition = -4.0 + static_cast<double>(at) * tempo / 60.0 / rate,
                .playing = true};
            sources.addClick(out.block().subBlock(at, n), transport, click);
            sources.addDrums(out.block().subBlock(at, n), transport, &groove, drums, true);
        }
    }
    return {out.channel(0), out.channel(0) + frames};
}

TEST(PracticeSources, ClicksAndDrumsAreSampleExactWhateverTheBlockSize) {
    std::uint64_t const frames = 48000 * 8;
    std::vector<float> const reference = practiceOut(64, frames);
    // Two silent runs would also compare equal, so the reference must be shown to sound first.
    EXPECT_GT(kv::test::rms(reference), 0.01);
    // Blocks of 100 put their edges mostly where blocks of 64 have none, and blocks of 512 swallow
    // seven edges out of eight.
    for (std::uint64_t block : {100u, 512u}) {
        SCOPED_TRACE(block);
        std::vector<float> const other = practiceOut(block, frames);
        std::uint64_t i = 0;
        while (i < frames && other[i] == reference[i]) ++i;
        // Reports the first differing frame rather than printing two vectors of 384000 samples.
        EXPECT_EQ(i, frames) << "first difference at frame " << i;
    }
}

/// The sources as the engine drives them, writing down the size of every piece.
struct WatchedSources : Sources {
    // A fixed array, because the recording happens under the allocation guard. Pieces beyond 4096
    // are still played but no longer written down.
    std::array<std::uint64_t, 4096> pieces{};
    std::size_t pieceCount = 0;
    void addClick(kv::AudioBlock out, kv::Transport const& transport, Click const& click) noexcept override {
        if (pieceCount < pieces.size()) pieces[pieceCount++] = out.frameCount;
        Sources::addClick(out, transport, click);
    }
};

/// An engine with the real practice sources, a groove file in its user library, and a
/// session that switches the metronome, the drums and the trainer on.
struct PracticeEngine : testing::Test {
    kv::test::TempFolder library;
    std::shared_ptr<WatchedSources> sources = std::make_shared<WatchedSources>();
    // Declared last and so destroyed first, before the folder that holds its library is removed.
    std::unique_ptr<kv::Engine> engine;

    // The groove file has to be complete before the session that names it is loaded; the temporary
    // stream closes at the end of its statement. After that come load, prepare and startFresh, in
    // this order. The test keeps its own share of `sources` to look inside while the engine runs.
    void start(json const& transport, std::uint64_t maxBlock = 512) {
        std::ofstream(library / "groove.kvdrums") << busyGroove().toJson().dump();
        kv::EngineOptions options;
        options.locations.userLibrary = library.path();
        options.practice = sources;
        engine = std::make_unique<kv::Engine>(kv::ModuleRegistry{}, options);
        json session = kv::session::makeDefault();
        session["master"]["limiter"] = false;
        session["transport"] = transport;
        ASSERT_FALSE(engine->load(session));
        engine->prepare(rate, maxBlock, 1, 2);
        engine->startFresh();
    }
    /// Host blocks of the given sizes, silent input; gives channel 0 of the output.
    std::vector<float> play(std::vector<std::uint64_t> const& blocks) {
        // The output is sized for all blocks up front, so the loop can run under the guard. Engine
        // state carries on from one call to the next; a second call continues the transport where
        // the first stopped.
        std::uint64_t total = 0;
        for (std::uint64_t n : blocks) total += n;
        AudioBuffer in(1, 512);
        AudioBuffer out(2, total);
        {
            kv::test::AudioThreadScope audio("Engine::process with practice sources");
            std::uint64_t at = 0;
            for (std::uint64_t n : blocks) {
                engine->process(std::as_const(in).block().subBlock(0, std::min<std::uint64_t>(n, 512)),
                                out.block().subBlock(at, n), {}, nullptr);
                at += n;
            }
        }
        return {out.channel(0), out.channel(0) + total};
    }
};

// The trainer's start of 200 bpm governs the run, not the session's 120, and it adds 5 bpm after
// every bar. Metronome volume 0 is still audible: the test without drums finds its clicks in the
// output.
json trainerTransport(bool drums) {
    return {
        {"tempo", 120},
        {"timeSignature", json::array({4, 4})},
        {"metronome", {{"on", true}, {"volume", 0}}},
        {"drums", {{"on", drums}, {"pattern", "groove.kvdrums"}, {"kit", "warm"}}},
        {"trainer", {{"on", true}, {"every", 1}, {"tempo", {{"start", 200}, {"target", 240}, {"step", 5}}}}}};
}

// Gives the size of x when only zeros follow. The comparison is exact, so the smallest nonzero
// sample counts as sound.
std::uint64_t firstSoundFrom(std::vector<float> const& x, std::uint64_t from) {
    while (from < x.size() && x[from] == 0.0f) ++from;
    return from;
}

// At 200 bpm a bar is 57600 frames; after a first block of 468 and 111 of 512 the bar
// line of beat 4, where the trainer steps to 205 bpm, lies at frame 300 of a block.
TEST_F(PracticeEngine, TheTrainersBarLineCutsTheBlockAndTheNextClickFollowsTheNewTempo) {
    // 468 + 111 * 512 = 57300 frames, which leaves 300 to the bar line at 57600.
    start(trainerTransport(false));
    std::vector<std::uint64_t> blocks{468};
    blocks.insert(blocks.end(), 111, 512);
    play(blocks);
    // Forgets the pieces of the lead-in, so index 0 is the block with the bar line.
    sources->pieceCount = 0;
    std::vector<float> const out = play(std::vector<std::uint64_t>(30, 512));
    ASSERT_GE(sources->pieceCount, 3u);
    // The block is cut at the bar line into 300 and 212 frames, so each piece has a single tempo;
    // the next block is whole again.
    EXPECT_EQ(sources->pieces[0], 300u);
    EXPECT_EQ(sources->pieces[1], 212u);
    EXPECT_EQ(sources->pieces[2], 512u);
    // The accent at the bar line on frame 300, then the next beat after 60 / 205 s:
    // 14048.8 frames (at the old tempo it would be 14400).
    EXPECT_EQ(firstSoundFrom(out, 0), 300u);
    // The search starts 2000 frames after the accent to skip its sound. The beat at 14048.8 falls
    // between two frames, and the click begins on the next whole one, 14049.
    EXPECT_EQ(firstSoundFrom(out, 300 + 2000), 300u + 14049u);
    EXPECT_EQ(sources->trainer().shown().value, 205.0);
}

TEST_F(PracticeEngine, TheWholeBlockRunsWithMetronomeDrumsAndTrainerWithoutAllocating) {
    // Prepared for 256 frames but fed host blocks of 512, so the engine also has to cope with
    // blocks twice its prepared size.
    start(trainerTransport(true), 256);
    // The groove's load settles before the first block; it reaches the audio side there.
    std::vector<float> const out = play(std::vector<std::uint64_t>(400, 512));
    // An assertion, because the next line dereferences the pointer.
    ASSERT_NE(engine->drumPatternPlaying(), nullptr);
    EXPECT_EQ(engine->drumPatternPlaying()->name, "busy");
    EXPECT_GT(kv::test::rms(out), 0.01);
    // 204800 frames run well past the first bar line at 57600, so the tempo must have stepped at
    // least once.
    EXPECT_GT(sources->trainer().shown().value, 200.0);
    EXPECT_EQ(sources->trainer().shown().status,
              static_cast<std::uint8_t>(kv::SpeedTrainer::Status::running));
}

TEST_F(PracticeEngine, AFreshStartPlaysTheSameAgain) {
    // Stopped mid-click and mid-drum: the restart must end both, not carry them over.
    start(trainerTransport(true));
    // 15000 frames at 200 bpm end 600 frames after the beat at 14400, while that beat's click and
    // drum hit still sound.
    std::vector<std::uint64_t> const blocks(30, 500);
    std::vector<float> const first = play(blocks);
    engine->startFresh();
    EXPECT_EQ(play(blocks), first);
}

}  // namespace

namespace {

std::unique_ptr<kv::BackingClip> backingNoise(std::uint64_t frames) {
    auto clip = std::make_unique<kv::BackingClip>();
    clip->audio.setSize(2, frames);
    std::vector<float> const left = kv::test::noise(frames, 31), right = kv::test::noise(frames, 32);
    std::copy(left.begin(), left.end(), clip->audio.channel(0));
    std::copy(right.begin(), right.end(), clip->audio.channel(1));
    return clip;
}

/// Runs one host block through the hooks in the engine's order, under the guard.
void runHooks(Sources& sources, AudioBuffer& out, kv::Transport const& transport) {
    // The audio is added to what `out` already holds and nothing is cleared here. Tests that call
    // this in a loop therefore check only the sources' state, not the samples.
    kv::test::AudioThreadScope audio("practice sources' players");
    sources.beginTrainerBlock(true);
    sources.beginPiece();
    // A take routed to the input goes in before the backing track, one routed to the output after
    // it. The route is asked for only once beginPiece has run.
    if (sources.takeRoute() == kv::PracticeSources::TakeRoute::input) sources.mixTake(out.block());
    sources.addBacking(out.block(), transport);
    if (sources.takeRoute() == kv::PracticeSources::TakeRoute::output) sources.mixTake(out.block());
    sources.addDrone(out.block());
    sources.addNotes(out.block());
    sources.endTrainerBlock();
}

TEST(PracticeSources, TheTakesRouteLastsThroughItsFadeOut) {
    Sources sources;
    sources.prepare(rate, 2);
    AudioBuffer out(2, 256);
    runHooks(sources, out, {});
    EXPECT_EQ(sources.takeRoute(), kv::PracticeSources::TakeRoute::none);
    auto take = std::make_unique<AudioBuffer>(1, 48000);
    ASSERT_TRUE(sources.takes().play(std::move(take), kv::TakePlayer::Mode::Input, true, 0));
    EXPECT_EQ(sources.takes().lastPlayId(), 1u);
    // The play request is picked up by the next block, and only then does the route change.
    runHooks(sources, out, {});
    EXPECT_EQ(sources.takeRoute(), kv::PracticeSources::TakeRoute::input);
    ASSERT_TRUE(sources.takes().stop());
    runHooks(sources, out, {});  // 256 of the 480 fade frames
    EXPECT_EQ(sources.takeRoute(), kv::PracticeSources::TakeRoute::input);
    // The fade reaches 512 frames in this block and so passes its 480; after the one that follows,
    // the route must be back to none.
    runHooks(sources, out, {});
    runHooks(sources, out, {});
    EXPECT_EQ(sources.takeRoute(), kv::PracticeSources::TakeRoute::none);
    sources.collect();
}

TEST(PracticeSources, TheTrainerDrivesTheBackingSpeedAndLearnsWhetherItsLoopIsValid) {
    Sources sources;
    sources.prepare(rate, 2);
    // In speed mode the values are percentages: 80 plays the clip at 0.8 of its speed.
    sources.setTrainer({.on = true, .speedMode = true, .start = 80, .target = 100, .step = 10, .every = 1});
    ASSERT_TRUE(sources.backing().load(backingNoise(48000)));
    ASSERT_TRUE(sources.backing().play(true));
    AudioBuffer out(2, 480);
    for (int i = 0; i < 10; ++i) runHooks(sources, out, {});
    // The clip is playing, but without a loop there are no passes to count, so the ladder waits.
    EXPECT_EQ(sources.trainer().shown().status, static_cast<std::uint8_t>(kv::SpeedTrainer::Status::waitingForLoop));
    // 4800 output frames at 0.8 of the speed.
    EXPECT_EQ(sources.backing().shown().position, 3840u);
    ASSERT_TRUE(sources.backing().setLoop({.on = true, .start = 0, .end = 4800}));
    // From position 3840 the loop's end is 960 clip frames away, or 1200 output frames at 0.8. The
    // 9600 frames run here leave ample room for a full pass.
    for (int i = 0; i < 20; ++i) runHooks(sources, out, {});
    EXPECT_EQ(sources.trainer().shown().status, static_cast<std::uint8_t>(kv::SpeedTrainer::Status::running));
    EXPECT_GT(sources.trainer().shown().value, 80.0);  // a loop pass stepped the ladder
    // A new clip: the old one comes back for the main thread to free.
    ASSERT_TRUE(sources.backing().load(backingNoise(1000)));
    // The new clip's length shows only after the audio side has taken it over, hence a few blocks
    // before the check.
    for (int i = 0; i < 3; ++i) runHooks(sources, out, {});
    EXPECT_EQ(sources.backing().shown().length, 1000u);
    sources.collect();
}

TEST(PracticeSources, DroneAndNotesSoundThroughTheirHooks) {
    Sources sources;
    sources.prepare(rate, 2);
    kv::dsp::Drone::Settings drone;
    drone.frequencies[0] = 220.0f;
    drone.count = 1;
    drone.level = 0.5f;
    sources.drone().set(drone);
    kv::dsp::NotePlayer::Phrase phrase;
    phrase.frequencies[0] = 330.0f;
    phrase.count = 1;
    phrase.level = 0.5f;
    phrase.tone = true;
    sources.notes().play(phrase);
    AudioBuffer out(2, 4800);
    // A single block into a fresh buffer, so the samples hold one pass of each source and can be
    // measured.
    runHooks(sources, out, {});
    std::vector<float> const left(out.channel(0), out.channel(0) + 4800);
    // The first 2400 frames are left out to skip the fade in. Each tone must show its own
    // fundamental, 0.5 / 1.15 = 0.435, undisturbed by the other.
    EXPECT_NEAR(kv::test::toneAmplitude(left, 220.0, rate, 2400), 0.5 / 1.15, 0.01);
    EXPECT_NEAR(kv::test::toneAmplitude(left, 330.0, rate, 2400), 0.5 / 1.15, 0.01);
}

TEST_F(PracticeEngine, ABackingTrackAndAReampedTakePlayThroughTheEngineWithoutAllocating) {
    start(trainerTransport(false));
    ASSERT_TRUE(sources->backing().load(backingNoise(96000)));
    ASSERT_TRUE(sources->backing().play(true));
    sources->backing().setSpeed(0.8);
    sources->backing().setPitch(3.0);
    auto take = std::make_unique<AudioBuffer>(1, 24000);
    std::vector<float> const tone = kv::test::sine(330.0, rate, 24000, 0.5);
    std::copy(tone.begin(), tone.end(), take->channel(0));
    // The take is moved, so the player owns it from here on.
    ASSERT_TRUE(sources->takes().play(std::move(take), kv::TakePlayer::Mode::Input, true, 0));
    std::vector<float> const out = play(std::vector<std::uint64_t>(200, 512));
    // At 0.8 the 96000-frame clip lasts 120000 output frames, longer than the 102400 played. The
    // take has only 24000 frames, so it can still be playing only by repeating.
    EXPECT_TRUE(sources->backing().shown().playing);
    EXPECT_TRUE(sources->takes().shown().playing);
    EXPECT_GT(kv::test::rms(out), 0.05);
    engine->update();  // collects on the main thread
}

}  // namespace

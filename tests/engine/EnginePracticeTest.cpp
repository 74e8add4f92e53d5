// Where the engine's block processing calls the practice sources and the record tap,
// and what each of them sees there.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "AudioThreadGuard.h"
#include "GraphTestModules.h"
#include "Signals.h"
#include "kv/drums/DrumPattern.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

using namespace kv::test::graph;
using kv::AudioBuffer;
using kv::Engine;
using kv::json;
using kv::PracticeSources;
using kv::RecordTap;

namespace {

using kv::test::rate;

// One value per hook that FakePractice logs. The tests compare the logged sequence with an
// expected one to check the order in which the engine calls the hooks.
enum class Step {
    beginBlock,
    runTrainer,
    endBlock,
    beginPiece,
    mixTake,
    click,
    drums,
    backing,
    drone,
    notes
};

/// Practice sources that add known constants and write down what each audio-thread
/// step saw, into fixed arrays (the steps run under the allocation guard).
struct FakePractice : PracticeSources {
    // `pattern` starts out pointing here, so a null pattern handed over by the engine can be told
    // apart from addDrums never having been called.
    static inline kv::drums::DrumPattern const unset{};
    // Set by the test.
    TakeRoute route = TakeRoute::none;
    float take = 0.0f;                      ///< added to every sample of the block mixTake gets
    float click = 0.0f;                     ///< added by addClick
    float drone = 0.0f;                     ///< added by addDrone
    std::uint64_t trainerSpan = 0;          ///< 0: the trainer never cuts the block
    // Picked by run number modulo 3, so runs 0 and 3 both set the first one.
    std::array<double, 3> trainerTempos{};  ///< the override each run sets, in turn

    // Seen by the hooks.
    std::array<Step, 256> steps{};
    // Number of valid entries in `steps`. It stops at 256, and later steps are dropped.
    std::size_t stepCount = 0;
    bool hostTransport = false;
    std::array<std::uint64_t, 16> runFrames{};
    // Goes on counting past the 16 entries that runFrames can hold, so a test should check it
    // before it relies on the array.
    std::size_t runs = 0;
    std::array<kv::Transport, 64> pieceTransports{};
    std::array<std::uint64_t, 64> pieceFrames{};
    // Counted in addClick, which runs once per piece; it too goes on past the 64 entries kept.
    std::size_t pieces = 0;
    Click lastClick;
    kv::drums::DrumPattern const* pattern = &unset;
    bool drumsOn = false;
    bool drumsCalled = false;
    // Here and in firstAtDrone, -1 means that the hook has not run or got an empty block. None of
    // the signals in these tests reaches that value.
    float firstAtClick = -1.0f;  ///< the output's first sample when the click hook ran
    float firstAtDrone = -1.0f;
    std::uint64_t takeChannels = 0;
    std::uint64_t takeFrames = 0;

    // These four do nothing and log nothing, so a step list holds audio-thread hooks only.
    void prepare(double, std::uint64_t) override {}
    void collect() override {}
    void restart() override {}
    void setTrainer(kv::SpeedTrainerSettings const&) override {}

    void beginTrainerBlock(bool hosted) noexcept override {
        record(Step::beginBlock);
        hostTransport = hosted;
    }
    // Sets the tempo for the coming span and returns how many of the offered frames belong to it.
    // With a span of 100, an offer of 256 gives 100 and an offer of 56 gives 56; the engine asks
    // again for what is left of the block.
    std::uint64_t runTrainer(kv::MusicClock& clock, std::uint64_t frames, double) noexcept override {
        record(Step::runTrainer);
        // Stored before the return, so the pieces of this very span already run at the new tempo.
        clock.tempoOverride.store(trainerTempos[runs % trainerTempos.size()]);
        if (runs < runFrames.size()) runFrames[runs] = frames;
        ++runs;
        return trainerSpan == 0 ? frames : std::min(frames, trainerSpan);
    }
    void endTrainerBlock() noexcept override { record(Step::endBlock); }
    void beginPiece() noexcept override { record(Step::beginPiece); }
    // Not logged, so how often the engine asks makes no difference to the expected step lists.
    TakeRoute takeRoute() const noexcept override { return route; }
    // Adds to the block in place: with the input route that block is the engine's copy of the
    // input, so the tracks then hear the take.
    void mixTake(kv::AudioBlock block) noexcept override {
        record(Step::mixTake);
        takeChannels = block.channelCount;
        takeFrames = block.frameCount;
        add(block, take);
    }
    // Besides adding its constant, this hook keeps the transport and the length of each piece,
    // which the trainer tests read back to see how a block was cut.
    void addClick(kv::AudioBlock out, kv::Transport const& transport,
                  Click const& settings) noexcept override {
        record(Step::click);
        // Read before the add at the end, so it is the output as the engine had it before the
        // click.
        firstAtClick = out.channelCount > 0 && out.frameCount > 0 ? out.channel(0)[0] : -1.0f;
        if (pieces < pieceTransports.size()) {
            pieceTransports[pieces] = transport;
            pieceFrames[pieces] = out.frameCount;
        }
        ++pieces;
        lastClick = settings;
        add(out, click);
    }
    // Leaves the audio alone and only notes what it was given. `on` is an argument, so the call
    // comes even while the drums are off.
    void addDrums(kv::AudioBlock, kv::Transport const&, kv::drums::DrumPattern const* playing,
                  kv::DrumSettings const&, bool on) noexcept override {
        record(Step::drums);
        pattern = playing;
        drumsOn = on;
        drumsCalled = true;
    }
    void addBacking(kv::AudioBlock, kv::Transport const&) noexcept override { record(Step::backing); }
    void addDrone(kv::AudioBlock out) noexcept override {
        record(Step::drone);
        // Also read before the add, so it shows what the earlier steps and the tuner mute left in
        // the output.
        firstAtDrone = out.channelCount > 0 && out.frameCount > 0 ? out.channel(0)[0] : -1.0f;
        add(out, drone);
    }
    void addNotes(kv::AudioBlock) noexcept override { record(Step::notes); }

    std::vector<Step> stepsSeen() const { return {steps.begin(), steps.begin() + stepCount}; }
    // Restarts the three counters so that a test sees its own render alone. The arrays are not
    // wiped, since the counters bound what is valid, and fields such as lastClick and pattern keep
    // their last values.
    void forget() {
        stepCount = 0;
        runs = 0;
        pieces = 0;
    }

private:
    // Writes into the fixed array and drops what does not fit, because growing a container here
    // would allocate on the audio thread.
    void record(Step step) noexcept {
        if (stepCount < steps.size()) steps[stepCount++] = step;
    }
    static void add(kv::AudioBlock block, float value) noexcept {
        for (std::uint64_t c = 0; c < block.channelCount; ++c)
            for (std::uint64_t i = 0; i < block.frameCount; ++i) block.channel(c)[i] += value;
    }
};

// Takes input channels 0 and 1, so that left and right stay apart on their way through the gain.
json stereoTrack(std::string const& id, float gain) {
    json track = kv::session::makeTrack(id, id);
    track["rig"] = chainJson({{"g", "test.gain", {{"gain", gain}}}});
    track["input"]["channels"] = json::array({0, 1});
    return track;
}

/// A session with one stereo track through a gain.
json sessionWithGain(float gain) {
    json session = kv::session::makeDefault();
    session["tracks"] = json::array({stereoTrack("a", gain)});
    return session;
}

// Loads, prepares and starts an engine in that order. `maxBlock` is the longest piece the engine
// processes at once: a longer host block is split, so 100 frames under 64 become 64 and 36. A null
// `practice` gives an engine without practice sources; otherwise the test keeps its own pointer to
// read the log.
std::unique_ptr<Engine> engineFor(json const& session, std::shared_ptr<FakePractice> practice,
                                  std::uint64_t maxBlock = 512, std::uint64_t inputs = 2) {
    kv::EngineOptions options;
    options.practice = std::move(practice);
    auto engine = std::make_unique<Engine>(registry(), options);
    EXPECT_FALSE(engine->load(session));
    engine->prepare(rate, maxBlock, inputs, 2);
    engine->startFresh();
    return engine;
}

// The first channel carries 440 Hz and the others 660 Hz, so swapped or mixed channels would show
// in a comparison.
AudioBuffer sine(std::uint64_t frames, double amplitude, std::uint64_t channels = 2) {
    return signal(
        frames,
        [amplitude](std::uint64_t c, std::uint64_t i) {
            return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * (c == 0 ? 440.0 : 660.0) *
                                                           static_cast<double>(i) / rate));
        },
        channels);
}

/// Runs `in` through the engine in host blocks of `block` frames; gives the output.
AudioBuffer render(Engine& engine, AudioBuffer const& in, std::uint64_t frames, std::uint64_t block,
                   kv::Transport const* transport = nullptr) {
    AudioBuffer out(2, frames);
    // The output buffer is allocated before this scope begins, as the allocation guard holds from
    // here to the return.
    kv::test::AudioThreadScope audio("Engine::process");
    std::uint64_t at = 0;
    do {  // an empty render is one empty block
        std::uint64_t const n = std::min(block, frames - at);
        // The input may be shorter than the render. With 100 input frames and one block of 256,
        // the engine gets 100 frames in and 256 out; once the input is used up, `from` stays at
        // its end and the length is 0.
        std::uint64_t const from = std::min(at, in.frameCount());
        engine.process(in.block().subBlock(from, std::min(n, in.frameCount() - from)),
                       out.block().subBlock(at, n), {}, transport);
        at += n;
    } while (at < frames);
    return out;
}

// Finds sample `n` of the recording by wrapping it at the ring's capacity. It holds only for
// samples not yet overwritten, and the ring must have arrived, which happens at the first piece
// processed.
float recorded(RecordTap const& tap, RecordTap::Channel channel, std::uint64_t n) {
    RecordTap::Ring const* ring = tap.view().ring;
    return ring->channels.channel(channel)[n % ring->capacity];
}

TEST(EnginePractice, TheTapRecordsTheInputAndTheRigsOutputBeforeThePracticeSources) {
    // Host blocks of 100 under pieces of at most 64; the tap's ring arrives (enabled
    // after prepare) on the audio thread at the first piece.
    for (bool const withPractice : {false, true}) {
        SCOPED_TRACE(withPractice ? "with a click added after the tap" : "without practice sources");
        auto practice = std::make_shared<FakePractice>();
        practice->click = 0.125f;
        auto engine = engineFor(sessionWithGain(0.5f), withPractice ? practice : nullptr, 64);
        engine->recordTap().enable(1.0);
        AudioBuffer const in = sine(1000, 0.4);
        AudioBuffer const out = render(*engine, in, 1000, 100);
        RecordTap const& tap = engine->recordTap();
        RecordTap::View const view = tap.view();
        // Far more than the 1000 frames rendered, so nothing has wrapped and sample n sits in slot
        // n.
        ASSERT_EQ(view.ring->capacity, 48001u);
        ASSERT_EQ(view.position, 1000u);
        // The click is in the output but not in the tap, so taking the constant off the output
        // must give the recording back.
        float const added = withPractice ? 0.125f : 0.0f;
        for (std::uint64_t n = 0; n < 1000; ++n) {
            // The dry channels must match exactly, as they are the untouched input. The processed
            // ones are compared after a float add and subtract, hence their small tolerance.
            ASSERT_EQ(recorded(tap, RecordTap::dryLeft, n), in.channel(0)[n]) << n;
            ASSERT_EQ(recorded(tap, RecordTap::dryRight, n), in.channel(1)[n]) << n;
            ASSERT_NEAR(recorded(tap, RecordTap::processedLeft, n), out.channel(0)[n] - added, 1e-6f) << n;
            ASSERT_NEAR(recorded(tap, RecordTap::processedRight, n), out.channel(1)[n] - added, 1e-6f) << n;
        }
        EXPECT_NEAR(out.channel(0)[10], 0.5f * in.channel(0)[10] + added, 1e-6f);  // the rig did run
    }
}

// Compares the whole step list of one block. The block's own steps enclose those of its pieces,
// runTrainer appears only when the engine runs on its own clock, and a take comes first in the
// piece for the input route, or between backing and drone for the output route.
TEST(EnginePractice, HooksRunOncePerBlockAndPieceInTheirPlaces) {
    struct Case {
        char const* what;
        PracticeSources::TakeRoute route;
        bool hostTransport;
        std::uint64_t frames;
        std::vector<Step> expected;
    };
    using enum Step;
    for (Case const& test : {
             Case{"own clock, no take",
                  PracticeSources::TakeRoute::none,
                  false,
                  64,
                  {beginBlock, runTrainer, beginPiece, click, drums, backing, drone, notes, endBlock}},
             Case{"host transport, take into the input",
                  PracticeSources::TakeRoute::input,
                  true,
                  64,
                  {beginBlock, beginPiece, mixTake, click, drums, backing, drone, notes, endBlock}},
             Case{"take to the output",
                  PracticeSources::TakeRoute::output,
                  true,
                  64,
                  {beginBlock, beginPiece, click, drums, backing, mixTake, drone, notes, endBlock}},
             Case{"two pieces",
                  PracticeSources::TakeRoute::none,
                  true,
                  100,
                  {beginBlock, beginPiece, click, drums, backing, drone, notes, beginPiece, click, drums,
                   backing, drone, notes, endBlock}},
             Case{"an empty block runs only the block's steps",
                  PracticeSources::TakeRoute::output,
                  false,
                  0,
                  {beginBlock, endBlock}},
         }) {
        SCOPED_TRACE(test.what);
        auto practice = std::make_shared<FakePractice>();
        practice->route = test.route;
        auto engine = engineFor(sessionWithGain(1.0f), practice, 64);
        // Clears the log after the set-up, so that the list starts with the block rendered below.
        practice->forget();
        kv::Transport const host{
            .tempoBpm = 100.0, .beatPosition = 8.0, .samplePosition = 4800, .playing = true};
        (void)render(*engine, AudioBuffer(2, test.frames), test.frames,
                     std::max<std::uint64_t>(1, test.frames), test.hostTransport ? &host : nullptr);
        EXPECT_EQ(practice->stepsSeen(), test.expected);
        EXPECT_EQ(practice->hostTransport, test.hostTransport);
        if (test.frames > 0) {
            // Null and not the address of `unset`, so addDrums did run.
            EXPECT_EQ(practice->pattern, nullptr);  // no groove handed over yet
        }
        if (test.hostTransport) {
            // Index 0 is the block's first piece, which has to start exactly at the host's
            // position.
            EXPECT_EQ(practice->pieceTransports[0].beatPosition, 8.0);
            EXPECT_EQ(practice->pieceTransports[0].samplePosition, 4800);
        }
    }
}

TEST(EnginePractice, ATakePlayedIntoTheInputIsWhatTheTracksAndTheTapHear) {
    // The take adds 0.25 to the engine's copy of the input; the rig is a unity gain.
    struct Case {
        char const* what;
        std::uint64_t inChannels, inFrames;
        float left, right;  // the output past the input's frames; within them, input + take
    };
    for (Case const test : {Case{"a stereo input", 2, 256, 0.25f, 0.25f},
                            Case{"an input shorter than the block reads as silence", 2, 100, 0.25f, 0.25f},
                            Case{"without host input the take plays on the left", 0, 0, 0.25f, 0.0f}}) {
        SCOPED_TRACE(test.what);
        auto practice = std::make_shared<FakePractice>();
        practice->route = PracticeSources::TakeRoute::input;
        practice->take = 0.25f;
        auto engine = engineFor(sessionWithGain(1.0f), practice, 512, test.inChannels);
        engine->recordTap().enable(1.0);
        AudioBuffer const in = sine(test.inFrames, 0.2, test.inChannels);
        AudioBuffer const out = render(*engine, in, 256, 256);
        // Even with no host input there is one channel for the take to play into. It reaches the
        // left side only, which is why the third case expects 0 on the right.
        EXPECT_EQ(practice->takeChannels, std::max<std::uint64_t>(1, test.inChannels));
        // The full block, also where the host's input ends after 100 frames.
        EXPECT_EQ(practice->takeFrames, 256u);
        for (std::uint64_t n = 0; n < 256; ++n) {
            // Keeps the reads of `in` within its length; without host input it is false
            // throughout, so the missing channels are never touched.
            bool const live = n < test.inFrames;
            float const left = live ? in.channel(0)[n] + 0.25f : test.left;
            float const right = live ? in.channel(1)[n] + 0.25f : test.right;
            ASSERT_NEAR(out.channel(0)[n], left, 1e-6f) << n;
            ASSERT_NEAR(out.channel(1)[n], right, 1e-6f) << n;
            // A host without inputs gives the tap no dry channel to take.
            ASSERT_NEAR(recorded(engine->recordTap(), RecordTap::dryLeft, n),
                        test.inChannels > 0 ? left : 0.0f, 1e-6f)
                << n;
        }
    }
}

TEST(EnginePractice, TheTunerMutesTheRigAndTheClickButNotTheDrone) {
    auto practice = std::make_shared<FakePractice>();
    practice->click = 0.125f;
    practice->drone = 0.25f;
    auto engine = engineFor(sessionWithGain(1.0f), practice, 64);
    // A constant input lets one sample show each stage: 0.375 from the rig, 0.5 after the click
    // and 0.75 after the drone.
    AudioBuffer const in = signal(256, [](std::uint64_t, std::uint64_t) { return 0.375f; });

    AudioBuffer out = render(*engine, in, 256, 256);
    EXPECT_FLOAT_EQ(practice->firstAtClick, 0.375f);           // the rig's output, nothing added yet
    EXPECT_FLOAT_EQ(practice->firstAtDrone, 0.375f + 0.125f);  // after the click
    EXPECT_FLOAT_EQ(out.channel(1)[255], 0.375f + 0.125f + 0.25f);

    engine->setTunerMute(true);
    (void)render(*engine, in, 1200, 256);  // the 20 ms mute ramp runs out
    // The ramp ended during the render before, so here every sample is fully muted and the drone's
    // 0.25 can be compared exactly.
    out = render(*engine, in, 256, 256);
    EXPECT_FLOAT_EQ(practice->firstAtClick, 0.375f);  // the click still sees the rig
    EXPECT_EQ(practice->firstAtDrone, 0.0f);          // muted before the drone comes in
    for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t n = 0; n < 256; ++n) ASSERT_EQ(out.channel(c)[n], 0.25f) << c << " " << n;
}

// The click is enabled when the metronome or the drums are on. With the metronome its limit is
// 1e300 beats, more than any render reaches; with the drums alone it is 0.
TEST(EnginePractice, TheClickCountsInForTheDrumsAlone) {
    struct Case {
        bool metronome, drums;
        bool enabled;
        double limitBeats;
    };
    for (Case const test : {Case{false, false, false, 0.0}, Case{true, false, true, 1e300},
                            Case{false, true, true, 0.0}, Case{true, true, true, 1e300}}) {
        SCOPED_TRACE(testing::Message() << "metronome " << test.metronome << ", drums " << test.drums);
        auto practice = std::make_shared<FakePractice>();
        json session = sessionWithGain(1.0f);
        // Subdivision and accent must reach the click hook unchanged in all four cases, even with
        // the metronome off.
        session["transport"]["metronome"] = {{"on", test.metronome}, {"subdivision", 3}, {"accent", false}};
        session["transport"]["drums"] = {{"on", test.drums}};
        auto engine = engineFor(session, practice, 64);
        (void)render(*engine, AudioBuffer(2, 64), 64, 64);
        EXPECT_EQ(practice->lastClick.enabled, test.enabled);
        EXPECT_EQ(practice->lastClick.limitBeats, test.limitBeats);
        EXPECT_EQ(practice->lastClick.subdivision, 3);
        EXPECT_FALSE(practice->lastClick.accent);
        EXPECT_TRUE(practice->drumsCalled);
        EXPECT_EQ(practice->drumsOn, test.drums);
        // The session sets no volume here, so the hook's value is compared with the engine's
        // current one instead of a constant.
        EXPECT_EQ(practice->lastClick.volume, engine->metronome().volume.load());
    }
}

TEST(EnginePractice, TrainerStepsCutTheBlockIntoSpansThatContinueEachOther) {
    // The trainer steps the tempo every 100 frames (120, 90, 150 BPM in turn); blocks
    // of 256 under pieces of 512 thus run as spans of 100, 100, 56, then 100, 100, 56.
    auto practice = std::make_shared<FakePractice>();
    practice->trainerSpan = 100;
    practice->trainerTempos = {120.0, 90.0, 150.0};
    json session = sessionWithGain(1.0f);
    session["transport"]["metronome"] = {{"on", true}};  // starts the clock at beat 0
    auto engine = engineFor(session, practice, 512);
    // Also puts the run counter back to 0, so the first span below gets 120 BPM.
    practice->forget();
    (void)render(*engine, AudioBuffer(2, 512), 512, 256);

    ASSERT_EQ(practice->runs, 6u);
    // Each run is offered what is left of its host block: 256, then 256 - 100 = 156, then 156 -
    // 100 = 56, and 256 again for the next block.
    std::array<std::uint64_t, 6> const asked{256, 156, 56, 256, 156, 56};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(practice->runFrames[i], asked[i]) << i;
    ASSERT_EQ(practice->pieces, 6u);
    std::array<std::uint64_t, 6> const lengths{100, 100, 56, 100, 100, 56};
    std::array<double, 6> const tempos{120.0, 90.0, 150.0, 120.0, 90.0, 150.0};
    double beat = 0.0;
    std::int64_t sample = 0;
    // Each span must begin where the one before it ended, across the block boundary too. The beat
    // moves at the span's own tempo: 100 frames at 120 BPM add 200 / rate, 100 at 90 add 150 /
    // rate and 56 at 150 add 140 / rate, so the second block starts at sample 256 and beat 490 /
    // rate.
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        kv::Transport const& seen = practice->pieceTransports[i];
        EXPECT_EQ(practice->pieceFrames[i], lengths[i]);
        EXPECT_TRUE(seen.playing);
        EXPECT_EQ(seen.tempoBpm, tempos[i]);
        EXPECT_EQ(seen.samplePosition, sample);
        EXPECT_NEAR(seen.beatPosition, beat, 1e-9);
        sample += static_cast<std::int64_t>(lengths[i]);
        beat += static_cast<double>(lengths[i]) / rate * tempos[i] / 60.0;  // beats = minutes × tempo
    }
    // The shown values come from two places in the last block: the tempo from its last span, piece
    // 5, and the position from its first, piece 3.
    kv::ShownTransport const shown = engine->transportShown();
    EXPECT_EQ(shown.tempo, 150.0);                                                      // the last span's
    EXPECT_NEAR(shown.beatPosition, practice->pieceTransports[3].beatPosition, 1e-12);  // the block's start
}

// A span of 10 would cut these 256 frames into 26 pieces if the trainer were asked. Under a host
// transport it is not, so the block stays in one piece and keeps the host's tempo.
TEST(EnginePractice, AHostTransportIsNeverCutByTheTrainer) {
    auto practice = std::make_shared<FakePractice>();
    practice->trainerSpan = 10;
    auto engine = engineFor(sessionWithGain(1.0f), practice, 512);
    practice->forget();
    kv::Transport const host{.tempoBpm = 90.0, .beatPosition = 1.0, .samplePosition = 48000, .playing = true};
    (void)render(*engine, AudioBuffer(2, 256), 256, 256, &host);
    EXPECT_EQ(practice->runs, 0u);
    ASSERT_EQ(practice->pieces, 1u);
    EXPECT_EQ(practice->pieceFrames[0], 256u);
    EXPECT_EQ(practice->pieceTransports[0].tempoBpm, 90.0);
}

}  // namespace

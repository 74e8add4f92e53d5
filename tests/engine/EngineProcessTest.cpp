/*
 * Feeds audio through Engine::process and checks samples, meters, transport and latency, then
 * checks how the engine times its callbacks. playingEngine loads a session, prepares the engine
 * and starts it, and render cuts a signal into host blocks and collects the output. Processing
 * runs inside an AudioThreadScope, while setup and most checks stay outside it. Expected values
 * are worked out from simple test modules such as a plain gain, so an exact or nearly exact
 * comparison is possible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "AudioThreadGuard.h"
#include "GraphTestModules.h"
#include "Signals.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

using namespace kv::test::graph;
using kv::AudioBuffer;
using kv::Engine;
using kv::json;

namespace {

using kv::test::rate;

// Selects host inputs 0 and 1, so a stereo signal reaches the rig with its sides apart.
json stereoTrack(std::string const& id, json const& rig) {
    json track = kv::session::makeTrack(id, id);
    track["rig"] = rig;
    track["input"]["channels"] = json::array({0, 1});
    return track;
}

/// An engine prepared for 48 kHz and blocks of up to `maxBlock`, playing `session`
/// from its first sample.
std::unique_ptr<Engine> playingEngine(json const& session, std::uint64_t maxBlock = 512,
                                      std::uint64_t inputs = 2) {
    kv::EngineOptions options;
    auto engine = std::make_unique<Engine>(registry(), options);
    EXPECT_FALSE(engine->load(session));
    engine->prepare(rate, maxBlock, inputs, 2);
    // Comes last, after the session and the audio format are set, so every test starts from the
    // same first sample.
    engine->startFresh();
    return engine;
}

/// Runs `in` through the engine in host blocks of `block` frames; gives the output.
AudioBuffer render(Engine& engine, AudioBuffer const& in, std::uint64_t block) {
    // Allocated before the scope opens, so that only the processing runs as audio thread code.
    AudioBuffer out(2, in.frameCount());
    kv::test::AudioThreadScope audio("Engine::process");
    for (std::uint64_t at = 0; at < in.frameCount(); at += block) {
        // The last block may be short: 4800 frames in blocks of 700 are six full ones and one of
        // 600.
        std::uint64_t const n = std::min(block, in.frameCount() - at);
        engine.process(in.block().subBlock(at, n), out.block().subBlock(at, n), {}, nullptr);
    }
    return out;
}

TEST(EngineProcess, OutputDoesNotDependOnTheHostBlockSize) {
    // Two tracks (one with state, latency and a loud gain that works the limiter, one
    // mono and panned) through a raised master: every piece boundary, ramp and the
    // limiter's envelope must carry over exactly.
    json session = kv::session::makeDefault();
    json second = stereoTrack("b", chainJson({{"m", "test.mono", {{"gain", 0.5}}}}));
    second["pan"] = -0.5;
    second["gain"] = -6.0;
    session["tracks"] = json::array({stereoTrack("a", chainJson({{"g", "test.gain", {{"gain", 3.0}}},
                                                                 {"r", "test.ring", {{"decay", 0.5}}},
                                                                 {"l", "test.latency", json::object()}})),
                                     second});
    session["master"]["gain"] = 3.0;

    // The sides differ in pitch and level, so mixing them up would change the output.
    AudioBuffer const in = signal(4800, [](std::uint64_t c, std::uint64_t i) {
        double const t = static_cast<double>(i) / rate;
        return static_cast<float>((c == 0 ? 0.3 : 0.2) *
                                  std::sin(2.0 * std::numbers::pi * (c == 0 ? 440.0 : 330.0) * t));
    });
    auto reference = playingEngine(session);
    AudioBuffer const expected = render(*reference, in, 64);
    float loudest = 0.0f;
    for (std::uint64_t i = 0; i < 4800; ++i) loudest = std::max(loudest, std::fabs(expected.channel(0)[i]));
    ASSERT_GT(loudest, 0.5f);  // the limiter works on this signal
    ASSERT_LE(loudest, kv::dsp::SafetyLimiter::ceiling);

    for (std::uint64_t const block : {1, 512, 700}) {  // 700: two pieces per host block
        SCOPED_TRACE(block);
        // A new engine for each block size, because the ring's tail and the limiter's envelope
        // would otherwise carry over from the run before.
        auto engine = playingEngine(session);
        AudioBuffer const out = render(*engine, in, block);
        float worst = 0.0f;
        for (std::uint64_t c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < 4800; ++i)
                worst = std::max(worst, std::fabs(out.channel(c)[i] - expected.channel(c)[i]));
        // The limit holds for the worst sample of both channels, not for an average, so one click
        // at a block boundary is enough to fail.
        EXPECT_LE(worst, 1e-6f);
    }
}

TEST(EngineProcess, ReadsNoMoreInputThanTheHostGives) {
    // A host input of 100 frames under an output of 256: the rest is silence, in the
    // track's input selection and in the bypass dry copy alike (ASan sees any overread).
    struct Case {
        char const* what;
        bool bypass;
        std::uint64_t inputs;
    };
    for (Case const test : {Case{"processed", false, 2}, Case{"bypassed", true, 2},
                            Case{"bypassed, mono input feeds both sides", true, 1}}) {
        SCOPED_TRACE(test.what);
        json session = kv::session::makeDefault();
        // The gain of 1.0 passes samples unchanged, so the processed case can be held to the same
        // exact values as the bypassed ones.
        session["tracks"] = json::array({stereoTrack("a", chainJson({{"g", "test.gain", {{"gain", 1.0}}}}))});
        session["master"]["bypass"] = test.bypass;
        auto engine = playingEngine(session, 512, test.inputs);
        // The buffer really is only 100 frames long, with as many channels as the case has inputs,
        // so reading further would leave it.
        AudioBuffer in = signal(
            100, [](std::uint64_t, std::uint64_t) { return 0.25f; }, test.inputs);
        AudioBuffer out(2, 256);
        {
            // The braces close the scope before the checks, which are not audio thread code.
            kv::test::AudioThreadScope audio("Engine::process");
            engine->process(in.block(), out.block(), {}, nullptr);
        }
        // Frame 99 is still 0.25 and frame 100 is 0. Frame 0 must already be at full level, so no
        // fade-in is allowed. With one input, both sides carry its signal.
        for (std::uint64_t c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < 256; ++i)
                ASSERT_EQ(out.channel(c)[i], i < 100 ? 0.25f : 0.0f) << "channel " << c << " frame " << i;
    }
}

TEST(EngineProcess, MutedOrUnsoloedTracksAimAtSilence) {
    struct Case {
        bool audible, solo, anySolo, heard;
    };
    // A track is heard when it is audible and either soloed itself or no track is. Solo doesn't
    // overrule mute: the fourth case is soloed but not audible, and stays silent.
    for (Case const test :
         {Case{true, false, false, true}, Case{true, true, true, true}, Case{true, false, true, false},
          Case{false, true, true, false}, Case{false, false, false, false}}) {
        Engine::Track track;
        track.audible = test.audible;
        track.solo = test.solo;
        // Unequal gains show that left and right keep their places.
        track.outputGains[0] = 0.5f;
        track.outputGains[1] = 0.25f;
        std::array<float, 2> const targets = Engine::stripTargets(track, test.anySolo);
        EXPECT_EQ(targets[0], test.heard ? 0.5f : 0.0f);
        EXPECT_EQ(targets[1], test.heard ? 0.25f : 0.0f);
    }
}

TEST(EngineProcess, MetersMeasureWhileWatched) {
    json session = kv::session::makeDefault();
    session["tracks"] = json::array({stereoTrack("a", chainJson({{"g", "test.gain", {{"gain", 4.0}}}}))});
    auto engine = playingEngine(session);
    // An unknown track id gives null here and for the tuner tap, so callers have to check.
    EXPECT_EQ(engine->trackMeter("nobody", Engine::MeterPoint::input), nullptr);
    kv::StereoMeter* trackIn = engine->trackMeter("a", Engine::MeterPoint::input);
    kv::StereoMeter* trackOut = engine->trackMeter("a", Engine::MeterPoint::output);
    ASSERT_NE(trackIn, nullptr);
    ASSERT_NE(trackOut, nullptr);
    for (kv::StereoMeter* meter : {trackIn, trackOut, &engine->inputMeter(), &engine->outputMeter()})
        meter->watch();
    engine->masterMeters().watched = true;
    EXPECT_EQ(engine->tunerTap("nobody"), nullptr);
    kv::PitchTap* tap = engine->tunerTap("a");
    ASSERT_NE(tap, nullptr);
    tap->listen();
    // Noted before any audio runs, as the start from which the samples written are counted.
    std::uint64_t const tapStart = tap->readPosition;

    // At 48 kHz a 1000 Hz sine takes 48 samples, so 4800 frames are 100 whole periods. The peak of
    // 0.25 falls on a sample, and the RMS is 0.25 / sqrt(2), about 0.177.
    AudioBuffer const in = signal(4800, [](std::uint64_t, std::uint64_t i) {
        return static_cast<float>(0.25 *
                                  std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate));
    });
    (void)render(*engine, in, 256);
    EXPECT_NEAR(engine->inputMeter().take().peakLeft, 0.25f, 1e-3f);
    ASSERT_EQ(tap->written() - tapStart, 4800u);  // the track's left input, before its rig
    EXPECT_EQ(tap->sampleAt(tapStart + 4799), in.channel(0)[4799]);
    EXPECT_NEAR(trackIn->take().rmsRight, 0.25f / std::sqrt(2.0f), 1e-3f);
    // The track's output is measured after its rig and before the limiter: 0.25 times the gain of
    // 4 is 1.0.
    EXPECT_NEAR(trackOut->take().peakLeft, 1.0f, 1e-3f);
    kv::StereoMeter::Reading const out = engine->outputMeter().take();
    EXPECT_LE(out.peakLeft, kv::dsp::SafetyLimiter::ceiling);
    // The limiter has brought the peak of 1.0 down to its ceiling or less; the lower bound makes
    // sure it didn't take away far too much.
    EXPECT_GT(out.peakLeft, 0.75f);
    EXPECT_GT(engine->masterMeters().limiterReduction.load(), 0.1f);
    // The wave can rise higher between two samples than at either of them, so the true peak is
    // never below the sample peak.
    EXPECT_GE(engine->masterMeters().truePeakLeft.load(), out.peakLeft);

    engine->unwatchMeters();
    (void)render(*engine, in, 256);
    // The second render uses the same signal, so a peak of zero means that the engine no longer
    // measures it.
    EXPECT_EQ(engine->outputMeter().take().peakLeft, 0.0f);
    EXPECT_EQ(trackIn->take().peakLeft, 0.0f);
}

TEST(EngineProcess, OwnClockCountsInAndContinuesAcrossBlocks) {
    json session = kv::session::makeDefault();
    session["transport"]["timeSignature"] = json::array({3, 4});
    // Two bars of three beats make a count-in of six beats.
    session["transport"]["metronome"] = {{"on", true}, {"countIn", 2}};
    auto engine = playingEngine(session);
    AudioBuffer const in(2, 64);
    (void)render(*engine, in, 64);
    // Shows where the block began, not where it ended: after 64 frames the position is still
    // exactly -6.
    kv::ShownTransport shown = engine->transportShown();
    EXPECT_TRUE(shown.playing);
    EXPECT_EQ(shown.beatPosition, -6.0);  // two bars of 3/4 before beat 0
    (void)render(*engine, in, 64);
    // The second block begins 64 frames later. At two beats a second that is 64 / 48000 * 2, about
    // 0.0027 beats.
    EXPECT_NEAR(engine->transportShown().beatPosition, -6.0 + 64.0 / rate * 2.0, 1e-12);  // 120 BPM
}

TEST(EngineProcess, LatencyIsTheLargestOfThePlayingTracks) {
    json session = kv::session::makeDefault();
    session["tracks"] = json::array({stereoTrack("a", chainJson({{"l", "test.latency", json::object()}})),
                                     stereoTrack("b", chainJson({{"g", "test.gain", json::object()}}))});
    // Track "a" delays by 64 samples and "b" by none; the larger value counts, not the sum over
    // tracks.
    EXPECT_EQ(playingEngine(session)->latencySamples(), 64u);
    session["tracks"] = json::array();
    EXPECT_EQ(playingEngine(session)->latencySamples(), 0u);
}

}  // namespace

namespace {

TEST(EngineTiming, OverrunsReachTheLogAndTheLoadSettles) {
    kv::diag::LoggerOptions logOptions;
    logOptions.recentLines = 20;
    logOptions.perKindCap = 8;
    auto logger = std::make_shared<kv::diag::Logger>(logOptions);
    kv::EngineOptions options;
    options.logger = logger;
    Engine engine(registry(), options);
    engine.prepare(rate, 256, 2, 2);
    // Times are given to timeCallback in nanoseconds.
    constexpr long long ms = 1'000'000;
    {
        kv::test::AudioThreadScope audio("Engine::timeCallback");
        // 256 frames at 48 kHz last about 5.33 ms, so 12 ms is a load of 2.25 and an overrun.
        engine.timeCallback(0, 12 * ms, 256);            // 12 ms for 5.3 ms of audio
        engine.timeCallback(100 * ms, 100 * ms + 1, 0);  // an empty block counts nothing
    }
    // The line has to leave the logger's queue before recent can show it.
    logger->drain();
    int overruns = 0;
    for (std::string const& line : logger->recent(20))
        overruns += line.find("audio callback overran: took ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(overruns, 1);
    EXPECT_EQ(engine.callbackStats().overruns(), 1);

    // Half the budget for five seconds of blocks: the smoothed load settles on 0.5.
    long long const budget = 256LL * 1'000'000'000LL / 48000;
    for (long long i = 1; i <= 1000; ++i) engine.timeCallback(i * budget, i * budget + budget / 2, 256);
    EXPECT_NEAR(engine.cpuLoad().published.load(), 0.5f, 0.01f);
    // The peak is still the 2.25 of the first callback, as smoothing doesn't touch it. The
    // exchange reads it and sets it back to zero.
    EXPECT_GT(engine.cpuLoad().peak.exchange(0.0f), 2.0f);
}

}  // namespace

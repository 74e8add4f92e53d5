// The app's backing track on a real engine with the practice sources: loading (inline and
// on the loader thread), the page's four requests with their exact texts, the player's
// confirmation, a change of the engine's rate, the dialog, and the mended faults.

#include "kv/backing/BackingTrack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <thread>

#include "AudioThreadGuard.h"
#include "Measures.h"
#include "TempFolder.h"
#include "kv/assets/Wav.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/practice/Sources.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

using kv::json;
using kv::backing::BackingOptions;
using kv::backing::BackingTrack;
using kv::backing::Decoded;

namespace {

// The track's clock counts nanoseconds, so this is the unit for moving the tests' clock.
constexpr std::int64_t second = 1'000'000'000;

/// A track of `seconds` at `rate` whose samples are all 0.5, as the loader would give it.
Decoded constantTrack(std::filesystem::path const& path, double rate, double seconds) {
    Decoded decoded;
    // Rounding recovers a whole frame count from a length such as 480017 / 48000 s, where plain
    // truncation could lose a frame. The length stored below is worked out again from that count,
    // so it agrees with the clip.
    auto const frames = static_cast<std::uint64_t>(std::llround(seconds * rate));
    decoded.clip = std::make_unique<kv::BackingClip>();
    decoded.clip->audio.setSize(2, frames);
    for (std::uint64_t c = 0; c < 2; ++c) std::fill_n(decoded.clip->audio.channel(c), frames, 0.5f);
    decoded.clip->mixDown();
    decoded.name = path.filename().string();
    decoded.format = "WAV";
    decoded.sampleRate = rate;
    decoded.channels = 2;
    decoded.seconds = static_cast<double>(frames) / rate;
    // The first value has more than three decimals so that the rounding of the state can be seen:
    // it must appear there as 0.123.
    decoded.overview = {0.12345f, 0.5f};
    return decoded;
}

// Sets up a real engine at 48 kHz with the practice sources, and a track that a test creates
// through make. Time moves only when a test changes the clock, and audio only when it calls run,
// so the moment at which the player takes its commands is under the test's control.
class BackingTrackTest : public testing::Test {
protected:
    BackingTrackTest() {
        kv::EngineOptions options;
        options.practice = sources;
        engine = std::make_unique<kv::Engine>(kv::ModuleRegistry{}, options);
        json session = kv::session::makeDefault();
        // With the limiter off, the output can be compared directly with the track's samples times
        // its level.
        session["master"]["limiter"] = false;
        // A result that tests false is the success here.
        EXPECT_FALSE(engine->load(session));
        // The block size of 512, one input and two outputs must match the buffers that run passes
        // to the engine.
        engine->prepare(48000.0, 512, 1, 2);
    }

    /// Options with the test's clock and a decoder that counts its calls and makes a
    /// constant track of `trackSeconds`, or fails with `decodeError`.
    BackingOptions fakeOptions() {
        BackingOptions options;
        // The clock and decoder read the fixture's members at the moment they are called, so a
        // test can change the time or the track length after the track is made.
        options.clock = [this] { return clockNs; };
        options.decode = [this](std::filesystem::path const& path, double rate, std::string& error)
            -> std::optional<Decoded> {
            ++decodes;
            decodedRate = rate;
            if (!decodeError.empty()) {
                error = decodeError;
                return std::nullopt;
            }
            return constantTrack(path, rate, trackSeconds);
        };
        return options;
    }

    BackingTrack& make(BackingOptions options) {
        // Any previous track is destroyed before the new one is built, while the engine, the
        // player and the commands still queued for it carry on.
        track.emplace(*engine, sources->backing(), std::move(options));
        return *track;
    }
    BackingTrack& makeLoaded() {
        BackingTrack& made = make(fakeOptions());
        // These options leave loading inline, so the decoder has finished when load returns.
        made.load("song.wav");
        made.update();
        return made;
    }

    /// Runs the engine for `frames` in blocks of 512; returns the left output.
    std::vector<float> run(std::uint64_t frames) {
        kv::AudioBuffer in(1, 512);
        kv::AudioBuffer out(2, frames);
        {
            // The scope covers the process calls alone: the buffers are made before it opens and
            // the result is copied after it closes.
            kv::test::AudioThreadScope audio("Engine::process with a backing track");
            for (std::uint64_t at = 0; at < frames; at += 512) {
                // The last block may be shorter: 4800 frames run as nine blocks of 512 and one of
                // 192.
                std::uint64_t const n = std::min<std::uint64_t>(512, frames - at);
                engine->process(std::as_const(in).block().subBlock(0, n), out.block().subBlock(at, n), {}, nullptr);
            }
        }
        return {out.channel(0), out.channel(0) + frames};
    }

    /// Queues pauses until the player's command ring is full, as when no audio runs.
    void fillCommandRing() {
        // A refused play marks the ring as full. It stays full until the engine runs, so a test
        // that relies on this must not call run afterwards.
        while (sources->backing().play(false)) {
        }
    }

    json request(std::string_view name, json const& argument = nullptr) { return track->handle(name, argument); }
    json stateOf() { return track->state(); }

    // Members are destroyed in reverse order, so the track goes before the engine and the sources
    // it was built on.
    std::shared_ptr<kv::practice::Sources> sources = std::make_shared<kv::practice::Sources>();
    std::unique_ptr<kv::Engine> engine;
    std::optional<BackingTrack> track;
    std::int64_t clockNs = 1000 * second;
    // The decoder writes this and decodedRate, on the loader thread when loading is threaded. Such
    // a test may read them only after waiting for the load or destroying the track.
    int decodes = 0;
    double decodedRate = 0.0;
    double trackSeconds = 10.0;
    std::string decodeError;
};

json okReply(json const& reply) {
    // A refusal is recorded as a failure and a null value is returned, so the test goes on and the
    // reply's text appears in its output.
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply.value("value", json());
}

TEST_F(BackingTrackTest, LoopMustLieInsideTheTrackAndLastFiftyMilliseconds) {
    makeLoaded();
    // The rows run in order on one 10 s track and build on each other. A loop of 40 ms is refused
    // and one of 50 ms accepted. An end 1 ms past the track is pulled back to 10, while 2 ms past
    // is refused. The row that gives a new start alone then finds that end of 10 still stored.
    struct Case {
        json loop;
        std::string error;  // empty: accepted
        double start, end;  // stored, when accepted
    } const cases[] = {
        {{{"start", 1}, {"end", 1.04}}, "the loop must lie inside the track and be at least 50 ms long", 0, 0},
        {{{"start", 1}, {"end", 1.05}}, "", 1, 1.05},
        {{{"start", 1}, {"end", 10.001}}, "", 1, 10},
        {{{"start", 1}, {"end", 10.002}}, "the loop must lie inside the track and be at least 50 ms long", 0, 0},
        {{{"start", -0.5}, {"end", 2}}, "the loop must lie inside the track and be at least 50 ms long", 0, 0},
        {{{"on", true}, {"start", 2}}, "", 2, 10},  // the stored end stays
        {{{"on", "yes"}}, "'loop.on' must be true or false", 0, 0},
        {{{"start", "1"}}, "'loop.start' must be a number of seconds", 0, 0},
        {{{"end", nullptr}}, "'loop.end' must be a number of seconds", 0, 0},
        {json::array({1, 2}), "'loop' must be an object: {\"on\", \"start\", \"end\"}", 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.loop.dump());
        // The whole state is compared, so a refused loop may not leave even one of its fields
        // changed.
        json const before = stateOf();
        json const reply = request("backing.set", {{"loop", c.loop}});
        if (!c.error.empty()) {
            EXPECT_EQ(reply, json({{"ok", false}, {"error", c.error}}));
            EXPECT_EQ(stateOf(), before);
            continue;
        }
        json const loop = okReply(reply)["loop"];
        EXPECT_EQ(loop["start"], c.start);
        EXPECT_EQ(loop["end"], c.end);
    }
    // The loop was switched on by the last accepted row, and the refusals after it must not have
    // switched it off.
    EXPECT_TRUE(stateOf()["loop"]["on"]);
}

TEST_F(BackingTrackTest, SettingsAreCheckedThenClamped) {
    // A number out of range is pulled to the nearest limit, but a value of the wrong type is
    // refused. Without a track, "playing" may be set to false but not to true, and "position" is
    // refused; the other settings are accepted and kept for a later track.
    struct Case {
        json argument;
        bool withTrack;
        std::string error;  // empty: accepted
        char const* key;    // the state's key to look at when accepted
        json stored;
    } const cases[] = {
        {{{"speed", 2}}, false, "", "speed", 1.5},
        {{{"speed", 0.1}}, false, "", "speed", 0.5},
        {{{"pitch", -20}}, false, "", "pitch", -12},
        {{{"pitch", 3.5}}, false, "", "pitch", 3.5},
        {{{"levelDb", -80}}, false, "", "levelDb", -60},
        {{{"levelDb", 9}}, false, "", "levelDb", 6},
        {{{"follow", true}}, false, "", "follow", true},
        {{{"playing", false}}, false, "", "playing", false},
        {{{"position", 4}}, true, "", "playing", false},
        {{{"pitch", "3"}}, true, "'pitch' must be a number", "", nullptr},
        {{{"speed", true}}, true, "'speed' must be a number", "", nullptr},
        {{{"position", nullptr}}, true, "'position' must be a number", "", nullptr},
        {{{"levelDb", json::array()}}, true, "'levelDb' must be a number", "", nullptr},
        {{{"follow", 1}}, true, "'follow' must be true or false", "", nullptr},
        {{{"playing", "yes"}}, true, "'playing' must be true or false", "", nullptr},
        {json::array(), true, "'backing.set' needs an object of settings", "", nullptr},
        {{{"playing", true}}, false, "no backing track is loaded", "", nullptr},
        {{{"position", 1}}, false, "no backing track is loaded", "", nullptr},
        // Nothing before the refusal is applied: the speed stays.
        {{{"speed", 0.8}, {"position", 1}}, false, "no backing track is loaded", "", nullptr},
        {{{"pitch", 2}, {"speed", "fast"}}, true, "'speed' must be a number", "", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.argument.dump());
        run(1024);  // the player takes the commands of the case before
        engine->update();
        // A new track for each row keeps the settings accepted in one row out of the next.
        make(fakeOptions());
        if (c.withTrack) {
            track->load("song.wav");
            track->update();
        }
        json const before = stateOf();
        std::uint64_t const revision = track->revision();
        json const reply = request("backing.set", c.argument);
        // Values are checked before any is applied, so a good pitch next to a bad speed is dropped
        // too. The revision stays as well, which tells the page that there is nothing new. A play
        // refused by a full command ring behaves differently, as
        // FullCommandRingIsReportedAndKeepsTheTrack shows.
        if (!c.error.empty()) {
            EXPECT_EQ(reply, json({{"ok", false}, {"error", c.error}}));
            EXPECT_EQ(stateOf(), before);
            EXPECT_EQ(track->revision(), revision);
            continue;
        }
        EXPECT_EQ(okReply(reply)[c.key], c.stored);
        EXPECT_EQ(track->revision(), revision + 1);
    }
}

TEST_F(BackingTrackTest, LevelOfMinusEightySilencesTheTrack) {
    makeLoaded();
    okReply(request("backing.set", {{"playing", true}}));
    std::vector<float> const loud = run(4096);
    EXPECT_NEAR(loud[4000], 0.5f, 1e-6);
    // The stored level is the lower limit of -60 dB. As a plain gain that would still give 0.5 ×
    // 0.001 = 0.0005, but the output below must be exactly zero, so the lowest level has to mean
    // silence.
    EXPECT_EQ(okReply(request("backing.set", {{"levelDb", -80}}))["levelDb"], -60);
    std::vector<float> const quiet = run(4096);
    // At 48 kHz the ramp of 20 ms lasts 960 frames, so looking from frame 1024 leaves it out.
    EXPECT_EQ(kv::test::peak(quiet, 1024), 0.0f);  // past the 20 ms gain ramp
    EXPECT_EQ(okReply(request("backing.set", {{"levelDb", -6}}))["levelDb"], -6);
    // -6 dB is a gain of about 0.501, so the constant 0.5 comes out near 0.251. It also shows that
    // the track comes back after silence.
    EXPECT_NEAR(run(4096)[4000], 0.5 * std::pow(10.0, -6.0 / 20.0), 1e-6);
}

TEST_F(BackingTrackTest, StateHasItsKeysRoundedToThousandths) {
    trackSeconds = 480017.0 / 48000.0;  // 10.000354 s
    makeLoaded();
    okReply(request("backing.set", {{"loop", {{"start", 1.23456}, {"end", 5.55555}}}}));
    json const state = stateOf();
    // The list is exact and in alphabetical order, the order in which the object gives its keys. A
    // key added to the state must be added here too.
    std::vector<std::string> keys;
    for (auto const& [key, value] : state.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"choosing", "error", "follow", "levelDb", "loading", "loop", "pitch",
                                              "playing", "speed", "track"}));
    EXPECT_EQ(state["track"], json({{"name", "song.wav"},
                                    {"format", "WAV"},
                                    {"sampleRate", 48000.0},
                                    {"channels", 2},
                                    {"seconds", 10.0},
                                    {"overview", json::array({0.123, 0.5})}}));
    // Setting the bounds alone does not switch the loop on.
    EXPECT_EQ(state["loop"], json({{"on", false}, {"start", 1.235}, {"end", 5.556}}));
    EXPECT_EQ(state["loading"], nullptr);
    EXPECT_EQ(state["error"], nullptr);
    EXPECT_EQ(state["speed"], 1.0);
    EXPECT_EQ(state["choosing"], false);

    okReply(request("backing.set", {{"position", 2.5}, {"playing", true}}));
    run(1024);
    // The telemetry is a plain array: playing as the number 1 or 0, the position in seconds and
    // the length in seconds.
    json const telemetry = track->telemetry();
    EXPECT_EQ(telemetry[0], 1);
    EXPECT_TRUE(telemetry[0].is_number_integer());
    // The 1024 frames add about 21.3 ms, so the position is near 2.5213. The tolerance leaves room
    // for rounding to thousandths, which can shift it by up to 0.0005.
    EXPECT_NEAR(telemetry[1].get<double>(), 2.5 + 1024 / 48000.0, 0.0006);
    EXPECT_EQ(telemetry[2], 10.0);
}

TEST_F(BackingTrackTest, PlayingWaitsOneSecondForThePlayer) {
    makeLoaded();
    std::uint64_t const revision = track->revision();
    okReply(request("backing.set", {{"playing", true}}));
    EXPECT_TRUE(stateOf()["playing"]);  // at once, before any audio runs
    // Exactly one second after the request the track still waits; one nanosecond more, below,
    // makes it give up.
    clockNs += second;
    track->update();
    EXPECT_TRUE(stateOf()["playing"]);
    // The one step comes from the request itself. An update that changes nothing must not move the
    // revision.
    EXPECT_EQ(track->revision(), revision + 1);
    clockNs += 1;
    track->update();
    EXPECT_FALSE(stateOf()["playing"]);  // the player never confirmed
    EXPECT_EQ(track->revision(), revision + 2);

    // With audio, the player confirms and nothing changes; the track's end stops it.
    okReply(request("backing.set", {{"playing", true}, {"position", 9.9}}));
    run(1024);
    track->update();
    EXPECT_TRUE(stateOf()["playing"]);
    run(48000 / 10);
    std::uint64_t const before = track->revision();
    track->update();
    EXPECT_FALSE(stateOf()["playing"]);
    EXPECT_EQ(track->revision(), before + 1);
}

TEST_F(BackingTrackTest, RateChangeReloadsPausedKeepingPlaceAndLoop) {
    makeLoaded();
    okReply(request("backing.set", {{"loop", {{"on", true}, {"start", 1}, {"end", 5}}}, {"position", 1}}));
    okReply(request("backing.set", {{"playing", true}}));
    run(48000);  // one second on: at 2 s, inside the loop
    track->update();
    EXPECT_TRUE(stateOf()["playing"]);

    // The track is not told of the new rate; it has to notice it in its next update.
    engine->prepare(44100.0, 512, 1, 2);
    track->update();
    // One decode was the first load and the second is the reload, which has finished inside update
    // because loading is inline here.
    EXPECT_EQ(decodes, 2);
    EXPECT_EQ(decodedRate, 44100.0);
    json const state = stateOf();
    EXPECT_EQ(state["loop"], json({{"on", true}, {"start", 1.0}, {"end", 5.0}}));
    // The reload leaves the track paused although it was playing before the change.
    EXPECT_FALSE(state["playing"]);
    run(512);
    kv::BackingPlayer::Shown const shown = sources->backing().shown();
    EXPECT_FALSE(shown.playing);
    // The same 10 s are 441000 frames at the new rate.
    EXPECT_EQ(shown.length, 441000u);
    // The place is kept as a time, not as a frame number: 2 s were 96000 frames and are now 88200.
    // One block of 512 frames and a millisecond of rounding are allowed.
    EXPECT_NEAR(static_cast<double>(shown.position) / 44100.0, 2.0, 512 / 48000.0 + 1e-3);
    track->update();
    EXPECT_EQ(decodes, 2);  // reloaded once
}

TEST_F(BackingTrackTest, CloseKeepsTheSettingsForTheNextTrack) {
    makeLoaded();
    okReply(request("backing.set", {{"speed", 0.8},
                                    {"pitch", 3},
                                    {"levelDb", -6},
                                    {"follow", true},
                                    {"loop", {{"on", true}, {"start", 1}, {"end", 5}}}}));
    json const closed = okReply(request("backing.close"));
    EXPECT_EQ(closed["track"], nullptr);
    // Closing switches the loop off but keeps its bounds, although there is no track for them to
    // lie in.
    EXPECT_EQ(closed["loop"], json({{"on", false}, {"start", 1.0}, {"end", 5.0}}));
    EXPECT_EQ(closed["speed"], 0.8);
    EXPECT_EQ(closed["pitch"], 3);
    EXPECT_EQ(closed["levelDb"], -6);
    EXPECT_EQ(closed["follow"], true);

    trackSeconds = 4.0;
    json const opened = okReply(request("backing.open", {{"file", "next.flac"}}));
    EXPECT_EQ(opened["track"]["name"], "next.flac");
    // A new track resets the loop to its whole length. The old end of 5 s would lie outside this
    // track of 4 s.
    EXPECT_EQ(opened["loop"], json({{"on", false}, {"start", 0.0}, {"end", 4.0}}));
    EXPECT_EQ(opened["speed"], 0.8);
}

TEST_F(BackingTrackTest, OneDialogAtATime) {
    // Each dialog is kept as its answer callback, so the test decides when, and whether, the user
    // answers.
    std::vector<std::function<void(std::optional<std::filesystem::path>)>> dialogs;
    std::vector<std::filesystem::path> told;
    BackingOptions options = fakeOptions();
    options.chooseFile = [&](auto answer) { dialogs.push_back(std::move(answer)); };
    options.fileChosen = [&](std::filesystem::path const& path) { told.push_back(path); };
    make(std::move(options));

    std::uint64_t const revision = track->revision();
    EXPECT_TRUE(okReply(request("backing.open"))["choosing"]);
    // An object without "file" asks for the dialog just as no argument does. While one is open the
    // request succeeds but opens no second dialog and does not move the revision.
    EXPECT_TRUE(okReply(request("backing.open", json::object()))["choosing"]);
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(track->revision(), revision + 1);

    dialogs[0](std::nullopt);  // cancelled
    EXPECT_FALSE(stateOf()["choosing"]);
    EXPECT_EQ(decodes, 0);
    okReply(request("backing.open"));
    ASSERT_EQ(dialogs.size(), 2u);
    dialogs[1](std::filesystem::path("/music/chosen.mp3"));
    EXPECT_EQ(stateOf()["track"]["name"], "chosen.mp3");
    // The cancelled dialog is not in the list: the host hears about a file only when one was
    // chosen.
    EXPECT_EQ(told, std::vector<std::filesystem::path>{"/music/chosen.mp3"});

    okReply(request("backing.open"));
    // The callback outlives the track it belongs to, so it must find out that the track is gone
    // before it touches it.
    track.reset();
    dialogs[2](std::filesystem::path("/music/late.mp3"));  // after destruction: nothing
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(decodes, 1);
}

TEST_F(BackingTrackTest, RequestRefusals) {
    // These options have no chooseFile, so an open without a file name has no dialog to show and
    // is refused.
    make(fakeOptions());
    struct Case {
        char const* name;
        json argument;
        std::string error;
    } const cases[] = {
        {"backing.open", nullptr, "this host cannot open files"},
        {"backing.open", {{"file", ""}}, "'file' must name an audio file"},
        {"backing.open", {{"file", 3}}, "'file' must name an audio file"},
        {"backing.stop", nullptr, "unknown request 'backing.stop'"},
        {"backing.get ", nullptr, "unknown request 'backing.get '"},
    };
    // Request names are matched whole, so one trailing space is enough to make a name unknown.
    for (Case const& c : cases)
        EXPECT_EQ(request(c.name, c.argument), json({{"ok", false}, {"error", c.error}})) << c.name;
    EXPECT_EQ(okReply(request("backing.get")), stateOf());
}

TEST_F(BackingTrackTest, FullCommandRingIsReportedAndKeepsTheTrack) {
    makeLoaded();
    fillCommandRing();
    trackSeconds = 3.0;
    // Decoding succeeds here, but the finished clip cannot be handed to the player through the
    // full ring. The error is reported and the old track stays in place.
    track->load("other.wav");
    json state = stateOf();
    EXPECT_EQ(state["error"], "the audio is not running, so the track could not start");
    EXPECT_EQ(state["track"]["name"], "song.wav");
    // Closing needs the player as well, so it is refused and the track stays listed.
    EXPECT_EQ(request("backing.close"), json({{"ok", false}, {"error", "the audio is not running"}}));
    EXPECT_EQ(stateOf()["track"]["name"], "song.wav");

    // A refused play keeps what was applied before it, and the page hears of it.
    std::uint64_t const revision = track->revision();
    EXPECT_EQ(request("backing.set", {{"speed", 0.75}, {"playing", true}}),
              json({{"ok", false}, {"error", "the audio is not running"}}));
    EXPECT_EQ(stateOf()["speed"], 0.75);
    EXPECT_FALSE(stateOf()["playing"]);
    // The revision moves although the reply is a refusal, because the speed did change and the
    // page has to fetch it.
    EXPECT_EQ(track->revision(), revision + 1);
}

TEST_F(BackingTrackTest, FailedReloadUnloadsTheStaleTrack) {
    kv::test::TempFolder folder;
    kv::AudioBuffer audio(1, 24000);
    std::fill_n(audio.channel(0), 24000, 0.25f);
    std::string error;
    ASSERT_TRUE(kv::writeWav(folder / "take.wav", std::as_const(audio).block(), 48000.0, kv::WavEncoding::Float32,
                             error))
        << error;
    // No decoder is given, so this test uses the real one on a real file.
    BackingOptions options;
    options.clock = [this] { return clockNs; };
    make(std::move(options));
    track->load(folder / "take.wav");
    ASSERT_EQ(stateOf()["track"]["name"], "take.wav");
    run(512);

    // Renaming makes the reload fail but keeps the audio for the last step of the test.
    std::filesystem::rename(folder / "take.wav", folder / "moved.wav");
    engine->prepare(44100.0, 512, 1, 2);
    track->update();
    json const state = stateOf();
    // The loaded clip was made for 48 kHz and would run slow at 44.1 kHz, so a failed reload
    // removes it. A failed load of another file keeps the old track instead.
    EXPECT_EQ(state["track"], nullptr);
    EXPECT_EQ(state["error"], "\"take.wav\" could not be read: it may have been moved or removed");
    // The player lets go of the clip when it next takes its commands, so audio has to run before
    // this can be seen.
    run(512);
    EXPECT_FALSE(sources->backing().shown().loaded);

    // No reload on later ticks, and no flood of changes.
    std::uint64_t const revision = track->revision();
    // The rate still differs from that of the failed track. Another try in each update would
    // change the loading state or the error and so move the revision.
    for (int i = 0; i < 5; ++i) track->update();
    EXPECT_EQ(track->revision(), revision);
    EXPECT_EQ(stateOf()["loading"], nullptr);

    // The user's next load tries again.
    okReply(request("backing.open", {{"file", (folder / "moved.wav").string()}}));
    EXPECT_EQ(stateOf()["track"]["name"], "moved.wav");
    EXPECT_EQ(stateOf()["error"], nullptr);
}

// A file name may be any bytes on Linux; the state the page is sent is UTF-8, whoever
// writes it out.
TEST_F(BackingTrackTest, AFileNameThatIsNotUtf8ReachesTheStateAsUtf8) {
    kv::test::TempFolder folder;
    kv::AudioBuffer audio(1, 4800);
    std::string error;
    // The byte E9 followed by a dot is not valid UTF-8. The file must still be opened by its real
    // bytes; only the text shown is changed.
    ASSERT_TRUE(kv::writeWav(folder / "Caf\xE9.wav", std::as_const(audio).block(), 48000.0,
                             kv::WavEncoding::Float32, error))
        << error;
    BackingOptions options;
    options.clock = [this] { return clockNs; };
    make(std::move(options));
    track->load(folder / "Caf\xE9.wav");
    json state = stateOf();
    // Writing out JSON that holds invalid UTF-8 throws, so the name must be mended before it goes
    // into the state.
    EXPECT_NO_THROW((void)state.dump());
    // The three bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character, here in
    // place of the one bad byte.
    EXPECT_EQ(state["track"]["name"], "Caf\xEF\xBF\xBD.wav");

    std::filesystem::remove(folder / "Caf\xE9.wav");
    // The error text carries the file name by another route than the track's name, so it is
    // checked separately.
    engine->prepare(44100.0, 512, 1, 2);  // the reload fails, naming the file
    track->update();
    state = stateOf();
    EXPECT_NO_THROW((void)state.dump());
    EXPECT_EQ(state["error"], "\"Caf\xEF\xBF\xBD.wav\" could not be read: it may have been moved or removed");
}

TEST_F(BackingTrackTest, FinishedLoaderThreadIsJoinedWhenReplaced) {
    BackingOptions options = fakeOptions();
    options.loadOnThread = true;
    make(std::move(options));
    // Waits until decoding is done without calling update or waitForLoad, so the result is not
    // taken over and the thread is left to be joined.
    auto waitDecoded = [this] {
        while (!track->isLoadDecoded()) std::this_thread::yield();
    };
    track->load("first.wav");
    waitDecoded();
    // The load still counts as running, although decoding is done, until its result is taken over.
    EXPECT_EQ(stateOf()["loading"], "first.wav");
    // Assigning over or destroying a std::thread that is still joinable ends the whole program, so
    // getting past this line is part of the check.
    track->load("second.wav");  // the first thread has ended but is not joined yet
    waitDecoded();
    // Closing also drops a load whose result has not been taken over yet.
    EXPECT_EQ(okReply(request("backing.close"))["loading"], nullptr);
    track->load("third.wav");
    waitDecoded();
    track.reset();  // the destructor meets one too
    // The count is read after the track is destroyed, when no loader can still be writing it.
    EXPECT_EQ(decodes, 3);
}

TEST_F(BackingTrackTest, LoaderThreadRunsWhileThePreviousTrackStays) {
    std::promise<void> gate;
    // A std::function needs a callable that can be copied. A plain future can only be moved, so
    // the decoder captures a shared one.
    std::shared_future<void> const opened = gate.get_future().share();
    BackingOptions options = fakeOptions();
    options.loadOnThread = true;
    auto const decode = options.decode;
    options.decode = [opened, decode](std::filesystem::path const& path, double rate, std::string& error) {
        // The wait applies to one file name, so "song.wav" loads straight through before the gate
        // is opened.
        if (path == "held.wav") opened.wait();
        return decode(path, rate, error);
    };
    make(std::move(options));
    track->load("song.wav");
    track->waitForLoad();
    ASSERT_EQ(stateOf()["track"]["name"], "song.wav");

    track->load("held.wav");
    // An update during the load must return at once and leave the old track in use.
    track->update();
    EXPECT_EQ(stateOf()["loading"], "held.wav");
    EXPECT_EQ(stateOf()["track"]["name"], "song.wav");
    // The gate has to open before the wait below, or the loader and the test would wait for each
    // other without end.
    gate.set_value();
    track->waitForLoad();
    EXPECT_EQ(stateOf()["loading"], nullptr);
    EXPECT_EQ(stateOf()["track"]["name"], "held.wav");
}

TEST_F(BackingTrackTest, LoaderExceptionBecomesTheLoadsError) {
    BackingOptions options = fakeOptions();
    options.loadOnThread = true;
    auto const decode = options.decode;
    options.decode = [decode](std::filesystem::path const& path, double rate,
                              std::string& error) -> std::optional<Decoded> {
        // An exception that leaves a thread's function ends the program, so the loader must catch
        // it and pass it on as an error. Lack of memory gets its own wording, and the other
        // exception is shown with the text it carries.
        if (path == "huge.mp3") throw std::bad_alloc();
        if (path == "odd.mp3") throw std::length_error("too long");
        return decode(path, rate, error);
    };
    make(std::move(options));
    track->load("song.wav");
    track->waitForLoad();
    struct Case {
        char const* file;
        char const* error;
    } const cases[] = {{"huge.mp3", "\"huge.mp3\" could not be loaded: there is not enough memory"},
                       {"odd.mp3", "\"odd.mp3\" could not be loaded: too long"}};
    for (Case const& c : cases) {
        track->load(c.file);
        track->waitForLoad();
        EXPECT_EQ(stateOf()["error"], c.error);
        // After both failures the first track is still loaded, and the second error has replaced
        // the first.
        EXPECT_EQ(stateOf()["track"]["name"], "song.wav");
    }
}

}  // namespace

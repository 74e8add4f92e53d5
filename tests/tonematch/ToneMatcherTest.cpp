/*
 * Drives ToneMatcher as its clients do, through named JSON requests, the state it reports and its
 * change counter. handle checks a request at once and refuses it with a sentence, or starts a
 * worker; wait then lets the test read the outcome from state. Faults that show only when audio is
 * opened or decoded end as status "failed" and not as a refusal. Two tests replace the function
 * that starts threads, one to hold the worker back and one to make the start fail, so the order of
 * events does not depend on timing.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "TempFolder.h"
#include "kv/assets/Wav.h"
#include "kv/base/Base64.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/render/TestRiff.h"
#include "kv/session/Session.h"
#include "kv/tonematch/ToneMatcher.h"

namespace {

using kv::json;

// The notes stay the same for each seed, so two seeds give two recordings that differ only in how
// the riff is rendered.
std::vector<float> guitar(std::uint32_t seed) {
    std::vector<kv::render::PluckedNote> const notes = kv::render::testRiff();
    return kv::render::renderGuitar(
        notes, {.sampleRate = 48000.0, .seed = seed, .peakDb = -12.0f, .tailSeconds = 0.5});
}

std::vector<std::byte> wavOf(std::vector<float> const& samples) {
    float const* channels[] = {samples.data()};
    return kv::encodeWav({channels, 1, 0, samples.size()}, 48000.0, kv::WavEncoding::Pcm16);
}

std::string base64Of(std::vector<std::byte> const& bytes) {
    return kv::encodeBase64(bytes);
}
std::string base64Of(std::string_view text) {
    return kv::encodeBase64(kv::test::bytesOf(text));
}

/// A valid reference: the riff played with other strings.
json const& referenceFile() {
    // Kept after the first call, because rendering and encoding the riff for each request in the
    // long case tables would be wasted work.
    static json const file{{"name", "ref.wav"}, {"data", base64Of(wavOf(guitar(7)))}};
    return file;
}

json gainRig() {
    return json{
        {"nodes", json::array({{{"id", "g"}, {"module", "core.utility.gain"}}})},
        {"connections", json::array({{{"from", "input"}, {"to", "g"}}, {{"from", "g"}, {"to", "output"}}})}};
}

std::unique_ptr<kv::Engine> engineWith(std::vector<json> const& rigs) {
    auto engine = std::make_unique<kv::Engine>(kv::ModuleRegistry::withBuiltIns(), kv::EngineOptions{});
    json session = kv::session::makeDefault();
    // The default tracks are dropped, so a track's index in the requests equals the index of its
    // rig in the argument.
    session["tracks"] = json::array();
    for (std::size_t i = 0; i < rigs.size(); ++i) {
        // The ids count from 1 while requests use the index from 0: "track-1" is track 0.
        json track = kv::session::makeTrack("track-" + std::to_string(i + 1), "Guitar");
        track["rig"] = rigs[i];
        session["tracks"].push_back(std::move(track));
    }
    // A plain EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_FALSE(engine->load(session));
    return engine;
}

/// Holds every worker the matcher starts until `open`.
class WorkerGate {
public:
    /// Opens the gate when it ends: declared after the matcher, it lets a held worker
    /// finish before the matcher's destructor waits for it, even when a test stops early.
    struct Opener {
        // A reference, so the gate has to be declared before its opener.
        WorkerGate& gate;
        ~Opener() { gate.open(); }
    };
    void open() {
        std::lock_guard lock(state->mutex);
        // Never set back to false: workers started after this pass straight through, and opening
        // twice does no harm.
        state->open = true;
        state->changed.notify_all();
    }
    std::function<std::thread(std::function<void()>)> starter() {
        // Captures the shared state and not the gate, so a thread still finishing does not depend
        // on the gate's lifetime.
        return [state = state](std::function<void()> job) {
            return std::thread([state, job = std::move(job)] {
                {
                    std::unique_lock lock(state->mutex);
                    // The condition is tested before sleeping, so a gate opened before the thread
                    // gets here is not missed, and a spurious wake-up does not let the job start.
                    state->changed.wait(lock, [&] { return state->open; });
                }
                // Runs after the lock is released; otherwise open would block until the whole job
                // was done.
                job();
            });
        };
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    std::shared_ptr<Shared> state = std::make_shared<Shared>();
};

/// A takes folder: "good" with a DI file, "silent" with no DI, "lost" whose DI is gone.
struct TakesFolder {
    kv::test::TempFolder folder;
    TakesFolder() {
        // The input count promises a DI file, which is written next to it below.
        kv::test::writeFile(folder / "good/take.json", R"({"inputs": 1, "name": "Good"})");
        std::string error;
        std::vector<float> const di = guitar(3);
        float const* channels[] = {di.data()};
        EXPECT_TRUE(kv::writeWav(folder / "good/di.wav", {channels, 1, 0, di.size()}, 48000.0,
                                 kv::WavEncoding::Float32, error));
        // No inputs means no DI by the take's own account, so a request for it can be refused at
        // once.
        kv::test::writeFile(folder / "silent/take.json", R"({"inputs": 0})");
        // Promises one input but has no di.wav. That is only noticed when the worker opens the
        // file, so this take gives a failed match and not a refusal.
        kv::test::writeFile(folder / "lost/take.json", R"({"inputs": 1})");
    }
};

kv::ToneMatcherOptions appOptions(std::filesystem::path takes, std::function<std::vector<float>()> phrase) {
    kv::ToneMatcherOptions options;
    options.takesFolder = std::move(takes);
    options.levellingPhrase = std::move(phrase);
    return options;
}

json analyseWith(json playing) {
    json argument{{"track", 0}, {"reference", referenceFile()}};
    // A null leaves the key out, which is how a request asks for the default playing.
    if (!playing.is_null()) argument["playing"] = std::move(playing);
    return argument;
}

TEST(ToneMatcher, RefusedRequestsSayWhy) {
    TakesFolder takes;
    auto engine = engineWith({gainRig()});
    // The phrase function is set but returns no samples, as when no guitar setup has been run;
    // this must count as having no phrase.
    kv::ToneMatcher app(*engine, appOptions(takes.folder.path(), [] { return std::vector<float>(); }));
    // Default options: no takes folder and no phrase function at all.
    kv::ToneMatcher plugin(*engine, {});
    json const fileWithout{{"source", "file"}, {"name", "x.wav"}};
    struct Case {
        kv::ToneMatcher* matcher;
        std::string name;
        json argument;
        std::string error;
    };
    // A track has to be an integer index: 1.0 is refused for its type although it is a whole
    // number, and 1 because the only track is 0. "abc" is not complete base64, and a reference
    // given as bare text is refused, as it must be an object with 'data'. "good/../good" would
    // lead to the folder of an existing take, but an id is a plain name and not a path.
    Case const cases[] = {
        {&app, "match.nope", json(), "unknown request 'match.nope'"},
        {&app, "match.analyse", "a string", "'match.analyse' needs a 'reference' and the 'playing'"},
        {&app, "match.analyse", json(), "'match.analyse' needs a 'reference' and the 'playing'"},
        {&app, "match.analyse", json{{"track", 1.0}, {"reference", referenceFile()}},
         "there is no track 1.0"},
        {&app, "match.analyse", json{{"track", -1}, {"reference", referenceFile()}}, "there is no track -1"},
        {&app, "match.analyse", json{{"track", "a"}, {"reference", referenceFile()}},
         "there is no track \"a\""},
        {&app, "match.analyse", json{{"track", 1}, {"reference", referenceFile()}}, "there is no track 1"},
        {&app, "match.analyse", json{{"track", 0}}, "the reference needs its file's 'data', in base64"},
        {&app, "match.analyse", json{{"reference", {{"name", "r.wav"}}}},
         "the reference needs its file's 'data', in base64"},
        {&app, "match.analyse", json{{"reference", {{"data", "abc"}}}},
         "the reference needs its file's 'data', in base64"},
        {&app, "match.analyse", json{{"reference", "UklGRg=="}},
         "the reference needs its file's 'data', in base64"},
        {&app, "match.analyse", analyseWith({{"source", "phrase"}}),
         "there is no playing kept from the guitar setup yet: run it, or choose a take or a file"},
        {&plugin, "match.analyse", analyseWith({{"source", "phrase"}}),
         "there is no playing kept from the guitar setup yet: run it, or choose a take or a file"},
        {&plugin, "match.analyse", analyseWith({{"source", "take"}, {"id", "good"}}),
         "there are no takes here"},
        {&app, "match.analyse", analyseWith({{"source", "take"}, {"id", "gone"}}), "no take 'gone'"},
        {&app, "match.analyse", analyseWith({{"source", "take"}, {"id", "good/../good"}}),
         "no take 'good/../good'"},
        {&app, "match.analyse", analyseWith({{"source", "take"}, {"id", ".."}}), "no take '..'"},
        {&app, "match.analyse", analyseWith({{"source", "take"}}), "no take ''"},
        {&app, "match.analyse", analyseWith({{"source", "take"}, {"id", "silent"}}),
         "the take 'silent' has no DI to play"},
        {&app, "match.analyse", analyseWith(fileWithout), "the playing's file needs its 'data', in base64"},
        {&app, "match.analyse", analyseWith({{"source", "file"}, {"data", "not base64!"}}),
         "the playing's file needs its 'data', in base64"},
        {&app, "match.analyse", analyseWith({{"source", "tape"}}),
         "the playing's 'source' is \"riff\", \"phrase\", \"take\" or \"file\""},
        {&app, "match.analyse", analyseWith(json::object()),
         "the playing's 'source' is \"riff\", \"phrase\", \"take\" or \"file\""},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name + " " + test.argument.dump().substr(0, 80));
        // Clients watch this counter to learn of new state, so a refusal that raised it would
        // announce a change that did not happen.
        std::uint64_t const before = test.matcher->changes();
        // Compares the whole reply, so a refusal carries no other keys, such as a value.
        EXPECT_EQ(test.matcher->handle(test.name, test.argument),
                  (json{{"ok", false}, {"error", test.error}}));
        EXPECT_EQ(test.matcher->changes(), before) << "a refusal changes nothing";
    }
    // The complete state of a matcher that has done nothing: the unset entries are present as null
    // and not left out.
    json const idle{{"status", "idle"},
                    {"error", nullptr},
                    {"track", nullptr},
                    {"sources", {{"phrase", false}, {"takes", false}}},
                    {"result", nullptr}};
    EXPECT_EQ(plugin.handle("match.get", json()), (json{{"ok", true}, {"value", idle}}));
    // Takes count as available because a folder is set, but the phrase does not, as its function
    // gives no samples.
    EXPECT_EQ(app.state()["sources"], (json{{"phrase", false}, {"takes", true}}));
}

TEST(ToneMatcher, EachPlayingRunsOrFailsInTheWorker) {
    TakesFolder takes;
    auto engine = engineWith({gainRig()});
    // Captured by reference below, so it is declared before the matcher and outlives it.
    std::vector<float> const phrase = guitar(5);
    kv::ToneMatcher matcher(*engine, appOptions(takes.folder.path(), [&] { return phrase; }));
    EXPECT_EQ(matcher.state()["sources"], (json{{"phrase", true}, {"takes", true}}));
    struct Case {
        char const* name;
        json argument;
        std::string status, errorStart;
    };
    json badReference = analyseWith(nullptr);
    // Valid base64, so the request is accepted; that the bytes are no audio shows only when the
    // worker decodes them.
    badReference["reference"]["data"] = base64Of("not audio at all");
    // One matcher runs them in turn, and the order matters: the failing cases follow successful
    // ones and the other way round, so an outcome left over from the case before would be noticed.
    Case const cases[] = {
        {"the riff by default", analyseWith(nullptr), "done", ""},
        {"the riff", analyseWith({{"source", "riff"}}), "done", ""},
        {"the phrase", analyseWith({{"source", "phrase"}}), "done", ""},
        {"a take", analyseWith({{"source", "take"}, {"id", "good"}}), "done", ""},
        {"a take whose DI is gone", analyseWith({{"source", "take"}, {"id", "lost"}}), "failed",
         "cannot open " + (takes.folder.path() / "lost" / "di.wav").string()},
        {"a file", analyseWith({{"source", "file"}, {"data", base64Of(wavOf(guitar(9)))}}), "done", ""},
        {"a file that is no audio", analyseWith({{"source", "file"}, {"data", base64Of("RIFF and more")}}),
         "failed", "The playing: "},
        {"a reference that is no audio", badReference, "failed", "The reference: "},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        // The reply describes the moment of starting, so it says "analysing" for the cases that
        // fail later too.
        json const reply = matcher.handle("match.analyse", test.argument);
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["value"]["status"], "analysing");
        EXPECT_TRUE(reply["value"]["result"].is_null()) << "a start clears the last result";
        EXPECT_TRUE(reply["value"]["error"].is_null()) << "and the last error";
        EXPECT_EQ(reply["value"]["track"], 0);
        // The outcome is set on the worker's thread; without waiting, the state could still be
        // "analysing".
        matcher.wait();
        json const state = matcher.state();
        EXPECT_EQ(state["status"], test.status);
        EXPECT_EQ(state["track"], 0);
        if (test.status == "done") {
            EXPECT_TRUE(state["error"].is_null());
            EXPECT_EQ(state["result"].size(), 14u);
        } else {
            EXPECT_TRUE(state["result"].is_null());
            ASSERT_TRUE(state["error"].is_string());
            // Only the start is compared, as the rest is the decoder's or the system's own
            // wording.
            EXPECT_EQ(state["error"].get<std::string>().substr(0, test.errorStart.size()), test.errorStart);
        }
    }
}

TEST(ToneMatcher, ClearWhileAnalysingShowsIdleButStaysBusy) {
    auto engine = engineWith({gainRig()});
    // Declared before the matcher, so it still exists when the opener runs and when the matcher
    // waits for its worker.
    WorkerGate gate;
    kv::ToneMatcherOptions options;
    options.startThread = gate.starter();
    kv::ToneMatcher held(*engine, std::move(options));
    WorkerGate::Opener const opensFirst{gate};  // ends before `held`, so its worker can end

    EXPECT_EQ(held.handle("match.analyse", analyseWith(nullptr))["value"]["status"], "analysing");
    // A malformed request is told what is wrong with it even while a worker is busy; only a
    // well-formed one gets the busy answer.
    EXPECT_EQ(held.handle("match.analyse", "a string"),
              (json{{"ok", false}, {"error", "'match.analyse' needs a 'reference' and the 'playing'"}}));
    EXPECT_EQ(held.handle("match.analyse", analyseWith(nullptr)),
              (json{{"ok", false}, {"error", "a match is already being worked out"}}));

    // The worker is held at the gate and cannot add a change of its own, so the counts below are
    // exact.
    std::uint64_t const before = held.changes();
    json const cleared = held.handle("match.clear", json());
    EXPECT_EQ(cleared["value"]["status"], "idle");
    EXPECT_TRUE(cleared["value"]["track"].is_null());
    EXPECT_EQ(held.changes(), before + 1);
    // Clearing resets what is shown but does not stop the worker, and a second one may not start
    // beside it.
    EXPECT_EQ(held.handle("match.analyse", analyseWith(nullptr))["error"],
              "a match is already being worked out");

    gate.open();
    // Returns once the worker has ended; only then are its change and its dropped outcome certain
    // to be visible.
    held.wait();
    EXPECT_EQ(held.changes(), before + 2) << "the worker's end is one more change";
    json const after = held.state();
    EXPECT_EQ(after["status"], "idle") << "the cleared worker's outcome is dropped";
    EXPECT_TRUE(after["result"].is_null());

    // The next analysis joins the finished thread and runs.
    EXPECT_EQ(held.handle("match.analyse", analyseWith(nullptr))["value"]["status"], "analysing");
    held.wait();
    EXPECT_EQ(held.state()["status"], "done");
}

TEST(ToneMatcher, AWorkerThatCannotStartFailsOnceAndFreesTheMatcher) {
    auto engine = engineWith({gainRig()});
    kv::ToneMatcherOptions options;
    int starts = 0;
    // Throws the exception std::thread itself raises when the system has no thread to give, but
    // only the first time; the second call starts a real one.
    options.startThread = [&starts](std::function<void()> job) {
        if (++starts == 1)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(job));
    };
    kv::ToneMatcher matcher(*engine, std::move(options));

    json const refused = matcher.handle("match.analyse", analyseWith(nullptr));
    EXPECT_EQ(refused["ok"], false);
    // A position of 0 means the message begins with this text; the system's own wording follows
    // it.
    EXPECT_EQ(refused["error"].get<std::string>().rfind("the match could not start: ", 0), 0u) << refused;
    // Unlike a refused argument, this failure is also kept in the state.
    EXPECT_EQ(matcher.state()["status"], "failed");

    // Accepted, so the failed start did not leave the matcher marked as busy.
    EXPECT_EQ(matcher.handle("match.analyse", analyseWith(nullptr))["value"]["status"], "analysing");
    matcher.wait();
    EXPECT_EQ(matcher.state()["status"], "done");
}

TEST(ToneMatcher, MatchesTheTestRiffThroughARigOfLandedModules) {
    json rig{
        {"nodes",
         json::array({{{"id", "drive"}, {"module", "core.drive.overdrive"}, {"params", {{"drive", 3.0}}}},
                      {{"id", "eq"}, {"module", "core.eq.match"}, {"params", {{"b1k", 12.0}}}},
                      {{"id", "width"}, {"module", "core.utility.width"}}})},
        {"connections", json::array({{{"from", "input"}, {"to", "drive"}},
                                     {{"from", "drive"}, {"to", "eq"}},
                                     {{"from", "eq"}, {"to", "width"}},
                                     {{"from", "width"}, {"to", "output"}}})}};
    // The rig under test is the second track, so a matcher that ignored the requested index would
    // use the plain gain rig and report no node.
    auto engine = engineWith({gainRig(), rig});
    kv::ToneMatcher matcher(*engine, {});
    json argument = analyseWith(nullptr);
    argument["track"] = 1;
    json const reply = matcher.handle("match.analyse", argument);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    matcher.wait();
    json const state = matcher.state();
    // Stops here on failure and prints the error, since there would be no result to read below.
    ASSERT_EQ(state["status"], "done") << state["error"];
    EXPECT_EQ(state["track"], 1);
    json const& result = state["result"];
    std::vector<std::string> keys;
    for (auto const& [key, value] : result.items()) keys.push_back(key);
    // Compared as a list in iteration order, which is alphabetical, so an added, missing or
    // renamed key fails here.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"after", "amount", "fitted", "frequencies", "gain", "highHz", "lowHz",
                                        "module", "node", "notes", "params", "reference", "rig", "target"}));
    EXPECT_EQ(result["module"], "core.eq.match");
    // The rig already has a match node, so it is the one to update, and there is no place to
    // insert another, as the next check shows.
    EXPECT_EQ(result["node"], "eq");
    EXPECT_TRUE(result["after"].is_null());
    EXPECT_EQ(result["params"].size(), 30u);
    EXPECT_EQ(result["frequencies"].size(), 55u);
    // The range note and the one about the short reference; a note on large differences may stand
    // between them.
    ASSERT_GE(result["notes"].size(), 2u);
    // The reference is the riff itself, which holds less than the five seconds of sound below
    // which this note is given.
    EXPECT_EQ(result["notes"].back(),
              "The reference has only a few seconds of sound; a longer clip compares better.");
}

}  // namespace

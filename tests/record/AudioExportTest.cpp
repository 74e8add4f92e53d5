/*
 * Runs a real engine with a looper, a gain and a stub clip holder, and drives the export of held
 * audio from the request to the finished file. An export goes in steps: start checks the request,
 * engine blocks let the looper copy its loop, update takes the copy and opens the save panel, the
 * panel's answer starts the write, and a later update delivers the reply. LoopingEngine plays the
 * audio thread, SavePanel holds the question open and Replies collects what came back, so the
 * tests can stop and look between the steps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "AudioThreadGuard.h"
#include "Signals.h"
#include "TempFolder.h"
#include "kv/assets/Wav.h"
#include "kv/base/AudioBuffer.h"
#include "kv/base/Json.h"
#include "kv/engine/Engine.h"
#include "kv/module/BuiltInModules.h"
#include "kv/module/ModuleInstanceOf.h"
#include "kv/record/AudioExport.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Session.h"

namespace {

using kv::json;

kv::json const looperNode{{"track", "track-1"}, {"node", "looper"}};
using kv::record::AudioExport;
using kv::record::AudioExportOptions;

// The loops recorded below, 4800 and 48000 frames, are 75 and 750 whole blocks, so they end on a
// block edge.
constexpr std::uint64_t exportBlock = 64;

/// Says it holds a clip but hands over an empty copy, which the looper never does.
struct EmptyClip {
    // The name and heldAudio show up in the refusal text: "the Clip Holder holds no clip yet".
    static inline kv::ModuleInfo const info{
        .id = "test.clip", .name = "Clip Holder", .category = "utility", .heldAudio = "Clip"};
    struct Params {
        kv::FloatParam level{{.id = "level", .name = "Level"}};
    };
    Params params;
    void prepare(kv::ProcessSpec const&) {}
    void process(kv::ProcessContext& context) noexcept {
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
            std::fill_n(context.output.channel(c), context.output.frameCount, 0.0f);
    }
    void reset() noexcept {}
    // Accepts the request, and takeHeldAudio has its answer ready at once, so the exporter's next
    // update gets a copy without an engine block in between.
    bool requestHeldAudio() { return true; }
    std::optional<kv::HeldAudio> takeHeldAudio() { return kv::HeldAudio{}; }
};

kv::ModuleRegistry exportRegistry() {
    kv::ModuleRegistry registry = kv::ModuleRegistry::withBuiltIns();
    // An empty result from add means that the module was accepted.
    EXPECT_TRUE(registry.add(kv::factoryFor<EmptyClip>()).empty());
    return registry;
}

/// One track: input → looper → gain → clip → output, on an engine run block by block as
/// the audio thread would. (Each looper makes its 30 s memory when prepared: one is enough.)
class LoopingEngine {
public:
    LoopingEngine() : engine(exportRegistry(), kv::EngineOptions{}) {
        json session = kv::session::makeDefault();
        json const nodes = json::array({
            {{"id", "looper"}, {"module", "core.utility.looper"}, {"params", {{"memory", 0}}}},
            {{"id", "gain"}, {"module", "core.utility.gain"}},
            {{"id", "clip"}, {"module", "test.clip"}},
        });
        json const connections = json::array({{{"from", "input"}, {"to", "looper"}},
                                              {{"from", "looper"}, {"to", "gain"}},
                                              {{"from", "gain"}, {"to", "clip"}},
                                              {{"from", "clip"}, {"to", "output"}}});
        // Replaces the rig of the default session's first track, which is the "track-1" that
        // looperNode and press refer to.
        session["tracks"][0]["rig"] = {{"nodes", nodes}, {"connections", connections}};
        EXPECT_FALSE(engine.load(session));
        engine.prepare(48000.0, exportBlock, 2, 2);
        engine.startFresh();
    }

    /// Records a loop of `frames` of a 0.5 sine on the looper.
    void recordLoop(std::uint64_t frames) {
        press("looper", "record");
        std::vector<float> const tone = kv::test::sine(220.0, 48000.0, frames, 0.5);
        play(frames, {tone, tone});
        // The second press closes the loop. Presses fall between blocks, so the loop is exactly
        // `frames` long, and the blocks after it give the looper process calls in which to act on
        // the press.
        press("looper", "record");
        run(4);
    }

    // Raises a trigger param and drops it again before the next block is processed, so the press
    // itself has to be noted when it happens: a block that only read the value would find 0.
    void press(std::string_view node, std::string_view param) {
        kv::Param* trigger = engine.instance("track-1", node)->params().find(param);
        trigger->setValue(1.0f);
        trigger->setValue(0.0f);
    }

    /// `blocks` blocks of silence.
    void run(std::uint64_t blocks) { play(blocks * exportBlock, {}); }
    /// Long enough for the looper to copy a short loop out (4096 frames a block).
    void handOver() { run(2); }

    kv::Engine engine;

private:
    // Sends `frames` frames through the engine, as silence when `input` is empty. Otherwise
    // `input` needs two channels of at least `frames` samples, as both are indexed without a
    // check.
    void play(std::uint64_t frames, std::vector<std::vector<float>> const& input) {
        // Made before the scope opens, so their allocation stays outside the part marked as the
        // audio thread.
        kv::AudioBuffer in(2, exportBlock), out(2, exportBlock);
        kv::test::AudioThreadScope audio("Engine::process");
        for (std::uint64_t at = 0; at < frames; at += exportBlock) {
            // The last block may be short: 100 frames go as 64 and 36.
            std::uint64_t const n = std::min(exportBlock, frames - at);
            for (std::uint64_t c = 0; c < 2; ++c)
                for (std::uint64_t i = 0; i < n; ++i)
                    in.channel(c)[i] = input.empty() ? 0.0f : input[c][at + i];
            engine.process(in.block().subBlock(0, n), out.block().subBlock(0, n), {}, nullptr);
        }
    }
};

/// What the page would receive: every reply the exporter sent, in order.
struct Replies {
    std::vector<json> received;
    // The callback keeps a pointer to this object, which must therefore stay in place and alive
    // until the last reply.
    AudioExport::Reply to() {
        return [this](json const& reply) { received.push_back(reply); };
    }
};

/// A save panel that keeps its question for the test to answer.
struct SavePanel {
    std::vector<std::string> suggested;
    AudioExportOptions::Answer answer;
    // Each new question overwrites `answer`, so a test that needs an earlier one has to copy it
    // first. The callback points at this panel, which must outlive its use by the exporter.
    std::function<void(std::string const&, AudioExportOptions::Answer)> ask() {
        return [this](std::string const& name, AudioExportOptions::Answer reply) {
            suggested.push_back(name);
            answer = std::move(reply);
        };
    }
};

json refusal(std::string text) {
    return json{{"ok", false}, {"error", std::move(text)}};
}

// A null panel leaves saveAs unset, and a null `now` leaves the default clock. The clock reads
// through the pointer at each call, so a test moves time by assigning to its own variable.
AudioExportOptions optionsWith(SavePanel* panel, double* now = nullptr) {
    AudioExportOptions options;
    if (panel != nullptr) options.saveAs = panel->ask();
    if (now != nullptr) options.clock = [now] { return *now; };
    return options;
}

// One exporter serves the whole table, so a refusal must also leave it free: a job left behind
// would turn the next row's answer into "being saved already". In the last row the looper is empty
// as well as bypassed, which shows that the bypass is reported first.
TEST(AudioExport, RefusalsAtTheRequest) {
    LoopingEngine rig;
    SavePanel panel;
    AudioExport exporter(rig.engine, optionsWith(&panel));
    std::string const needs = "saving a module's audio needs a 'track' and a 'node'";
    struct Case {
        json argument;
        std::string error;
        bool bypassed = false;
    };
    Case const cases[] = {
        {json(), needs},
        {"looper", needs},
        {json{{"track", "track-1"}}, needs},
        {json{{"track", 0}, {"node", "looper"}}, needs},
        {json{{"track", "track-1"}, {"node", nullptr}}, needs},
        {json{{"track", "track-1"}, {"node", "nope"}}, "no node 'nope' on track 'track-1'"},
        {json{{"track", "track-9"}, {"node", "looper"}}, "no node 'looper' on track 'track-9'"},
        {json{{"track", "track-1"}, {"node", "gain"}}, "the Gain holds no audio to save"},
        {looperNode, "nothing to save: the Looper holds no loop yet"},
        {looperNode, "the Looper is bypassed: switch it on to save its loop", true},
    };
    kv::Param& bypass = rig.engine.instance("track-1", "looper")->bypassParam();
    for (Case const& test : cases) {
        SCOPED_TRACE(test.argument.dump());
        bypass.setValue(test.bypassed ? 1.0f : 0.0f);
        Replies replies;
        exporter.start(test.argument, replies.to());
        // Exactly one reply, and it comes from within start, as update is not called in this test.
        EXPECT_EQ(replies.received, std::vector<json>{refusal(test.error)});
    }
    EXPECT_TRUE(panel.suggested.empty());
}

TEST(AudioExport, OneExportAtATimeAndCancelling) {
    LoopingEngine rig;
    rig.recordLoop(4800);
    SavePanel panel;
    AudioExport exporter(rig.engine, optionsWith(&panel));
    Replies first, second;
    exporter.start(looperNode, first.to());
    EXPECT_TRUE(first.received.empty()) << "no reply until the file is saved";
    rig.handOver();
    exporter.update();
    EXPECT_EQ(panel.suggested, std::vector<std::string>{"Loop.wav"});

    exporter.start(looperNode, second.to());
    EXPECT_EQ(second.received,
              std::vector<json>{refusal("audio is being saved already; wait for it to finish")});

    // Copied because the third export's question will overwrite panel.answer, and this one is
    // needed again as the stale answer.
    AudioExportOptions::Answer const firstAnswer = panel.answer;
    panel.answer(std::nullopt);  // cancelled
    // Cancelling counts as success with a null path. The reply comes from the answer call itself,
    // with no update in between.
    EXPECT_EQ(first.received, std::vector<json>{json::parse(R"({"ok": true, "value": {"path": null}})")});
    panel.answer(std::filesystem::path("late.wav"));  // a second answer finds no job
    EXPECT_EQ(first.received.size(), 1u);

    // A new export starts at once; an empty path counts as cancelled.
    Replies third;
    exporter.start(looperNode, third.to());
    EXPECT_TRUE(third.received.empty());
    rig.handOver();
    exporter.update();
    kv::test::TempFolder folder;
    firstAnswer(folder / "stale.wav");  // the replaced job's panel changes nothing
    // Had the stale answer started a write, these two calls would finish it and deliver its reply,
    // and the checks below would notice.
    exporter.waitForWriting();
    exporter.update();
    EXPECT_TRUE(third.received.empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "stale.wav"));
    panel.answer(std::filesystem::path());
    EXPECT_EQ(third.received, std::vector<json>{json::parse(R"({"ok": true, "value": {"path": null}})")});
}

TEST(AudioExport, WritesTheLoopAsStereoFloat) {
    LoopingEngine rig;
    rig.recordLoop(4800);
    kv::test::TempFolder folder;
    SavePanel panel;
    AudioExport exporter(rig.engine, optionsWith(&panel));
    struct Case {
        std::string chosen, written;
    };
    // A name without an extension gets .wav added. One that has an extension keeps it, even .aiff,
    // and the content is read back as WAV all the same.
    for (Case const& test :
         {Case{"loop", "loop.wav"}, Case{"loop.WAV", "loop.WAV"}, Case{"loop.aiff", "loop.aiff"}}) {
        SCOPED_TRACE(test.chosen);
        Replies replies;
        exporter.start(looperNode, replies.to());
        rig.handOver();
        exporter.update();
        ASSERT_TRUE(panel.answer);
        panel.answer(folder / test.chosen);
        exporter.waitForWriting();
        EXPECT_TRUE(replies.received.empty()) << "the reply waits for the tick";
        exporter.update();
        std::filesystem::path const file = folder / test.written;
        ASSERT_EQ(replies.received,
                  std::vector<json>({json{{"ok", true}, {"value", {{"path", file.string()}}}}}));

        std::string error;
        std::optional<kv::Wav> const wav = kv::readWav(file, error);
        ASSERT_TRUE(wav) << error;
        EXPECT_EQ(wav->sampleRate, 48000.0);
        ASSERT_EQ(wav->audio.channelCount(), 2u);
        EXPECT_EQ(wav->audio.frameCount(), 4800u);
        // The track's input is mono, so the looper holds it on both sides.
        float peak = 0.0f;
        for (std::uint64_t i = 0; i < 4800; ++i) {
            ASSERT_EQ(wav->audio.channel(1)[i], wav->audio.channel(0)[i]) << i;
            peak = std::max(peak, std::abs(wav->audio.channel(0)[i]));
        }
        // 4800 frames at 48000 Hz hold 22 periods of the 220 Hz tone, so some samples come close
        // to its 0.5 crest; the tolerance allows for samples that just miss it.
        EXPECT_NEAR(peak, 0.5f, 0.01f);
        std::string const bytes = kv::test::readText(file);
        std::uint16_t format = 0, bits = 0;
        // With the fmt chunk first, the format tag sits at byte 20, after 12 bytes of RIFF header
        // and 8 of chunk header, and the bits per sample sit at byte 34.
        std::memcpy(&format, bytes.data() + 20, 2);
        std::memcpy(&bits, bytes.data() + 34, 2);
        EXPECT_EQ(format, 3) << "IEEE float";
        EXPECT_EQ(bits, 32);
    }

    // A folder that is not there: the writer's complaint, named by the file.
    Replies failed;
    exporter.start(looperNode, failed.to());
    rig.handOver();
    exporter.update();
    // The folder "missing" is not created, so the write itself fails. Like a success, this failure
    // is reported by the update after the write.
    std::filesystem::path const nowhere = folder / "missing" / "Loop.wav";
    panel.answer(nowhere);
    exporter.waitForWriting();
    exporter.update();
    EXPECT_EQ(failed.received,
              std::vector<json>{refusal("could not save Loop.wav: cannot write " + nowhere.string())});
}

TEST(AudioExport, RefusalsWhileWaitingForTheAudio) {
    LoopingEngine rig;
    // At 4096 frames a block this loop takes 12 blocks to copy, so the copy is still under way
    // when the second layer begins after two blocks. A loop of 4800 frames would have been copied
    // by then.
    rig.recordLoop(48000);
    double now = 100.0;
    SavePanel panel;
    AudioExport exporter(rig.engine, optionsWith(&panel, &now));

    // A new layer while the loop is copied (4096 frames a block) spoils the copy.
    Replies changed;
    exporter.start(looperNode, changed.to());
    rig.run(1);
    rig.press("looper", "record");  // overdub: layer 1, which the copy leaves out
    rig.run(1);
    rig.press("looper", "record");
    rig.press("looper", "record");  // layer 2
    rig.run(4);
    exporter.update();
    EXPECT_EQ(changed.received,
              std::vector<json>{
                  refusal("the loop changed while it was copied (an undo, a clear, a new recording or a "
                          "second overdub); try again")});
    rig.press("looper", "record");  // closes the overdub
    rig.run(40);

    // The sound is stopped: nothing is handed over, and just over 10 s later it gives up.
    Replies stopped;
    exporter.start(looperNode, stopped.to());
    // Exactly 10 s after the start at 100.0, which is not yet too late: the limit has to be
    // passed, as it is at 110.001. No blocks are run here, so the looper gets no chance to hand
    // anything over.
    now = 110.0;
    exporter.update();
    EXPECT_TRUE(stopped.received.empty());
    now = 110.001;
    exporter.update();
    EXPECT_EQ(stopped.received,
              std::vector<json>{refusal("the Looper did not hand its audio over: is the sound running?")});

    // An empty copy.
    Replies empty;
    exporter.start(json{{"track", "track-1"}, {"node", "clip"}}, empty.to());
    EXPECT_TRUE(empty.received.empty());
    exporter.update();
    EXPECT_EQ(empty.received,
              std::vector<json>{refusal("nothing to save: the Clip Holder holds no clip yet")});
    EXPECT_TRUE(panel.suggested.empty());
}

// The loop is recorded and handed over as usual, so the unset saveAs is the one reason left to
// refuse.
TEST(AudioExport, WithoutASavePanelThereIsNoWayToAsk) {
    LoopingEngine rig;
    rig.recordLoop(4800);
    AudioExport exporter(rig.engine, optionsWith(nullptr));
    Replies replies;
    exporter.start(looperNode, replies.to());
    rig.handOver();
    exporter.update();
    EXPECT_EQ(replies.received, std::vector<json>{refusal("there is no way to ask where to save it here")});
}

TEST(AudioExport, WritingInline) {
    LoopingEngine rig;
    rig.recordLoop(4800);
    kv::test::TempFolder folder;
    AudioExportOptions options;
    options.writeInline = true;
    // Answers from inside the question, so the exporter is entered again while its update is still
    // running. With writeInline that single update also writes the file and replies, and no
    // waitForWriting is needed.
    options.saveAs = [&](std::string const&, AudioExportOptions::Answer answer) { answer(folder / "now"); };
    AudioExport exporter(rig.engine, std::move(options));
    Replies replies;
    exporter.start(looperNode, replies.to());
    rig.handOver();
    exporter.update();
    EXPECT_EQ(replies.received,
              std::vector<json>({json{{"ok", true}, {"value", {{"path", (folder / "now.wav").string()}}}}}));
}

TEST(AudioExport, AWriterThatCannotStartFailsThatExportOnly) {
    LoopingEngine rig;
    rig.recordLoop(4800);
    kv::test::TempFolder folder;
    SavePanel panel;
    AudioExportOptions options = optionsWith(&panel);
    int starts = 0;
    // The first start throws the kind of error std::thread gives when the system has no thread to
    // spare; later starts run the work on a real thread.
    options.startThread = [&](std::function<void()> work) {
        if (++starts == 1)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread");
        return std::thread(std::move(work));
    };
    AudioExport exporter(rig.engine, std::move(options));
    Replies first;
    exporter.start(looperNode, first.to());
    rig.handOver();
    exporter.update();
    panel.answer(folder / "Loop.wav");
    ASSERT_EQ(first.received.size(), 1u);
    EXPECT_EQ(first.received[0]["ok"], false);
    std::string const error = first.received[0]["error"];
    // The system's own wording for the error code follows "no thread" and differs between
    // platforms, so only the first 34 characters, the length of the expected text, are compared.
    EXPECT_EQ(error.substr(0, 34), "could not save Loop.wav: no thread");

    Replies second;
    exporter.start(looperNode, second.to());
    EXPECT_TRUE(second.received.empty()) << "accepted, not refused as busy";
    rig.handOver();
    exporter.update();
    panel.answer(folder / "Loop.wav");
    exporter.waitForWriting();
    exporter.update();
    EXPECT_EQ(second.received,
              std::vector<json>({json{{"ok", true}, {"value", {{"path", (folder / "Loop.wav").string()}}}}}));
}

TEST(AudioExport, DestroyingItDuringAWriteWaitsAndRepliesNothing) {
    LoopingEngine rig;
    rig.recordLoop(4800);
    kv::test::TempFolder folder;
    SavePanel panel;

    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    // Shared with the writer thread, which keeps the gate alive for as long as it may wait on it.
    auto gate = std::make_shared<Gate>();
    AudioExportOptions options = optionsWith(&panel);
    // Puts a wait for the gate in front of the write, so the test decides when it may run. The
    // lock is released before the work starts, so the mutex is not held during the write.
    options.startThread = [gate](std::function<void()> work) {
        return std::thread([gate, work = std::move(work)] {
            std::unique_lock lock(gate->mutex);
            gate->opened.wait(lock, [&] { return gate->open; });
            lock.unlock();
            work();
        });
    };
    auto exporter = std::make_unique<AudioExport>(rig.engine, std::move(options));
    Replies replies;
    exporter->start(looperNode, replies.to());
    rig.handOver();
    exporter->update();
    AudioExportOptions::Answer const answer = panel.answer;
    answer(folder / "Loop.wav");

    std::atomic<bool> destroyed{false};
    // The destructor blocks until the write ends, and the gate is opened further down by this
    // thread, so destroying the exporter here would never return. It gets a thread of its own.
    std::thread destroyer([&] {
        exporter.reset();
        destroyed = true;
    });
    EXPECT_FALSE(destroyed) << "the write is held, so the destructor must still be waiting";
    {
        // Set under the mutex, so the writer cannot miss the change between testing `open` and
        // going to sleep.
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    // No update ran after the write, and the destructor must not send the reply in its place.
    EXPECT_TRUE(replies.received.empty());
    std::string error;
    std::optional<kv::Wav> const wav = kv::readWav(folder / "Loop.wav", error);
    ASSERT_TRUE(wav) << "the write ran to its end: " << error;
    EXPECT_EQ(wav->audio.frameCount(), 4800u);

    answer(folder / "After.wav");  // a panel answering late finds no exporter
    EXPECT_FALSE(std::filesystem::exists(folder / "After.wav"));
}

}  // namespace

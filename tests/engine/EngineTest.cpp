/*
 * Drives an engine as a host would and checks the result: edits rebuild track graphs, removed
 * tracks fade out before their slot is reused, assets reach module instances, and session values
 * arrive on the audio side within their limits. Small helpers build sessions and rigs as JSON, and
 * the fixture holds an engine with a temporary library and a logger. The usual path is commit() or
 * load() to change the session, update() to turn that into graphs, and play() to take the audio
 * thread's part and return what is heard. Nothing is built until prepare() has run. The last tests
 * make their own engine to check master and transport values and the identity of an asset file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "AudioThreadGuard.h"
#include "GraphTestModules.h"
#include "TempFolder.h"
#include "kv/assets/AudioAsset.h"
#include "kv/document/Operation.h"
#include "kv/document/Transaction.h"
#include "kv/engine/Engine.h"
#include "kv/preset/Preset.h"
#include "kv/session/Session.h"

using namespace kv::test::graph;
using kv::AudioBuffer;
using kv::Engine;
using kv::json;
using kv::Operation;

namespace {

/// One "ir" slot; plays the first sample of its asset, so the output shows which file
/// the instance holds.
struct IrUser {
    static constexpr std::string_view kinds[] = {"ir"};
    static constexpr kv::AssetSlot slots[1] = {{.id = "ir", .name = "Impulse", .kinds = kinds}};
    static inline kv::ModuleInfo const info{.id = "test.ir", .name = "IR", .category = "cab", .slots = slots};
    struct Params {};
    struct Loaded {
        float first = 0.0f;
    };
    Params params;
    // Null until use() is called, and process() then gives silence. The module doesn't own the
    // object: it stores the pointer and never deletes it.
    Loaded* playing = nullptr;
    // Gives null for an asset that isn't audio, since the cast then fails, and for audio without
    // frames, where reading the first sample would go past the end.
    static std::unique_ptr<Loaded> load(kv::AssetContext<Params> const& context) {
        auto const* audio = dynamic_cast<kv::AudioAsset const*>(context.asset);
        if (audio == nullptr || audio->audio.frameCount() == 0) return nullptr;
        return std::make_unique<Loaded>(Loaded{audio->audio.channel(0)[0]});
    }
    // Just stores a pointer, with no allocation or lock, which keeps it fit for the audio thread.
    void use(std::uint64_t, Loaded* object) noexcept { playing = object; }
    void prepare(kv::ProcessSpec const&) {}
    void process(kv::ProcessContext& context) noexcept {
        float const v = playing != nullptr ? playing->first : 0.0f;
        // The input is ignored. A constant output equal to the file's first sample lets a test
        // tell from any sample which file is loaded.
        for (std::uint64_t c = 0; c < context.output.channelCount; ++c)
            std::fill_n(context.output.channel(c), context.output.frameCount, v);
    }
    void reset() noexcept {}
};

/// A mono 16-bit WAV of 64 frames whose samples all hold `value`.
void writeWav(std::filesystem::path const& file, float value) {
    // `value` has to lie within -1 to 1 to fit 16 bits. The cast cuts off the fraction: 0.5 gives
    // 16383.5 and is stored as 16383, so tests compare with a tolerance.
    std::int16_t const sample = static_cast<std::int16_t>(value * 32767.0f);
    std::uint32_t const frames = 64;
    std::uint32_t const dataBytes = frames * 2;
    std::ofstream out(file, std::ios::binary);
    // Both helpers write an integer's bytes as they lie in memory. WAV fields are little-endian,
    // so this relies on a little-endian machine.
    auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<char const*>(&v), 4); };
    auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<char const*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size counts what follows this field: 4 bytes for "WAVE", 24 for the format chunk
    // and 8 for the data header make 36, plus 128 bytes of samples.
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    // Size of the format chunk's body, which is the six fields that follow, up to the bits per
    // sample.
    u32(16);
    // Format 1 is plain PCM; the next field is the channel count.
    u16(1);
    u16(1);
    u32(48000);
    // Bytes per second, from one channel of 2 bytes at 48000 Hz. It has to agree with the block
    // size and bit depth written after it.
    u32(48000 * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (std::uint32_t i = 0; i < frames; ++i) out.write(reinterpret_cast<char const*>(&sample), 2);
}

// Adds the asset module to the shared graph test modules. add() returns the reason for a refusal,
// so an empty result means the module was taken.
kv::ModuleRegistry engineRegistry() {
    kv::ModuleRegistry modules = registry();
    EXPECT_TRUE(modules.add(kv::factoryFor<IrUser>()).empty());
    return modules;
}

// Only the rig is replaced; the other fields stay as makeTrack() made them. slotOf() finds the
// track by the same id.
json trackWith(std::string const& id, json const& rig) {
    json track = kv::session::makeTrack(id, id);
    track["rig"] = rig;
    return track;
}

// Swaps the whole track list of the default session, so its own "track-1" is gone unless it is
// passed in.
json sessionOf(std::vector<json> const& tracks) {
    json session = kv::session::makeDefault();
    session["tracks"] = tracks;
    return session;
}

// One gain node between input and output. As play() feeds a constant 1, the settled output equals
// `gain`. The id is pasted into the JSON text unescaped, so it must not hold quotes or
// backslashes.
json gainRig(double gain, std::string const& id = "g") {
    return json::parse(R"({"nodes":[{"id":")" + id + R"(","module":"test.gain","params":{"gain":)" +
                       std::to_string(gain) + R"(}}],"connections":[{"from":"input","to":")" + id +
                       R"("},{"from":")" + id + R"(","to":"output"}]})");
}

// For intents that carry no transaction, such as undo and redo; commit() in the fixture builds the
// other sort.
kv::Intent intent(kv::Intent::Kind kind) {
    kv::Intent made;
    made.kind = kind;
    return made;
}

// The order of the members matters: the library and the logger are declared before the engine, so
// they exist when it is made and are destroyed after it.
struct EngineFixture : testing::Test {
    kv::test::TempFolder library;
    std::shared_ptr<kv::diag::Logger> logger = makeLogger();

    // Static, because it runs as a member initializer while the fixture is still being
    // constructed.
    static std::shared_ptr<kv::diag::Logger> makeLogger() {
        kv::diag::LoggerOptions options;
        // Matches the 100 lines that logLines() asks for.
        options.recentLines = 100;
        return std::make_shared<kv::diag::Logger>(options);
    }
    std::unique_ptr<Engine> engine;

    // SetUp() has already made an engine, and a test may call this again for fewer slots or
    // without validation. That destroys the previous engine, so slot references must be taken
    // afterwards, and prepare() has to be called again.
    void make(bool validate = true, std::uint64_t maxTracks = 8) {
        kv::EngineOptions options;
        options.maxTracks = maxTracks;
        options.validate = validate;
        options.locations.userLibrary = library.path();
        options.logger = logger;
        engine = std::make_unique<Engine>(engineRegistry(), options);
    }
    void SetUp() override { make(); }

    std::vector<std::string> logLines() {
        // Drained first, so that lines logged just before are included; the tests take the last
        // line as the newest.
        logger->drain();
        return logger->recent(100);
    }
    // Sends all operations as one transaction. The result is empty on success, which is why tests
    // wrap the call in ASSERT_FALSE.
    std::optional<kv::Error> commit(std::vector<Operation> operations, std::string label = "edit") {
        return engine->dispatch(
            kv::Intent{.kind = kv::Intent::Kind::commit,
                       .transaction = kv::Transaction{std::move(label), std::move(operations)}});
    }
    Engine::Track& slot(std::size_t index) { return *engine->trackSlots()[index]; }
    /// The slot playing (or leaving) the track with this id.
    Engine::Track& slotOf(std::string const& id) {
        // A leaving track keeps its id until its slot is freed, so it can be found here although
        // the session no longer has it.
        for (auto const& track : engine->trackSlots())
            if (track->id == id) return *track;
        // Records the failure without stopping the test, so slot 0 is returned to keep the
        // reference valid.
        ADD_FAILURE() << "no slot plays " << id;
        return slot(0);
    }

    /// Plays `blocks` blocks of 64 frames of constant 1 through a track's runtime, as the
    /// audio thread would, and returns channel 0.
    std::vector<float> play(Engine::Track& track, int blocks) {
        // Collects 64 samples per block: 8 blocks give 512, enough to outlast a fade of 480
        // frames.
        std::vector<float> heard;
        AudioBuffer in = signal(64, [](std::uint64_t, std::uint64_t) { return 1.0f; });
        AudioBuffer out(2, 64);
        for (int b = 0; b < blocks; ++b) {
            {
                // The scope covers process() alone. The insert below may allocate and therefore
                // stays outside it.
                kv::test::AudioThreadScope audio("GraphRuntime::process of an engine track");
                track.runtime.process(in.block(), out.block(), {}, kv::Transport{});
            }
            heard.insert(heard.end(), out.channel(0), out.channel(0) + 64);
        }
        return heard;
    }
};

TEST_F(EngineFixture, PrepareLogsOneLineAndRebuildsTheDefaultTrack) {
    // Slots are made up front to the fixture's default of 8; the default session uses the first
    // and leaves the others without an id.
    ASSERT_EQ(engine->trackSlots().size(), 8u);
    EXPECT_EQ(slot(0).id, "track-1");
    // Stale means waiting for a rebuild. The flag stays set over the update() below and is cleared
    // once prepare() has allowed the build.
    EXPECT_TRUE(slot(0).stale);
    for (std::size_t i = 1; i < 8; ++i) EXPECT_TRUE(slot(i).id.empty());
    engine->update();
    EXPECT_EQ(engine->rebuilds(), 0u);  // nothing is built before prepare

    struct Case {
        std::uint64_t block;
        char const* line;
    };
    // A block size of 0 is raised to 1, as the second line shows.
    for (Case const test : {Case{512, "prepared: 48000 Hz, blocks up to 512, 2 in, 2 out"},
                            Case{0, "prepared: 48000 Hz, blocks up to 1, 2 in, 2 out"}}) {
        engine->prepare(48000.0, test.block, 2, 2);
        std::vector<std::string> const lines = logLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(test.line), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find("engine"), std::string::npos);
    }
    EXPECT_EQ(engine->rebuilds(), 2u);  // once per prepare: every track in use is rebuilt
    EXPECT_TRUE(slot(0).active.load());
    EXPECT_FALSE(slot(0).stale);
}

TEST_F(EngineFixture, DispatchReportsWhatItCannotDo) {
    // A new engine has no history, so both directions return an error.
    EXPECT_EQ(engine->dispatch(intent(kv::Intent::Kind::undo)), kv::Error{"nothing to undo"});
    EXPECT_EQ(engine->dispatch(intent(kv::Intent::Kind::redo)), kv::Error{"nothing to redo"});
    // The value 6 is not a known kind, and dispatch() has to answer it with an error too.
    EXPECT_EQ(engine->dispatch(intent(static_cast<kv::Intent::Kind>(6))), kv::Error{"unknown intent"});
    // The order matters: the commit gives undo something to take back, and the undo gives redo
    // something to repeat.
    EXPECT_FALSE(commit({Operation::set("/tracks/0/gain", -6.0)}));
    EXPECT_FALSE(engine->dispatch(intent(kv::Intent::Kind::undo)));
    EXPECT_FALSE(engine->dispatch(intent(kv::Intent::Kind::redo)));
    // A refused load leaves the session as it was.
    EXPECT_TRUE(engine->load(json{{"tracks", 3}}));
    EXPECT_TRUE(engine->trackJson("track-1"));
}

TEST_F(EngineFixture, EditsWithinOneTickCostOneRebuild) {
    engine->prepare(48000.0, 64, 2, 2);
    // prepare() has already rebuilt the track, so the test counts from here.
    std::uint64_t const before = engine->rebuilds();
    ASSERT_FALSE(commit({Operation::set("/tracks/0/rig", gainRig(2))}));
    // Renames the node and both ends that refer to it in one transaction, so that no state in
    // between has a connection to a missing node.
    ASSERT_FALSE(commit({Operation::set("/tracks/0/rig/nodes/0/id", "h"),
                         Operation::set("/tracks/0/rig/connections/0/to", "h"),
                         Operation::set("/tracks/0/rig/connections/1/from", "h")}));
    // The "-" appends to the array. The new node has no connections, but it still changes the rig.
    ASSERT_FALSE(commit({Operation::insert(
        "/tracks/0/rig/nodes/-", json{{"id", "x"}, {"module", "test.gain"}, {"params", json::object()}})}));
    // Three commits have marked the track stale, and one update() rebuilds it once. The update()
    // after that finds nothing to do.
    engine->update();
    EXPECT_EQ(engine->rebuilds(), before + 1);
    engine->update();
    EXPECT_EQ(engine->rebuilds(), before + 1);
    // Kept so that the parameter edit below can be shown to reach this very instance.
    auto const h = engine->instance("track-1", "h");
    ASSERT_TRUE(h);

    // A parameter edit is written into the live instance: no rebuild at all.
    ASSERT_FALSE(commit({Operation::set("/tracks/0/rig/nodes/0/params/gain", 3.5)}));
    engine->update();
    EXPECT_EQ(engine->rebuilds(), before + 1);
    EXPECT_EQ(h->params().find("gain")->get(), 3.5f);
    EXPECT_EQ(engine->instance("track-1", "h"), h);
}

TEST_F(EngineFixture, RemovedTrackFadesOutBeforeItsSlotIsFreedAndReusedClean) {
    // Two slots: the new track below can only take the one the removed track frees.
    make(true, 2);
    ASSERT_FALSE(commit({Operation::insert("/tracks/-", trackWith("b", gainRig(5, "old")))}));
    engine->prepare(48000.0, 64, 2, 2);
    // The reference stays good for the whole test, since the slot object is reused and not
    // replaced.
    Engine::Track& b = slotOf("b");
    // 20 blocks are 1280 frames, well past the 480 frames of the fade-in.
    play(b, 20);  // steady at gain 5

    ASSERT_FALSE(commit({Operation::remove("/tracks/1")}));
    // The track is gone from the session at once, as the null at index 1 shows, but its slot goes
    // on leaving until the sound has faded.
    EXPECT_TRUE(b.leaving);
    EXPECT_TRUE(engine->problems("b").empty());
    EXPECT_EQ(engine->trackAt(1), nullptr);
    // Ticks before the audio thread took the silent graph, and within its fade: the slot
    // stays taken and keeps sounding its fade-out.
    engine->update();
    EXPECT_TRUE(b.leaving);
    // This block takes over the silent graph. One frame of a 480-frame fade lowers 5 by about
    // 0.01, so the first sample is still above 4.9.
    std::vector<float> const fading = play(b, 1);
    EXPECT_GT(fading[0], 4.9f);
    // 64 of the 480 frames have been played, too few to free the slot.
    engine->update();
    EXPECT_TRUE(b.leaving);
    // Together with the block before, this makes 512 frames, 32 more than the fade needs.
    std::vector<float> const rest = play(b, 7);
    EXPECT_EQ(rest.back(), 0.0f);  // 480 frames of fade are over
    // The slot is freed here, in the tick after the fade, and not by the audio side when the sound
    // ends.
    engine->update();
    EXPECT_FALSE(b.leaving);
    EXPECT_TRUE(b.id.empty());
    EXPECT_FALSE(b.active.load());

    // A new track takes the freed slot and starts from silence with its own rig only.
    ASSERT_FALSE(commit({Operation::insert("/tracks/-", trackWith("c", gainRig(3, "new")))}));
    // The commit itself assigns the slot; update() then builds its graph.
    EXPECT_EQ(b.id, "c");
    engine->update();
    std::vector<float> const fresh = play(b, 10);
    // The fade-in starts from zero, so the first of 480 steps gives 3/480, or 0.00625. A rest of
    // the old rig at gain 5 would show up here or break the limit of 3 below.
    EXPECT_NEAR(fresh[0], 3.0f / 480.0f, 1e-6f);
    for (float sample : fresh) ASSERT_LE(sample, 3.0f);
    EXPECT_EQ(fresh.back(), 3.0f);
}

TEST_F(EngineFixture, TrackComingBackWhileLeavingTakesAnotherSlot) {
    make(true, 2);
    // Fills both slots, so the returning track has nowhere to go until one is freed.
    ASSERT_FALSE(engine->load(sessionOf({trackWith("a", gainRig(1)), trackWith("b", gainRig(2))})));
    engine->prepare(48000.0, 64, 2, 2);
    ASSERT_FALSE(commit({Operation::remove("/tracks/1")}));
    ASSERT_FALSE(commit({Operation::insert("/tracks/-", trackWith("b", gainRig(4)))}));
    // Both slots are taken (one leaving), so the returning track waits.
    EXPECT_TRUE(engine->areTracksFull());
    // Finds the leaving slot, as the waiting track with the same id has none yet.
    Engine::Track& old = slotOf("b");
    EXPECT_TRUE(old.leaving);
    play(old, 1);
    engine->update();  // hands the silent graph over
    // 640 frames, enough for the fade of 480 to end before the next tick looks at the slot.
    play(old, 10);
    engine->update();  // the freed slot goes to the waiting track in the same tick
    EXPECT_FALSE(engine->areTracksFull());
    // The same slot has its id back but is no longer leaving: it now belongs to the track that was
    // inserted.
    EXPECT_EQ(old.id, "b");
    EXPECT_FALSE(old.leaving);
}

TEST_F(EngineFixture, AssetsLoadHandOverAndReportTheirProblems) {
    writeWav(library.path() / "half.wav", 0.5f);
    // Names a file that doesn't exist, so the test starts with a problem that a later edit can
    // clear.
    json rig = json::parse(R"({"nodes":[{"id":"cab","module":"test.ir","assets":{"ir":"nowhere.wav"}}],
                              "connections":[{"from":"input","to":"cab"},{"from":"cab","to":"output"}]})");
    ASSERT_FALSE(engine->load(sessionOf({trackWith("t", rig)})));
    engine->prepare(48000.0, 64, 2, 2);
    // Waits for the loads to end, which makes the checks below independent of timing.
    engine->waitForAssets();
    Engine::Track& t = slotOf("t");
    ASSERT_EQ(t.assetSlots.size(), 1u);
    // A failed load ends with `handed` set as well, so the slot doesn't count as waiting forever.
    EXPECT_TRUE(t.assetSlots[0].handed);
    ASSERT_EQ(t.problems.size(), 1u);
    // A problem names the node's id and then the slot's name. The rest of the text isn't fixed
    // here.
    EXPECT_TRUE(t.problems[0].starts_with("node 'cab', Impulse: ")) << t.problems[0];

    ASSERT_FALSE(commit({Operation::set("/tracks/0/rig/nodes/0/assets/ir", "half.wav")}));
    engine->waitForAssets();
    EXPECT_TRUE(t.problems.empty());
    // ASSERT, because the next line reads through the pointer.
    ASSERT_TRUE(t.assetSlots[0].load);
    EXPECT_EQ(t.assetSlots[0].load->state(), kv::AssetStatus::ready);
    EXPECT_EQ(t.assetSlots[0].kind, "ir");
    std::vector<std::string> const lines = logLines();
    ASSERT_GE(lines.size(), 2u);
    // The track's recovery is logged as well as its problems.
    EXPECT_NE(lines.back().find("track t: no more problems"), std::string::npos) << lines.back();
    // The instance plays the asset: its output is the file's sample.
    auto const instance = engine->instance("t", "cab");
    // 12 blocks are 768 frames, so the last sample lies behind the fade-in and shows the file's
    // level.
    std::vector<float> const heard = play(t, 12);
    EXPECT_NEAR(heard.back(), 0.5f, 1e-3f);

    // A rig edit that only touches connections keeps the instance: nothing is reloaded.
    auto const load = t.assetSlots[0].load;
    ASSERT_FALSE(commit(
        {Operation::insert("/tracks/0/rig/connections/-", json{{"from", "input"}, {"to", "output"}})}));
    engine->update();
    EXPECT_EQ(engine->instance("t", "cab"), instance);
    EXPECT_EQ(t.assetSlots[0].load, load);
}

TEST_F(EngineFixture, OnlyTheAddedInstrumentNodeGetsTheInstrumentsAssets) {
    make(false);
    // Two files with different names and levels, so that a slot given the wrong one is noticed.
    writeWav(library.path() / "mine.wav", 0.25f);
    writeWav(library.path() / "instrument.wav", 0.75f);
    json track = trackWith("t", json::parse(R"({"nodes":[{"id":"a","module":"test.gain"}],
        "connections":[{"from":"input","to":"a"},{"from":"a","to":"output"}]})"));
    // With an instrument as its source, the track gets a node of its own in place of the input.
    // That node alone should take the assets listed here.
    track["input"] = {{"source", "instrument"},
                      {"instrument",
                       {{"module", "test.ir"},
                        {"params", {{"x", 1}, {"y", "no"}}},
                        {"assets", {{"ir", "instrument.wav"}}}}}};
    ASSERT_FALSE(engine->load(sessionOf({track})));
    engine->prepare(48000.0, 64, 2, 2);
    engine->waitForAssets();
    // The gain node has no asset slot, so the one entry has to come from the added node.
    ASSERT_EQ(slotOf("t").assetSlots.size(), 1u);
    EXPECT_EQ(slotOf("t").assetSlots[0].nodeId, "input.instrument");
    EXPECT_EQ(slotOf("t").assetSlots[0].path, "instrument.wav");
    kv::CompiledGraph const* graph = slotOf("t").runtime.newestGraph();
    ASSERT_TRUE(graph);
    // One step for the instrument and one for the gain node.
    ASSERT_EQ(graph->steps.size(), 2u);
    EXPECT_EQ(graph->nodes[0].id, "input.instrument");  // feeds a, which the input fed

    // A rig node of its own with that id keeps its own asset; the instrument is silent.
    track["rig"]["nodes"].push_back(
        json{{"id", "input.instrument"}, {"module", "test.ir"}, {"assets", {{"ir", "mine.wav"}}}});
    track["rig"]["connections"].push_back(json{{"from", "input.instrument"}, {"to", "output"}});
    ASSERT_FALSE(engine->load(sessionOf({track})));
    engine->waitForAssets();
    EXPECT_EQ(
        slotOf("t").rigProblems,
        std::vector<std::string>{
            "node id 'input.instrument' is kept for the track's instrument; the instrument is not playing"});
    // One slot again: the rig's node keeps its place, and no second one is added under the same
    // id.
    ASSERT_EQ(slotOf("t").assetSlots.size(), 1u);
    EXPECT_EQ(slotOf("t").assetSlots[0].path, "mine.wav");
}

TEST_F(EngineFixture, RefusedRigKeepsTheOldGraphAndReportsWhy) {
    engine->prepare(48000.0, 64, 2, 2);
    ASSERT_FALSE(commit({Operation::set("/tracks/0/rig", gainRig(2))}));
    engine->update();
    // A reference point: the graph of the last good rig, which has to survive the refused edit.
    kv::CompiledGraph const* playing = slotOf("track-1").runtime.newestGraph();
    // The commit succeeds, because the loop is refused only when update() tries to build the
    // graph.
    ASSERT_FALSE(
        commit({Operation::insert("/tracks/0/rig/connections/-", json{{"from", "g"}, {"to", "g"}})}));
    engine->update();
    // Comparing pointers shows that the old graph itself stays, not a rebuilt equal one.
    EXPECT_EQ(slotOf("track-1").runtime.newestGraph(), playing);
    EXPECT_EQ(slotOf("track-1").problems,
              std::vector<std::string>{"connection 'g' to 'g' loops a node into itself"});
}

TEST_F(EngineFixture, StartFreshPlaysTheNewestRigFromTheFirstSample) {
    ASSERT_FALSE(engine->load(sessionOf({trackWith("t", gainRig(2))})));
    engine->prepare(48000.0, 64, 2, 2);
    // Skips the fade-in. Without this call the first sample would be near 2/480; with it the full
    // 2 is there at once, and the strip's ramp stands at its end value.
    engine->startFresh();
    std::vector<float> const heard = play(slotOf("t"), 1);
    EXPECT_EQ(heard[0], 2.0f);
    EXPECT_EQ(slotOf("t").stripRamps[0].current, 1.0f);
}

TEST(EngineMaster, SessionValuesReachTheAudioSideClamped) {
    // One row: JSON text for the session's "master" and "transport", where "null" leaves the
    // defaults in force, and a check of what the engine made of them.
    struct Case {
        char const* name;
        char const* master;
        char const* transport;
        std::function<void(Engine const&)> check;
    };
    // Allows a difference of 1e-5, scaled up for expected values above 1.
    auto near = [](float a, double b) { return std::abs(a - b) < 1e-5 * std::max(1.0, std::abs(b)); };
    Case const cases[] = {
        {"defaults", "null", "null",
         [&](Engine const& e) {
             EXPECT_EQ(e.masterGainNow(), 1.0f);
             EXPECT_FALSE(e.isMasterMuted());
             EXPECT_FALSE(e.isMasterBypassed());
             EXPECT_TRUE(e.isLimiterOn());
             EXPECT_EQ(e.clock().tempo.load(), 120.0);
             EXPECT_EQ(e.clock().numerator.load(), 4);
             EXPECT_EQ(e.clock().denominator.load(), 4);
             EXPECT_FALSE(e.metronome().on.load());
             // The volume is set in decibels but read as a factor: -12 dB is about 0.251.
             EXPECT_TRUE(near(e.metronome().volume.load(), std::pow(10.0, -12.0 / 20)));
             EXPECT_EQ(e.drums().fill.load(), 4);
             EXPECT_EQ(e.drums().kit.load(), 0u);
             EXPECT_EQ(e.drums().levels[2].load(), 1.0f);
             EXPECT_EQ(e.drumPattern(), "");
             EXPECT_EQ(e.trainer(), (kv::SpeedTrainerSettings{}));
         }},
        {"gain at the silence line", R"({"gain":-100})", "null",
         [](Engine const& e) { EXPECT_EQ(e.masterGainNow(), 0.0f); }},
        {"gain just above it", R"({"gain":-99.5})", "null",
         [&](Engine const& e) { EXPECT_TRUE(near(e.masterGainNow(), std::pow(10.0, -99.5 / 20))); }},
        {"mute wins over gain", R"({"gain":6,"mute":true,"limiter":3})", "null",
         [](Engine const& e) {
             // The gain of 6 dB alone would give about 2; muting makes it exactly 0.
             EXPECT_EQ(e.masterGainNow(), 0.0f);
             EXPECT_TRUE(e.isLimiterOn());  // a number is not a switch
         }},
        {"tempo too slow", "null", R"({"tempo":10})",
         [](Engine const& e) { EXPECT_EQ(e.clock().tempo.load(), 20.0); }},
        {"tempo too fast", "null", R"({"tempo":1000})",
         [](Engine const& e) { EXPECT_EQ(e.clock().tempo.load(), 300.0); }},
        {"tempo as text", "null", R"({"tempo":"fast"})",
         [](Engine const& e) { EXPECT_EQ(e.clock().tempo.load(), 120.0); }},
        {"seven eight", "null", R"({"timeSignature":[7,8]})",
         [](Engine const& e) { EXPECT_EQ(e.clock().denominator.load(), 8); }},
        {"odd denominator", "null", R"({"timeSignature":[7,6]})",
         [](Engine const& e) {
             // The two parts are judged apart: 6 is no valid denominator and falls back to 4,
             // while the 7 is kept.
             EXPECT_EQ(e.clock().numerator.load(), 7);
             EXPECT_EQ(e.clock().denominator.load(), 4);
         }},
        {"numerator range", "null", R"({"timeSignature":[0,4]})",
         [](Engine const& e) { EXPECT_EQ(e.clock().numerator.load(), 1); }},
        {"numerator cap", "null", R"({"timeSignature":[20,4]})",
         [](Engine const& e) { EXPECT_EQ(e.clock().numerator.load(), 16); }},
        {"floating numerator", "null", R"({"timeSignature":[7.0,8]})",
         [](Engine const& e) { EXPECT_EQ(e.clock().numerator.load(), 4); }},
        {"three elements", "null", R"({"timeSignature":[3,4,5]})",
         [](Engine const& e) { EXPECT_EQ(e.clock().numerator.load(), 4); }},
        {"subdivision", "null", R"({"metronome":{"subdivision":9}})",
         [](Engine const& e) { EXPECT_EQ(e.metronome().subdivision.load(), 4); }},
        {"floating subdivision", "null", R"({"metronome":{"subdivision":2.0}})",
         [](Engine const& e) { EXPECT_EQ(e.metronome().subdivision.load(), 1); }},
        {"drum levels", "null",
         R"({"drums":{"levels":{"kick":-60,"snare":10},"kit":"warm","pattern":"g.kvdrums"}})",
         [&](Engine const& e) {
             // A level of -60 dB counts as silence here and gives exactly 0, not the 0.001 it
             // works out to.
             EXPECT_EQ(e.drums().levels[0].load(), 0.0f);
             // The 10 dB asked for are capped at 6, a factor of about 2.
             EXPECT_TRUE(near(e.drums().levels[1].load(), std::pow(10.0, 6.0 / 20)));
             EXPECT_EQ(e.drums().kit.load(), 2u);
             EXPECT_EQ(e.drumPattern(), "g.kvdrums");
         }},
        {"trainer on the backing track", "null", R"({"trainer":{"drive":"backing","tempo":{"step":0.2}}})",
         [](Engine const& e) {
             // "backing" switches the trainer to speed values, which have their own settings. The
             // 0.2 stands under "tempo", so it is not used and the step stays at its default of 5.
             EXPECT_TRUE(e.trainer().speedMode);
             EXPECT_EQ(e.trainer().start, 70.0);
             EXPECT_EQ(e.trainer().target, 100.0);
             EXPECT_EQ(e.trainer().step, 5.0);
         }},
        {"speed step floor", "null", R"({"trainer":{"drive":"backing","speed":{"step":0.2}}})",
         [](Engine const& e) { EXPECT_EQ(e.trainer().step, 1.0); }},
        {"tempo step floor", "null", R"({"trainer":{"tempo":{"step":0.2},"every":100,"after":"climb"}})",
         [](Engine const& e) {
             // In tempo mode the smallest step is 0.5, half that of speed mode, so 0.2 is raised
             // to it. The 100 is cut to 64.
             EXPECT_EQ(e.trainer().step, 0.5);
             EXPECT_EQ(e.trainer().every, 64);
             EXPECT_TRUE(e.trainer().climb);
         }},
    };
    kv::EngineOptions options;
    // Validation is off while the rows load values of the wrong type or range, so it is the
    // engine's own limits that get tested.
    options.validate = false;
    Engine engine(registry(), options);
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        // Each row starts from a new default session, since one engine serves them all and an
        // earlier value must not carry over.
        json session = kv::session::makeDefault();
        session["master"] = json::parse(test.master);
        session["transport"] = json::parse(test.transport);
        ASSERT_FALSE(engine.load(session));
        test.check(engine);
    }
}

TEST(EngineMaster, ClockStartsWithItsCountInOnlyWhenRunningChanges) {
    kv::EngineOptions options;
    options.validate = false;
    Engine engine(registry(), options);
    json session = kv::session::makeDefault();
    session["transport"] = json::parse(R"({"metronome":{"on":true,"countIn":2}})");
    ASSERT_FALSE(engine.load(session));
    // Switching the metronome on starts the clock, which takes the count-in of two bars at that
    // moment.
    EXPECT_TRUE(engine.clock().running.load());
    EXPECT_EQ(engine.clock().countInBars.load(), 2);
    // The drums join while the clock runs, and the count-in in the session goes from 2 to 4.
    session["transport"] = json::parse(R"({"metronome":{"on":true,"countIn":4},"drums":{"on":true}})");
    ASSERT_FALSE(engine.load(session));
    EXPECT_EQ(engine.clock().countInBars.load(), 2);  // still running: the new count-in waits
    // The metronome is off and the drums are no longer mentioned, so nothing needs the clock and
    // it stops.
    session["transport"] = json::parse(R"({"metronome":{"on":false,"countIn":4}})");
    ASSERT_FALSE(engine.load(session));
    EXPECT_FALSE(engine.clock().running.load());
}

TEST(EngineIdentity, HashesTheFirstCandidateThatOpens) {
    kv::test::TempFolder user;
    kv::test::TempFolder factory;
    {
        // The streams are temporaries that close at the end of their statement, so both files are
        // complete before the engine reads them. They differ in content and size, so the result
        // tells which one was used.
        std::ofstream(user.path() / "a.bin", std::ios::binary) << "a";
        std::ofstream(factory.path() / "a.bin", std::ios::binary) << "different";
    }
    kv::EngineOptions options;
    // The user library is tried before the factory folder, so its file wins when both have the
    // name.
    options.locations.userLibrary = user.path();
    options.locations.factoryFolder = factory.path();
    Engine engine(registry(), options);
    // FNV-1a of the single byte 'a'.
    std::optional<kv::preset::AssetIdentity> const identity = engine.assetIdentity("a.bin");
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->hash, "af63dc4c8601ec8c");
    // The factory file would give 9 bytes instead of 1.
    EXPECT_EQ(identity->size, 1u);
    // Neither folder has this file, and the result is empty rather than a hash of nothing.
    EXPECT_FALSE(engine.assetIdentity("missing.bin"));
}

}  // namespace

/*
 * Exercises the hand-off of assets and loop memories between a control thread and an audio thread
 * through kv::ModuleInstanceOf. The control side builds objects in prepare, setAsset,
 * refreshAssets and finishAssets; the audio side adopts them just before a block, or takeAssetsNow
 * does so without one. Superseded objects travel back and are freed by collectAssets. The tests
 * follow this through call logs, build counts and static counters of live objects, with a
 * hand-stepped clock where the 40 ms throttle matters. The last part covers forwarding of optional
 * operations and readings.
 */
#include "kv/module/ModuleInstanceOf.h"

#include "AudioThreadGuard.h"
#include "TestModules.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using kv::ModuleInstanceOf;
using kv::ProcessSpec;
using kv::test::AssetModule;
using kv::test::BlockRunner;
using kv::test::NumberAsset;

// The throttle's clock, stepped by hand. It starts far from zero, as a steady clock does.
std::int64_t fakeNow = 0;
std::int64_t fakeClock() noexcept {
    return fakeNow;
}
// The fake clock counts nanoseconds, so one millisecond is 1'000'000 of them.
constexpr std::int64_t ms = 1'000'000;

// Fixture around one AssetModule instance. Tests play the control thread by calling the instance
// directly, and the audio thread through process().
class AssetPipeline : public testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1'000'000 * ms;
        // These counters are static and carry over between tests, so they are cleared before the
        // new instance exists.
        AssetModule::Loaded::alive = 0;
        AssetModule::Loaded::destroyedAfterAsset = 0;
        instance = std::make_unique<ModuleInstanceOf<AssetModule>>();
        instance->setClock(&fakeClock);
    }
    AssetModule& module() { return instance->moduleObject(); }
    /// One block on the "audio thread"; returns what the module played (slot 0's number).
    float process() {
        // The runner is made outside the guarded scope because building its buffers allocates,
        // which the scope reports as a failure.
        BlockRunner runner(2, 16);
        {
            kv::test::AudioThreadScope audio("ModuleInstanceOf::process");
            runner.run(*instance, 16);
        }
        return runner.channel(0)[0];
    }
    static std::shared_ptr<kv::Asset const> number(float v) { return std::make_shared<NumberAsset>(v); }

    std::unique_ptr<ModuleInstanceOf<AssetModule>> instance;
};

// Without a prepare there is no spec to build for, so setAsset only stores the asset and the count
// stays 0 until prepare.
TEST_F(AssetPipeline, AnAssetSetBeforePrepareIsBuiltOnceByPrepareForItsSpec) {
    instance->setAsset(0, number(3.0f));
    EXPECT_EQ(instance->assetBuilds(), 0u);
    instance->prepare(ProcessSpec{44100, 16, 2, 2});
    EXPECT_EQ(instance->assetBuilds(), 1u);
    EXPECT_EQ(process(), 3.0f);
    // The log has one letter per call: p for prepare, u for adopting an asset object, x for a
    // processed block. In other tests m stands for adopting a memory and r for a reset.
    EXPECT_EQ(module().log.text(), "pux") << "the object is adopted just before the block it plays in";
    EXPECT_EQ(module().inUse[0]->sampleRate, 44100.0);
}

TEST_F(AssetPipeline, EveryPrepareRebuildsEveryFilledSlotWithItsSpec) {
    instance->setAsset(0, number(1.0f));
    instance->setAsset(1, number(2.0f));
    instance->prepare(ProcessSpec{44100, 16, 2, 2});
    instance->prepare(ProcessSpec{96000, 16, 2, 2});
    // Two filled slots times two prepares. The builds for 44100 are never played, because the
    // first block comes after the second prepare.
    EXPECT_EQ(instance->assetBuilds(), 4u);
    process();
    EXPECT_EQ(module().inUse[0]->sampleRate, 96000.0);
    EXPECT_EQ(module().inUse[1]->sampleRate, 96000.0);
    EXPECT_EQ(module().inUse[1]->value, 2.0f);
}

TEST_F(AssetPipeline, RebuildsForShapingParametersAreThrottledToOnePer40Milliseconds) {
    instance->setAsset(0, number(1.0f));
    instance->prepare(ProcessSpec{});
    std::uint64_t const afterPrepare = instance->assetBuilds();

    // The clock has not moved since prepare, so the rebuild expected next also shows that
    // prepare's own builds do not start the 40 ms window.
    module().params.shape.setValue(1.0f);
    instance->refreshAssets();  // the first change rebuilds at once
    EXPECT_EQ(instance->assetBuilds(), afterPrepare + 1);

    fakeNow += 10 * ms;
    module().params.shape.setValue(2.0f);
    instance->refreshAssets();
    fakeNow += 10 * ms;
    // The value 2 set before this is never built: a marked instance reads its parameters when the
    // rebuild finally runs, so only 3 reaches the module.
    module().params.shape.setValue(3.0f);
    instance->refreshAssets();
    EXPECT_EQ(instance->assetBuilds(), afterPrepare + 1) << "changes within 40 ms only mark the instance";
    fakeNow += 19 * ms;
    instance->collectAssets();
    EXPECT_EQ(instance->assetBuilds(), afterPrepare + 1) << "39 ms after the rebuild";

    // 10 + 10 + 19 + 1 = 40 ms since the last rebuild. The limit is inclusive, and collectAssets,
    // not another parameter change, performs the delayed rebuild.
    fakeNow += 1 * ms;
    instance->collectAssets();
    EXPECT_EQ(instance->assetBuilds(), afterPrepare + 2) << "the first tick 40 ms after the rebuild";
    instance->collectAssets();
    EXPECT_EQ(instance->assetBuilds(), afterPrepare + 2);
    process();
    EXPECT_EQ(module().inUse[0]->shape, 3.0f) << "built with the parameters as they were then";

    // Only 5 ms into the new window, so refreshAssets just marks the instance; finishAssets then
    // builds regardless of the clock and clears the mark.
    fakeNow += 5 * ms;
    module().params.shape.setValue(4.0f);
    instance->refreshAssets();
    instance->finishAssets();  // not throttled
    EXPECT_EQ(instance->assetBuilds(), afterPrepare + 3);
    EXPECT_FALSE(instance->isRebuildPending());
}

TEST_F(AssetPipeline, AnEmptiedSlotReachesTheAudioSideAsNoObject) {
    instance->setAsset(0, number(5.0f));
    instance->prepare(ProcessSpec{});
    EXPECT_EQ(process(), 5.0f);
    // On a prepared instance setAsset builds at once. The empty result must still be handed over,
    // or the module would go on playing the 5.
    instance->setAsset(0, nullptr);
    EXPECT_EQ(instance->assetBuilds(), 2u) << "load runs for the empty slot too";
    EXPECT_EQ(process(), 0.0f);
    EXPECT_EQ(module().inUse[0], nullptr);
}

TEST_F(AssetPipeline, AnAssetOfAnotherKindYieldsNoObject) {
    instance->prepare(ProcessSpec{});
    instance->setAsset(0, std::make_shared<kv::test::OtherAsset>());
    // The load runs and counts as a build even though it yields nothing; the null is then adopted
    // like any other result, hence the u in the log.
    EXPECT_EQ(instance->assetBuilds(), 1u);
    EXPECT_EQ(process(), 0.0f);
    EXPECT_EQ(module().log.text(), "pux");
}

TEST_F(AssetPipeline, SlotsTheModuleLacksAreIgnored) {
    instance->prepare(ProcessSpec{});
    // The module's slots are 0 and 1, so index 2 is one past the end. Nothing is built and no u
    // appears in the log.
    instance->setAsset(2, number(1.0f));
    EXPECT_EQ(instance->assetBuilds(), 0u);
    process();
    EXPECT_EQ(module().log.text(), "px");
}

// refreshAssets may mark the instance, but with no spec there is nothing to build. The mark must
// still go away, or a caller waiting on isRebuildPending would wait until a prepare.
TEST_F(AssetPipeline, AnUnpreparedInstanceBuildsNothingButClearsItsPendingRebuild) {
    instance->setAsset(0, number(1.0f));
    instance->refreshAssets();
    instance->finishAssets();
    instance->collectAssets();
    EXPECT_EQ(instance->assetBuilds(), 0u);
    EXPECT_FALSE(instance->isRebuildPending());
}

TEST_F(AssetPipeline, TakeAssetsNowAdoptsOnTheCallingThreadWithoutProcessing) {
    instance->prepare(ProcessSpec{});
    instance->setAsset(1, number(8.0f));
    instance->finishAssets();
    instance->takeAssetsNow();
    // No x in the log: the object was adopted although no block ran.
    EXPECT_EQ(module().log.text(), "pu");
    ASSERT_NE(module().inUse[1], nullptr);
    EXPECT_EQ(module().inUse[1]->value, 8.0f);
}

// The control thread stands in for the audio side while it cannot run: a fresh instance's
// prepare drops the queue, an engine's restart adopts what waits. The audio side then
// starts on a thread of its own (a second audio thread after a restart), which must
// find both rings free for it: debug builds check each ring's roles.
TEST_F(AssetPipeline, TheAudioSideMovesToItsOwnThreadAfterTheControlThreadStoodIn) {
    // The join ends the audio thread before the caller goes on, so the two sides never overlap and
    // `played` can be read without a lock.
    auto playOnAThread = [this] {
        float played = -1.0f;
        std::thread audio([&] { played = process(); });
        audio.join();
        return played;
    };
    instance->prepare(ProcessSpec{});
    instance->setAsset(0, number(3.0f));
    EXPECT_EQ(playOnAThread(), 3.0f);
    instance->setAsset(0, number(4.0f));
    // The control thread adopts the 4 here and so acts as the ring's reader for a moment. The 5
    // set below is then read by a brand-new thread.
    instance->takeAssetsNow();  // a restart: the old audio thread has stopped
    instance->collectAssets();
    instance->setAsset(0, number(5.0f));
    EXPECT_EQ(playOnAThread(), 5.0f);
    instance->collectAssets();
    EXPECT_LE(AssetModule::Loaded::alive, 2);
}

TEST_F(AssetPipeline, SupersededObjectsAreFreedOnCollectAndAtMostTwoStayPerSlot) {
    instance->prepare(ProcessSpec{});
    for (int i = 0; i < 20; ++i) {
        instance->setAsset(0, number(static_cast<float>(i)));
        process();
        instance->collectAssets();
        // One object in use and at most one on its way back. Without the collect in each round the
        // count would climb toward 20.
        ASSERT_LE(AssetModule::Loaded::alive, 2) << i;
    }
    EXPECT_EQ(process(), 19.0f);
}

// A bypassed module never reaches its own processing; the hand-offs must flow all the
// same, or every rebuild stays alive and un-bypassing adopts a whole backlog at once.
TEST_F(AssetPipeline, ABypassedInstanceKeepsAdoptingSoLoadedObjectsDoNotPileUp) {
    instance->setAsset(0, number(1.0f));
    instance->prepare(ProcessSpec{});
    process();
    instance->bypassParam().setValue(1.0f);
    // Without this the module would still be fading, and its own blocks would hide whether
    // adoption works while bypassed.
    instance->reset();  // the bypass fade at its end: fully bypassed
    // 300 ticks of 10 ms are 3000 ms, and one build per 40 ms gives about 75, hence the floor of
    // 70 below. The last tick, 299, leaves the shape at 9.
    for (int tick = 0; tick < 300; ++tick) {
        fakeNow += 10 * ms;
        module().params.shape.setValue(static_cast<float>(tick % 10));
        instance->refreshAssets();
        instance->collectAssets();
        process();
        // One more than in the unbypassed case is allowed: an object can be in use while another
        // waits for adoption and a third waits for the collect.
        ASSERT_LE(AssetModule::Loaded::alive, 3) << "tick " << tick;
    }
    EXPECT_GT(instance->assetBuilds(), 70u);
    instance->finishAssets();  // the last change, still inside the throttle
    process();
    ASSERT_NE(module().inUse[0], nullptr);
    EXPECT_EQ(module().inUse[0]->shape, 9.0f) << "the newest build was adopted while bypassed";

    instance->bypassParam().setValue(0.0f);
    // Taken before the first block out of bypass; adopting a backlog there would add one call per
    // waiting object.
    std::uint64_t const callsBefore = module().log.count;
    process();
    EXPECT_LE(module().log.count - callsBefore, 2u) << "only the reset and the block itself";
}

// Old offers queued ahead of a prepare's fresh builds (here enough to fill the ring, so
// that the fresh build waits behind them) must not be played after the prepare.
TEST_F(AssetPipeline, TheFirstBlockAfterAPrepareUsesObjectsBuiltForTheNewSpec) {
    instance->prepare(ProcessSpec{44100, 16, 2, 2});
    instance->setAsset(1, number(1.0f));
    process();
    instance->setAsset(1, nullptr);  // queued, then dropped by the prepare below
    // The asset is replaced 140 times with no block in between, so nothing is taken from the ring
    // while it fills.
    for (int i = 0; i < 140; ++i) instance->setAsset(0, number(static_cast<float>(i)));

    instance->prepare(ProcessSpec{96000, 32, 2, 2});
    // Counted after the prepare, so its own log entry is left out and the 3 expected below are
    // slot 0, slot 1 and the block.
    std::uint64_t const callsBefore = module().log.count;
    EXPECT_EQ(process(), 139.0f);
    ASSERT_NE(module().inUse[0], nullptr);
    EXPECT_EQ(module().inUse[0]->sampleRate, 96000.0);
    EXPECT_EQ(module().inUse[1], nullptr) << "an emptied slot stays empty across the prepare";
    EXPECT_EQ(module().log.count - callsBefore, 3u) << "one use per slot, then the block";
    // Two per slot, as in the single-slot test, for two slots.
    EXPECT_LE(AssetModule::Loaded::alive, 4);
}

TEST_F(AssetPipeline, DestructionFreesLoadedObjectsBeforeTheAssetsTheyCameFrom) {
    instance->setAsset(0, number(1.0f));  // the instance holds the only reference
    instance->prepare(ProcessSpec{});
    process();
    // This is the unique_ptr's reset, which destroys the instance, not ModuleInstance's reset. The
    // counters are static and so can still be read afterwards.
    instance.reset();
    EXPECT_EQ(AssetModule::Loaded::alive, 0);
    EXPECT_EQ(AssetModule::Loaded::destroyedAfterAsset, 0);
}

// The gain instance shows the defaults: zero latency and tail, no held audio, no asset builds,
// empty state and a refused load. The delay, tail and loop modules show that an operation a module
// does have is passed through.
TEST(ModuleInstanceOf, ForwardsOptionalOperationsOrGivesTheDefaults) {
    ModuleInstanceOf<kv::test::GainModule> gain;
    EXPECT_EQ(gain.latencySamples(), 0u);
    EXPECT_EQ(gain.tailSeconds(), 0.0);
    EXPECT_FALSE(gain.requestHeldAudio());
    EXPECT_FALSE(gain.takeHeldAudio().has_value());
    EXPECT_EQ(gain.assetBuilds(), 0u);
    EXPECT_TRUE(gain.saveState().empty());
    EXPECT_FALSE(gain.loadState({}));

    ModuleInstanceOf<kv::test::DelayModule<12>> delay;
    EXPECT_EQ(delay.latencySamples(), 12u);
    ModuleInstanceOf<kv::test::TailModule> tail;
    EXPECT_EQ(tail.tailSeconds(), 2.0);

    ModuleInstanceOf<kv::test::LoopModule> loop;
    EXPECT_FALSE(loop.requestHeldAudio());
    // The request's answer comes from the module: false while nothing is held, true once this flag
    // is set.
    loop.moduleObject().held = true;
    EXPECT_TRUE(loop.requestHeldAudio());
    std::optional<kv::HeldAudio> const copy = loop.takeHeldAudio();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->frames, 2u);
    EXPECT_EQ(copy->right, (std::vector<float>{3, 4}));
    EXPECT_TRUE(copy->changed);
}

TEST(ModuleInstanceOf, ReadFillsNothingUnlessTheSpanHoldsEveryReading) {
    ModuleInstanceOf<kv::test::ReadingModule> instance;
    EXPECT_EQ(kv::readingSize(instance.info()), 3u);
    // Three readings do not fit in two places, and the span stays as it was rather than getting
    // the first two. A span that is too long gets its first three filled and the rest left alone.
    std::vector<float> shortOut(2, -1.0f);
    instance.read(shortOut);
    EXPECT_EQ(shortOut, (std::vector<float>{-1, -1}));
    std::vector<float> out(4, -1.0f);
    instance.read(out);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, -1}));
}

// prepare runs before the guarded scope because it may allocate. The scope is declared after the
// instance, so it ends first and the instance's destruction is not guarded either.
TEST(ModuleInstanceOf, AResetThroughTheInstanceIsRealTimeSafe) {
    ModuleInstanceOf<kv::test::DelayModule<32>> instance;
    instance.prepare(ProcessSpec{});
    kv::test::AudioThreadScope audio("ModuleInstance::reset");
    instance.reset();
}

// Fixture for a module that is given a memory instead of asset objects. It leaves the instance's
// default clock in place; the throttle test installs the fake one itself.
class LoopMemory : public testing::Test {
protected:
    // Only `alive` is cleared. `made` keeps counting across tests, so it has to be compared with a
    // value taken earlier in the same test.
    void SetUp() override { kv::test::LoopModule::Memory::alive = 0; }
    void process() {
        // Declared before the scope, so the runner's buffers are also freed after the guard has
        // ended.
        BlockRunner runner(2, 16);
        kv::test::AudioThreadScope audio("ModuleInstanceOf::process");
        runner.run(instance, 16);
    }
    kv::test::LoopModule& module() { return instance.moduleObject(); }
    ModuleInstanceOf<kv::test::LoopModule> instance;
};

TEST_F(LoopMemory, PrepareGivesTheModuleAMemoryBeforeItsFirstBlock) {
    instance.prepare(ProcessSpec{48000, 16, 2, 2});
    process();
    EXPECT_EQ(module().log.text(), "pmx");
    ASSERT_NE(module().memory, nullptr);
    // At 48 kHz the default length gives 48000 frames, a length of 1 gives 96000 and 2 gives
    // 144000, as the tests below rely on.
    EXPECT_EQ(module().memory->frames, 48000u);
    EXPECT_EQ(instance.assetBuilds(), 0u);
}

TEST_F(LoopMemory, OnlyAChangedSizePublishesANewMemory) {
    instance.prepare(ProcessSpec{48000, 16, 2, 2});
    process();
    // None of these three calls changes the size, so no memory is made and the next block adds
    // just an x to the log.
    instance.refreshAssets();
    instance.setAsset(0, std::make_shared<NumberAsset>(1.0f));
    instance.finishAssets();
    process();
    EXPECT_EQ(kv::test::LoopModule::Memory::alive, 1);
    EXPECT_EQ(module().log.text(), "pmxx");

    module().params.length.setValue(2.0f);
    instance.refreshAssets();
    // The new memory exists but waits in the queue while the module still uses the old one.
    EXPECT_EQ(kv::test::LoopModule::Memory::alive, 2);
    process();
    EXPECT_EQ(module().log.text(), "pmxxmx");
    EXPECT_EQ(module().memory->frames, 144000u);
    instance.collectAssets();
    EXPECT_EQ(kv::test::LoopModule::Memory::alive, 1) << "the superseded memory is freed on collect";
}

// Resizing loop memory allocates seconds of audio: a swept length knob must not do it
// on every change, only as often as asset rebuilds.
TEST_F(LoopMemory, ResizesAreThrottledToOnePer40Milliseconds) {
    fakeNow = 1'000'000 * ms;
    instance.setClock(&fakeClock);
    instance.prepare(ProcessSpec{48000, 16, 2, 2});
    process();
    // A baseline is needed because `made` is not reset between tests.
    int const madeAfterPrepare = kv::test::LoopModule::Memory::made;

    module().params.length.setValue(1.0f);
    instance.refreshAssets();  // the first change resizes at once
    EXPECT_EQ(kv::test::LoopModule::Memory::made, madeAfterPrepare + 1);
    // Three changes 10 ms apart end 30 ms after the resize, still inside the window. The lengths 2
    // and 0 on the way are never allocated; the last one, 2, decides the size.
    for (float length : {2.0f, 0.0f, 2.0f}) {
        fakeNow += 10 * ms;
        module().params.length.setValue(length);
        instance.refreshAssets();
        instance.collectAssets();
    }
    EXPECT_EQ(kv::test::LoopModule::Memory::made, madeAfterPrepare + 1) << "30 ms after the resize";
    fakeNow += 10 * ms;
    instance.collectAssets();
    EXPECT_EQ(kv::test::LoopModule::Memory::made, madeAfterPrepare + 2) << "the first tick 40 ms after it";
    process();
    EXPECT_EQ(module().memory->frames, 144000u) << "sized for the length as it was then";

    // Again inside the window, so the third memory can only come from finishAssets.
    fakeNow += 5 * ms;
    module().params.length.setValue(0.0f);
    instance.refreshAssets();
    instance.finishAssets();  // not throttled
    EXPECT_EQ(kv::test::LoopModule::Memory::made, madeAfterPrepare + 3);
}

// The control thread frees what comes back at once, on its own thread; the memory the
// module is leaving must therefore not come back before useMemory has returned.
TEST_F(LoopMemory, TheOldMemoryStaysAliveUntilTheModuleHasAdoptedTheNewOne) {
    instance.prepare(ProcessSpec{48000, 16, 2, 2});
    process();
    module().params.length.setValue(1.0f);
    instance.refreshAssets();
    int aliveWhileAdopting = 0;
    // The hook runs while the module is adopting and plays a control thread that collects at the
    // worst moment. Had the old memory already been sent back, this collect would free it and the
    // count would be 1.
    module().whileAdopting = [&] {
        instance.collectAssets();
        aliveWhileAdopting = kv::test::LoopModule::Memory::alive;
    };
    instance.takeAssetsNow();
    // The lambda refers to a local by reference, so it must not stay in a module that outlives
    // this test body.
    module().whileAdopting = nullptr;
    EXPECT_EQ(aliveWhileAdopting, 2) << "the old memory was freed while useMemory could still read it";
    EXPECT_EQ(module().memory->frames, 96000u);
    instance.collectAssets();
    EXPECT_EQ(kv::test::LoopModule::Memory::alive, 1) << "it goes back once the module let go of it";
}

}  // namespace

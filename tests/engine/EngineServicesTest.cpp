#include <gtest/gtest.h>

#include "GraphTestModules.h"
#include "TempFolder.h"
#include "kv/document/Operation.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

using namespace kv::test::graph;
using kv::json;

namespace {

/// A packs folder whose fingerprint the test changes by hand; each scan offers one
/// pack module and one native module.
struct FakePacks : kv::PackSource {
    std::string print = "one";
    int scans = 0;
    std::string fingerprint(std::filesystem::path const&) const override { return print; }
    Scan scan(std::filesystem::path const&) override {
        ++scans;
        Scan result;
        kv::pack::Pack pack;
        pack.folder = "p";
        pack.info.id = "p";
        result.packs.push_back(pack);
        result.problems["p"] = {"a problem"};
        kv::ModuleFactory module = kv::factoryFor<Gain>();
        module.info.id = "pack.gain";
        module.info.pack = "p";
        result.modules.push_back(module);
        kv::ModuleFactory native = kv::factoryFor<Gain>();
        native.info.id = "pack.native";
        native.info.pack = "p";
        result.nativeModules.push_back(native);
        return result;
    }
};

struct CountingPractice : kv::PracticeSources {
    double rate = 0;
    std::uint64_t inputs = 0;
    int collects = 0;
    int restarts = 0;
    kv::SpeedTrainerSettings trainer;
    void prepare(double sampleRate, std::uint64_t hostInputs) override {
        rate = sampleRate;
        inputs = hostInputs;
    }
    void collect() override { ++collects; }
    void restart() override { ++restarts; }
    void setTrainer(kv::SpeedTrainerSettings const& settings) override { trainer = settings; }
};

TEST(EngineServices, PacksReloadOnlyWhenTheFolderChanged) {
    auto packs = std::make_shared<FakePacks>();
    kv::EngineOptions options;
    options.packsFolder = "Packs";
    options.packRescanSeconds = 1e-9;  // every tick checks
    options.packSource = packs;
    options.nativeModules = false;
    kv::test::TempFolder user;
    kv::test::writeFile(user / "presets/Tone.kvpreset", R"({"format": 1, "kind": "rig", "rig": {}})");
    options.locations.userLibrary = user.path();
    kv::Engine engine(registry(), options);
    EXPECT_EQ(packs->scans, 1);  // at construction
    EXPECT_EQ(engine.packsRevisionNumber(), 1u);
    EXPECT_TRUE(engine.modules().find("pack.gain"));
    EXPECT_FALSE(engine.modules().find("pack.native"));  // native modules are off

    engine.prepare(48000.0, 64, 2, 2);
    engine.update();
    EXPECT_EQ(packs->scans, 1);  // an unchanged folder never reloads
    std::uint64_t const rebuilds = engine.rebuilds();
    EXPECT_TRUE(engine.presets().entries().empty());  // nobody asked for a scan yet

    packs->print = "two";
    engine.update();
    EXPECT_EQ(packs->scans, 2);
    EXPECT_EQ(engine.packsRevisionNumber(), 2u);
    EXPECT_EQ(engine.rebuilds(), rebuilds + 1);  // the track in use is rebuilt
    EXPECT_EQ(engine.modules().factories().size(), registry().factories().size() + 1);  // not twice
    engine.workerPool().waitIdle();
    EXPECT_EQ(engine.presets().entries().size(), 1u);  // a reload rescans the preset library
}

TEST(EngineServices, PracticeSourcesFollowPrepareTicksAndTheTransport) {
    auto practice = std::make_shared<CountingPractice>();
    kv::EngineOptions options;
    options.practice = practice;
    kv::Engine engine(registry(), options);
    engine.prepare(44100.0, 128, 1, 2);
    EXPECT_EQ(practice->rate, 44100.0);
    EXPECT_EQ(practice->inputs, 1u);
    int const collects = practice->collects;
    engine.update();
    EXPECT_EQ(practice->collects, collects + 1);
    kv::Intent intent;
    intent.transaction =
        kv::Transaction{"trainer", {kv::Operation::set("/transport/trainer", json{{"on", true}})}};
    ASSERT_FALSE(engine.dispatch(intent));
    EXPECT_TRUE(practice->trainer.on);
    engine.startFresh();
    EXPECT_EQ(practice->restarts, 1);
}

}  // namespace

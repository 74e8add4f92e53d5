/*
 * Checks how an engine finds, loads, reloads and installs module packs kept in a folder on disk.
 * The tests write pack folders or build an archive in memory, then read the module registry, the
 * asset locations, the problem texts and the reload counter, which tells whether a reload took
 * place. Most use a fixture whose engine looks at the folder on every tick. That look runs on the
 * worker pool, so a test that changes files under a running engine first lets the pool go idle,
 * then waits for the engine to take in the change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "GraphTestModules.h"
#include "TempFolder.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"
#include "kv/zip/WriteStored.h"

namespace fs = std::filesystem;
using kv::json;
using Texts = std::vector<std::string>;

namespace {

// `extra` is pasted in just before the closing brace, so it has to be empty or begin with a comma,
// as in `, "native": {...}`.
std::string headerOf(std::string const& id, std::string const& extra = "") {
    return R"({"id": ")" + id + R"(", "name": "N", "version": "1", "author": "A", "license": "L")" + extra +
           "}";
}

std::string definitionOf(std::string const& id) {
    return R"({"id": ")" + id + R"(", "name": "M", "base": "test.gain"})";
}

/// A pack folder `name` in the packs folder with one module definition per id.
void writePackFolder(fs::path const& packs, std::string const& name, std::string const& id,
                     Texts const& modules, std::string const& extra = "") {
    // Folder name and pack id are separate parameters, so pack "one" can live in folder "1" and a
    // test can tell which of the two the engine reports.
    kv::test::writeFile(packs / name / "pack.json", headerOf(id, extra));
    for (std::string const& module : modules)
        kv::test::writeFile(packs / name / "modules" / (module + ".json"), definitionOf(module));
}

/// An engine over a packs folder that checks it on every tick, with a user library, one
/// track playing the first pack's module, and the test modules built in.
class EnginePacks : public testing::Test {
protected:
    // Overwrites the packs folder, the rescan interval and the user library and keeps the other
    // options, so a test can still pass a switch such as nativeModules. Packs meant for the first
    // load must be written before this call; that load is number 1 in packReloadCount, even over
    // an empty folder.
    std::unique_ptr<kv::Engine> makeEngine(kv::EngineOptions options = {}) {
        options.packsFolder = packs;
        options.packRescanSeconds = 1e-9;  // every tick checks
        options.locations.userLibrary = user.path();
        auto engine = std::make_unique<kv::Engine>(kv::test::graph::registry(), std::move(options));
        json session = kv::session::makeDefault();
        session["tracks"][0]["rig"] =
            json{{"nodes", json::array({{{"id", "a"}, {"module", "one.gain"}}})},
                 {"connections",
                  json::array({{{"from", "input"}, {"to", "a"}}, {{"from", "a"}, {"to", "output"}}})}};
        // The load has to go through even where no pack supplies one.gain, since the install tests
        // start without packs.
        EXPECT_FALSE(engine->load(session));
        return engine;
    }

    kv::test::TempFolder temp;
    kv::test::TempFolder user;
    // Built from `temp`, so it must stay declared after it. Nothing here creates the folder.
    fs::path const packs = temp / "Packs";
};

}  // namespace

// Deletes a loaded pack's folder and expects the next check to drop its module, its locations and
// its preset, while the second pack stays as it was.
TEST_F(EnginePacks, APackRemovedByHandGoesAtTheNextCheck) {
    writePackFolder(packs, "one", "one", {"one.gain"});
    writePackFolder(packs, "two", "two", {"two.gain"});
    // The only preset in play: 1 entry before the removal and 0 after it show that the library was
    // scanned again.
    kv::test::writeFile(packs / "one/presets/Pack Tone.kvpreset",
                        R"({"format": 1, "kind": "rig", "rig": {}})");
    auto engine = makeEngine();
    EXPECT_EQ(engine->packReloadCount(), 1u);
    EXPECT_TRUE(engine->modules().find("one.gain"));
    EXPECT_TRUE(engine->packProblemTexts().empty());
    EXPECT_EQ(engine->assets().locations().packFolders,
              (std::vector<fs::path>{packs / "one", packs / "two"}));
    EXPECT_EQ(engine->assets().locations().packFolderById.at("one"), packs / "one");
    engine->prepare(48000.0, 64, 2, 2);
    engine->presets().refresh(engine->assets().locations());
    // The scan runs on the pool, so the entries are read only once it is idle.
    engine->workerPool().waitIdle();
    ASSERT_EQ(engine->presets().entries().size(), 1u);

    engine->waitForAssets();  // the folder is checked on the pool
    EXPECT_EQ(engine->packReloadCount(), 1u);  // nothing changed, nothing reloaded
    // Loading and preparing may already have rebuilt the graph, so only the difference from this
    // count matters.
    std::uint64_t const rebuilds = engine->rebuilds();

    engine->workerPool().waitIdle();  // no check still running sees the folder half removed
    fs::remove_all(packs / "one");
    engine->waitForAssets();
    EXPECT_EQ(engine->packReloadCount(), 2u);
    EXPECT_FALSE(engine->modules().find("one.gain"));
    EXPECT_TRUE(engine->modules().find("two.gain"));
    EXPECT_EQ(engine->rebuilds(), rebuilds + 1);  // the track plays a missing module now
    EXPECT_EQ(engine->loadedPacks().size(), 1u);
    EXPECT_EQ(engine->assets().locations().packFolders, std::vector<fs::path>{packs / "two"});
    EXPECT_FALSE(engine->assets().locations().packFolderById.contains("one"));
    engine->workerPool().waitIdle();
    EXPECT_TRUE(engine->presets().entries().empty());  // the reload rescanned the library
}

// The tick only starts the folder check and takes its findings: while the pool is held
// busy, ticks see no change, however often they run; a reload by hand in between makes
// the check's older view count for nothing.
TEST_F(EnginePacks, TheFolderIsCheckedOnThePoolNeverInTheTick) {
    writePackFolder(packs, "one", "one", {"one.gain"});
    auto engine = makeEngine();
    engine->prepare(48000.0, 64, 2, 2);
    ASSERT_EQ(engine->packReloadCount(), 1u);
    engine->workerPool().waitIdle();  // no check still running sees the folder half written

    std::promise<void> release;
    std::shared_future<void> const held = release.get_future().share();
    // Posted before the new pack is written, so a check started by the ticks below queues behind
    // it. The job keeps its own copy of the future.
    engine->workerPool().post([held] { held.wait(); });
    writePackFolder(packs, "two", "two", {"two.gain"});
    for (int tick = 0; tick < 3; ++tick) engine->update();
    EXPECT_EQ(engine->packReloadCount(), 1u);
    EXPECT_FALSE(engine->modules().find("two.gain"));
    // Only now can the queued check run; its finding becomes reload 2.
    release.set_value();
    engine->waitForAssets();
    EXPECT_EQ(engine->packReloadCount(), 2u);
    EXPECT_TRUE(engine->modules().find("two.gain"));

    engine->workerPool().waitIdle();
    std::promise<void> again;
    std::shared_future<void> const heldAgain = again.get_future().share();
    engine->workerPool().post([heldAgain] { heldAgain.wait(); });
    fs::remove_all(packs / "two");
    engine->update();  // a check waits behind the held job
    // This reload sees the folder without "two" and is number 3. The held check runs after it, and
    // had its finding still counted, the number would end at 4.
    engine->reloadPacks();
    EXPECT_EQ(engine->packReloadCount(), 3u);
    again.set_value();
    engine->waitForAssets();
    EXPECT_EQ(engine->packReloadCount(), 3u);
    EXPECT_FALSE(engine->modules().find("two.gain"));
}

// The install's files are written on the pool: until the main thread finishes it, ticks
// change nothing; finishing gives installPack's result with the pack loaded, and a
// refused install finished the same way changes nothing.
TEST_F(EnginePacks, AnInstallOnThePoolIsLoadedWhenTheMainThreadFinishesIt) {
    auto engine = makeEngine();
    engine->prepare(48000.0, 64, 2, 2);
    std::vector<kv::zip::StoredFile> const files{
        {"pack.json", kv::test::byteVector(headerOf("later"))},
        {"modules/g.json", kv::test::byteVector(definitionOf("later.gain"))}};
    // `error` is what finishInstall gives, empty for success, and `reloads` is the count after the
    // case. The cases share one engine and run in this order: the pack moves the count from 1 to
    // 2, and the refused archive leaves it at 2.
    struct Case {
        char const* what;
        std::vector<std::byte> archive;
        std::string error;
        std::uint64_t reloads;
    };
    std::vector<Case> const cases{
        {"a pack", *kv::zip::writeStored(files), "", 2},
        {"no zip", kv::test::byteVector("no zip"), "the file is not a pack: it is not a zip archive", 2},
    };
    for (Case const& each : cases) {
        SCOPED_TRACE(each.what);
        std::promise<void> release;
        std::shared_future<void> const held = release.get_future().share();
        // Holds the install back, so the first finishInstall below meets a job that cannot be done
        // yet.
        engine->workerPool().post([held] { held.wait(); });
        // The callback refers to this local, so the pool has to be idle before the loop body ends.
        // It is called once for a refused archive too.
        std::atomic<int> finished{0};
        std::shared_ptr<kv::PendingInstall> const pending =
            engine->startInstall(each.archive, {}, [&finished] { ++finished; });
        // Asking too early gives an error but does not use the install up: the same object is
        // finished further down.
        EXPECT_EQ(engine->finishInstall(*pending).error, "the pack is still being installed");
        engine->update();
        EXPECT_EQ(finished.load(), 0);
        release.set_value();
        engine->workerPool().waitIdle();
        EXPECT_EQ(finished.load(), 1);
        kv::pack::Installed const installed = engine->finishInstall(*pending);
        EXPECT_EQ(installed.error, each.error);
        EXPECT_EQ(engine->packReloadCount(), each.reloads);
        EXPECT_TRUE(engine->modules().find("later.gain"));
    }
}

// Folders "1" and "2" both define one.two.gain; "1" comes first and keeps it, so the problem goes
// to pack one.two. Problems are keyed by pack id, not by folder, and "5", whose header cannot be
// read, has no id and lands under the empty key.
TEST_F(EnginePacks, ProblemsAreFiledByPackAndTheFirstOfAModuleIdWins) {
    writePackFolder(packs, "1", "one", {"one.gain", "one.two.gain"});
    writePackFolder(packs, "2", "one.two", {"one.two.gain"});
    writePackFolder(packs, "3", "fine", {"fine.gain"});
    writePackFolder(packs, "4", "native", {"native.gain"}, R"(, "native": {"linux": "lib/x.so"})");
    kv::test::writeFile(packs / "4/lib/x.so", "not loaded");
    kv::test::writeFile(packs / "5/pack.json", "{");
    kv::EngineOptions options;
    // This switches off the native part alone: native.gain comes from a JSON definition and is
    // still found below.
    options.nativeModules = false;
    auto engine = makeEngine(options);
    std::map<std::string, Texts> const expected{
        {"", {"the pack in '5' was not loaded: pack.json is not valid JSON"}},
        {"native", {"its native modules are switched off here"}},
        {"one.two", {"module 'one.two.gain' is already registered"}},
    };
    EXPECT_EQ(engine->packProblemTexts(), expected);
    for (char const* id : {"one.gain", "one.two.gain", "fine.gain", "native.gain"}) {
        SCOPED_TRACE(id);
        ASSERT_NE(engine->modules().find(id), nullptr);
    }
    // By its prefix the module could belong to either pack, so the recorded owner shows whose
    // definition was kept.
    EXPECT_EQ(engine->modules().find("one.two.gain")->info.pack, "one");
}

TEST_F(EnginePacks, AnInstallReloadsAtOnceAndAFailedOneChangesNothing) {
    auto engine = makeEngine();
    std::vector<kv::zip::StoredFile> const files{
        {"pack.json", kv::test::byteVector(headerOf("one"))},
        {"modules/g.json", kv::test::byteVector(definitionOf("one.gain"))}};
    std::vector<std::byte> const archive = *kv::zip::writeStored(files);
    // Returns with the pack both written and loaded, so no tick or wait is needed before the
    // checks.
    kv::pack::Installed const installed = engine->installPack(archive, {});
    ASSERT_EQ(installed.error, "");
    // The files sit at the top of the archive; the folder gets its name from the pack's id.
    EXPECT_EQ(installed.folder, packs / "one");
    EXPECT_EQ(engine->packReloadCount(), 2u);
    EXPECT_TRUE(engine->modules().find("one.gain"));

    kv::pack::Installed const failed = engine->installPack(kv::test::byteVector("no zip"), {});
    EXPECT_EQ(failed.error, "the file is not a pack: it is not a zip archive");
    EXPECT_EQ(engine->packReloadCount(), 2u);

    kv::EngineOptions options;
    // Without a packs folder there is no first load either, so the count is 0 here and not 1, and
    // an archive that was just accepted is refused.
    kv::Engine loose(kv::test::graph::registry(), options);
    EXPECT_EQ(loose.installPack(archive, {}).error, "there is no packs folder here");
    EXPECT_EQ(loose.packReloadCount(), 0u);
}

TEST_F(EnginePacks, WithoutAPacksFolderTheHostsFoldersStay) {
    kv::EngineOptions options;
    options.locations.packFolders = {temp / "given"};
    kv::Engine engine(kv::test::graph::registry(), options);
    engine.update();
    EXPECT_EQ(engine.packReloadCount(), 0u);
    // The given folder adds no modules: there are as many factories as in the bare registry.
    EXPECT_EQ(engine.modules().factories().size(), kv::test::graph::registry().factories().size());
    EXPECT_EQ(engine.assets().locations().packFolders, std::vector<fs::path>{temp / "given"});
}

// Replacing the locations takes over the user library and the folder list as passed, but the map
// from id to folder, empty in what is passed, keeps the engine's own entries. No reload happens.
TEST_F(EnginePacks, NewAssetLocationsKeepThePackMap) {
    writePackFolder(packs, "one", "one", {"one.gain"});
    auto engine = makeEngine();
    kv::AssetLocations locations;
    locations.userLibrary = temp / "other";
    locations.packFolders = {temp / "given"};
    engine->setAssetLocations(locations);
    kv::AssetLocations const now = engine->assets().locations();
    EXPECT_EQ(now.userLibrary, temp / "other");
    EXPECT_EQ(now.packFolders, std::vector<fs::path>{temp / "given"});
    EXPECT_EQ(now.packFolderById, (std::map<std::string, fs::path, std::less<>>{{"one", packs / "one"}}));
    EXPECT_EQ(engine->packReloadCount(), 1u);
}

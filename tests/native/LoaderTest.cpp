/*
 * Tests the path from a pack folder to usable module factories: picking the library for this
 * platform, checking that the pack holds it, loading it, and turning the modules it lists into
 * factories. Problems come back as texts in a vector, and many tests compare the whole vector, so
 * an extra message fails them as well as a missing one. The fixture gives each test its own
 * folder, and whether a library is loaded is judged by the sealed memory copy made of it. The last
 * tests need no folder: they call load on a library path, or factoriesOf on a record built in
 * memory.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "AudioThreadGuard.h"
#include "LoadedLibrary.h"
#include "TempFolder.h"
#include "TestModule.h"
#include "kv/base/AudioBuffer.h"
#include "kv/native/Loader.h"
#include "kv/native/NativeInstance.h"
#include "kv/pack/Pack.h"
#include "kv/registry/ModuleRegistry.h"

namespace fs = std::filesystem;
using kvtest::isCopyLoaded;
using Problems = std::vector<std::string>;

namespace {

// Keeps the factories' order, so comparing the result checks the order as well as the set.
std::vector<std::string> idsOf(std::vector<kv::ModuleFactory> const& factories) {
    std::vector<std::string> ids;
    for (auto const& factory : factories) ids.emplace_back(factory.info.id);
    return ids;
}

/// A pack "testpack" in `folder` whose header names these native libraries.
kv::pack::Pack packAt(fs::path const& folder, std::map<std::string, std::string, std::less<>> native) {
    // Filled in by hand with no pack.json behind it, so a test can list any path, even one the
    // folder does not hold.
    kv::pack::Pack pack;
    pack.folder = folder;
    pack.info.id = "testpack";
    pack.info.native = std::move(native);
    return pack;
}

// Pack folders made from the test libraries: each test gets its own folder and its own
// copy of the library file, so the loader maps a file no other test holds.
class PackLoading : public testing::Test {
protected:
    // The face file is left to addFace, so that a test can go without it.
    void SetUp() override {
        fs::create_directories(folder / "lib");
        fs::create_directories(folder / "faces");
    }

    /// A pack "testpack" holding the library at lib/module.so, listed under `platform`.
    kv::pack::Pack packWith(fs::path const& library, std::string const& platform = "linux-x86_64") {
        // Without the overwrite option, copy_file would throw if the test had already put a
        // library there.
        fs::copy_file(library, folder / "lib" / "module.so", fs::copy_options::overwrite_existing);
        return packAt(folder, {{platform, "lib/module.so"}});
    }
    // The gain module names this face and is dropped when the pack lacks it, so tests that expect
    // both factories call this first.
    void addFace() { std::ofstream(folder / "faces" / "gain.json") << "{}"; }

    // Must stay above folder, which is initialised from it: members are built in the order of
    // their declaration.
    kv::test::TempFolder temp;
    fs::path const folder = temp.path();
};

}  // namespace

TEST_F(PackLoading, AWorkingLibraryGivesFactoriesThatProcessLikeBuiltInModules) {
    addFace();
    Problems problems;
    std::vector<kv::ModuleFactory> const factories = kv::native::factories(packWith(KVTEST_GAIN), problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(idsOf(factories), (std::vector<std::string>{"testpack.gain", "testpack.trim"}));
    kv::ModuleInfo const& info = factories[0].info;
    // The library names its face relative to the pack ('faces/gain.json'); the factory's info
    // carries it with the pack's id in front.
    EXPECT_EQ(info.face, "@testpack/faces/gain.json");
    EXPECT_EQ(info.pack, "testpack");
    EXPECT_EQ(info.version, 3u);
    EXPECT_TRUE(factories[1].info.mixControl);

    std::unique_ptr<kv::ModuleInstance> const gain = factories[0].create();
    ASSERT_NE(gain, nullptr);
    gain->prepare({.sampleRate = 48000.0, .maxBlockFrames = 128, .inputChannels = 2, .outputChannels = 2});
    gain->params().find("gain")->setValue(-6.0f);
    kv::AudioBuffer in(2, 128);
    // The second channel runs 40 frames ahead of the first, so swapped or doubled channels would
    // show.
    for (std::uint64_t c = 0; c < 2; ++c)
        for (int i = 0; i < 128; ++i) in.channel(c)[i] = std::sin(0.05f * static_cast<float>(i + 40 * c));
    kv::AudioBuffer out(2, 128);
    kv::ProcessContext context{in.block(), out.block(), {}, {}};
    {
        // Only process is under the guard; creating, preparing and making buffers may allocate and
        // stay outside it.
        kv::test::AudioThreadScope audio("native gain process");
        gain->process(context);
    }
    // -6 dB is 10 to the power of -0.3, a factor of about 0.501. It must hold from the first
    // frame: channel 1 starts at sin(2), about 0.909, so a glide from another gain would miss the
    // tolerance there.
    float const factor = std::pow(10.0f, -6.0f / 20.0f);
    for (std::uint64_t c = 0; c < 2; ++c)
        for (int i : {0, 17, 127}) EXPECT_NEAR(out.channel(c)[i], in.channel(c)[i] * factor, 1e-6f);
}

TEST_F(PackLoading, DropsAModuleWhoseFaceThePackDoesNotHold) {
    Problems problems;
    // No addFace call here. The missing face costs only the module that names it; the other module
    // of the same library is still given.
    auto const factories = kv::native::factories(packWith(KVTEST_GAIN), problems);
    EXPECT_EQ(idsOf(factories), std::vector<std::string>{"testpack.trim"});
    EXPECT_EQ(problems, Problems{"the native module 'testpack.gain' names 'faces/gain.json', which the pack does not hold"});
}

TEST_F(PackLoading, PicksTheLibraryForThisComputer) {
    addFace();
    fs::copy_file(KVTEST_GAIN, folder / "lib" / "module.so");
    // The expected results hold on x86-64 Linux. A pack without a native map is no problem, it
    // just gives no factories. In the last case both keys fit, and the family's file is missing,
    // so choosing 'linux' over 'linux-x86_64' would give a problem instead of 2 factories.
    struct Case {
        char const* what;
        std::map<std::string, std::string, std::less<>> native;
        Problems problems;
        std::size_t factories;
    } const cases[] = {
        {"no native map", {}, {}, 0},
        {"another platform's only",
         {{"macos-x86_64", "lib/module.so"}, {"windows-x86_64", "lib/module.dll"}},
         {"its native modules are not built for this computer (linux-x86_64); the pack has them for "
          "macos-x86_64, windows-x86_64"},
         0},
        {"the family's", {{"linux", "lib/module.so"}, {"macos", "lib/module.dylib"}}, {}, 2},
        {"this processor's over the family's", {{"linux", "lib/missing.so"}, {"linux-x86_64", "lib/module.so"}}, {}, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Problems problems;
        auto const factories = kv::native::factories(packAt(folder, c.native), problems);
        EXPECT_EQ(problems, c.problems);
        EXPECT_EQ(factories.size(), c.factories);
    }
}

TEST_F(PackLoading, RefusesLibraryPathsOutsideThePackWithoutOpeningThem) {
    fs::path const outside = fs::canonical(KVTEST_GAIN);  // a loadable library, were it opened
    fs::create_symlink(outside, folder / "lib" / "linked.so");
    std::string const absolute = outside.native();
    // Climbs out through '..' steps and does reach a real library, so only the check on the path
    // can refuse it.
    std::string const climbing = fs::relative(outside, folder).native();
    for (std::string const& path : {absolute, climbing, std::string("@testpack/lib/linked.so"),
                                    std::string("lib/linked.so"), std::string("lib/missing.so")}) {
        SCOPED_TRACE(path);
        Problems problems;
        auto const factories = kv::native::factories(packAt(folder, {{"linux", path}}), problems);
        EXPECT_TRUE(factories.empty());
        // The same text for all five, whether the path leads out or the file is absent. An exact
        // match also shows that the dynamic loader added no message of its own.
        EXPECT_EQ(problems, Problems{"pack.json names the native library '" + path + "', which the pack does not hold"});
    }
}

TEST_F(PackLoading, NamesTheFileWhenTheLoaderRefusesIt) {
    // The pack does hold this file, so the path check passes and the refusal comes from the load
    // itself.
    std::ofstream(folder / "lib" / "module.so") << "not a library\n";
    Problems problems;
    auto const factories = kv::native::factories(packAt(folder, {{"linux", "lib/module.so"}}), problems);
    EXPECT_TRUE(factories.empty());
    ASSERT_EQ(problems.size(), 1u);
    // What follows the prefix is the system loader's wording, so it is only required not to be
    // empty.
    std::string const prefix = "the native library 'module.so' could not be loaded: ";
    EXPECT_EQ(problems[0].substr(0, prefix.size()), prefix);
    EXPECT_GT(problems[0].size(), prefix.size()) << "the loader's own text follows";
}

TEST_F(PackLoading, KeepsTheLibraryLoadedWhileAnyFactoryOrInstanceLives) {
    addFace();
    Problems problems;
    kv::pack::Pack const pack = packWith(KVTEST_GAIN);
    fs::path const file = fs::canonical(folder / "lib" / "module.so");
    kv::ModuleRegistry registry;
    {
        // The block ends the local vector, which leaves the registry as the only holder of the
        // factories.
        auto factories = kv::native::factories(pack, problems);
        ASSERT_EQ(factories.size(), 2u);
        for (auto& factory : factories) EXPECT_TRUE(registry.add(std::move(factory)).empty());
    }
    EXPECT_TRUE(isCopyLoaded(file));
    std::unique_ptr<kv::ModuleInstance> running = registry.create("testpack.trim");
    ASSERT_NE(running, nullptr);
    // The registry lets go of its factories, so from here on the running instance alone keeps the
    // library mapped.
    registry.removePackModules();
    EXPECT_EQ(registry.find("testpack.trim"), nullptr);
    EXPECT_TRUE(isCopyLoaded(file)) << "an instance still runs the library's code";
    running.reset();
    // The file is still on disk, so false means that the copy is unmapped; isCopyLoaded also gives
    // false when it cannot stat the file.
    EXPECT_FALSE(isCopyLoaded(file));
}

TEST_F(PackLoading, LoadsTheBytesTheGateSawWhateverTheFileBecomesInPlace) {
    addFace();
    kv::pack::Pack const pack = packWith(KVTEST_GAIN);
    fs::path const file = folder / "lib" / "module.so";
    std::ifstream other(KVTEST_BROKEN_VERSION, std::ios::binary);
    // Read completely before the load starts, so that the gate only has to write.
    std::string const otherBytes((std::istreambuf_iterator<char>(other)), std::istreambuf_iterator<char>());
    // The gate sees the approved library; then, before the load, the same file (same
    // inode, which an open descriptor still reaches) is rewritten with other code.
    auto const gate = [&](std::string_view, int descriptor) -> std::optional<std::string> {
        // Reading four bytes at offset 0 shows that the gate was given an open, readable
        // descriptor; pread leaves the descriptor's own position where it was.
        char head[4] = {};
        EXPECT_EQ(::pread(descriptor, head, sizeof head, 0), 4);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << otherBytes;
        // No text means no objection, and the load goes on.
        return std::nullopt;
    };
    Problems problems;
    auto const factories = kv::native::factories(pack, problems, gate);
    // Had the rewritten file been loaded, the message about version 2 of the module interface
    // would stand here.
    EXPECT_EQ(problems, Problems{});
    EXPECT_EQ(idsOf(factories), (std::vector<std::string>{"testpack.gain", "testpack.trim"}));
}

TEST_F(PackLoading, ClosesALibraryThatGaveNoFactory) {
    Problems problems;
    auto const factories = kv::native::factories(packWith(KVTEST_BROKEN_CREATE_NULL, "linux"), problems);
    EXPECT_TRUE(factories.empty());
    EXPECT_EQ(problems.size(), 1u);
    // The library was loaded, but its module could not make an instance. With no factory to hold
    // it, it must be unmapped by the time factories returns.
    EXPECT_FALSE(isCopyLoaded(fs::canonical(folder / "lib" / "module.so")));
}

// A fault of the whole library, such as its version, module count or entry point, gives one
// message and no factories. A fault in one module costs that module only: with a duplicate id the
// first holder of the id stays, and the library with bad texts gives five messages and still one
// factory.
TEST(NativeLibraries, EachBrokenLibraryIsRefusedWithItsMessage) {
    std::string const broken = "the native module 'testpack.broken'";
    struct Case {
        char const* library;
        Problems problems;
        // The ids that survive. The libraries with too large a state and too long a tail load
        // without a problem, because those limits apply only when an instance is asked; the next
        // test covers that.
        std::vector<std::string> ids;
    } const cases[] = {
        {KVTEST_BROKEN_VERSION,
         {"the native library was built for version 2 of the module interface, and this app speaks version 1: "
          "none of it was loaded"},
         {}},
        {KVTEST_BROKEN_NULL_ENTRY,
         {"the native library does not speak version 1 of the module interface, the one this app speaks: none of "
          "it was loaded"},
         {}},
        {KVTEST_BROKEN_TOO_MANY, {"the native library does not hold from 1 to 64 modules: none of it was loaded"}, {}},
        {KVTEST_BROKEN_NO_ENTRY,
         {"the native library 'kvtest_broken_no_entry.so' is not a module library: it has no kv_module_entry"},
         {}},
        {KVTEST_BROKEN_RESERVED_PARAM, {broken + " has a parameter 'bypass', an id the app keeps for itself"}, {}},
        {KVTEST_BROKEN_BAD_DEFAULT, {broken + ": 'level' has a default outside its range"}, {}},
        {KVTEST_BROKEN_CREATE_NULL, {broken + " could not make an instance"}, {}},
        {KVTEST_BROKEN_DUPLICATE_ID, {broken + " uses the id of another module in its library"}, {"testpack.broken"}},
        {KVTEST_BROKEN_BAD_TEXTS,
         {"native module 1 has an id that is not lowercase words separated by dots starting with the pack's id "
          "(testpack.\u2026)",
          "the native module 'testpack.long-name' has no name",
          "the native module 'testpack.unterminated' has a description that cannot be read",
          "the native module 'testpack.tags' has tags that are not a list of up to 16 words",
          "the native module 'testpack.param' has a parameter 'level' with no name"},
         {"testpack.broken"}},
        {KVTEST_BROKEN_STATE_TOO_LARGE, {}, {"testpack.broken"}},
        {KVTEST_BROKEN_TAIL_TOO_LONG, {}, {"testpack.broken"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.library);
        Problems problems;
        // Takes the library by path and the pack's id separately, so no pack folder is needed.
        auto const factories = kv::native::load(c.library, "testpack", problems);
        EXPECT_EQ(problems, c.problems);
        EXPECT_EQ(idsOf(factories), c.ids);
    }
}

TEST(NativeLibraries, HoldsTooLargeStatesAndTooLongTailsToNothing) {
    Problems problems;
    auto const stateful = kv::native::load(KVTEST_BROKEN_STATE_TOO_LARGE, "testpack", problems);
    auto const ringing = kv::native::load(KVTEST_BROKEN_TAIL_TOO_LONG, "testpack", problems);
    ASSERT_EQ(stateful.size(), 1u);
    ASSERT_EQ(ringing.size(), 1u);
    // A value over the limit is replaced by a harmless one, an empty state or a tail of 0 seconds;
    // it is no reason to refuse the module.
    EXPECT_TRUE(stateful[0].create()->saveState().empty());
    EXPECT_EQ(ringing[0].create()->tailSeconds(), 0.0);
}

TEST(FactoriesOf, TriesEachModuleOnceAndReportsGapsInTheList) {
    kvtest::resetTestModule();
    kvtest::Descriptor d;
    // The second entry is a gap inside a count of 2. Messages count from 1, so index 1 is reported
    // as 'native module 2'.
    kv_module const* const modules[] = {&d.module, nullptr};
    kv_library const record{.size = sizeof(kv_library), .version = 1, .count = 2, .modules = modules};
    Problems problems;
    auto const factories = kv::native::factoriesOf(&record, nullptr, "acme", problems);
    EXPECT_EQ(idsOf(factories), std::vector<std::string>{"acme.probe"});
    EXPECT_EQ(problems, Problems{"native module 2 is missing from its library's list"});
    // The one create and destroy belong to a trial instance, made to find out whether the module
    // can give one at all.
    EXPECT_EQ(kvtest::calls.create, 1);
    EXPECT_EQ(kvtest::calls.destroy, 1);

    // The factory's instances share its definition.
    auto const instance = factories[0].create();
    EXPECT_EQ(instance->holder(), factories[0].holder);
    // The trial instance and the one made just above.
    EXPECT_EQ(kvtest::calls.create, 2);
}

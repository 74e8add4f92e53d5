/*
 * Exports rigs and sessions from an engine as bundle bytes, then opens those bytes or imports them
 * into a second engine, and checks the files packed, the files left out with their reasons, and
 * the session and library afterwards. Each BundleFolders is a temporary tree of its own, so a file
 * found in the target tree can only have come out of the bundle. bundledNode() and bundleSession()
 * write the session, and bundleEngine() loads it with the folders as its places to look for files.
 * Nothing here prepares an engine or plays audio.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "GraphTestModules.h"
#include "TempFolder.h"
#include "WavBytes.h"
#include "kv/assets/AssetImport.h"
#include "kv/bundle/Read.h"
#include "kv/bundle/Write.h"
#include "kv/engine/Engine.h"
#include "kv/session/Session.h"

using kv::json;

namespace {

/// A small impulse response as text, which the import's WAV reader takes.
std::string roomWavText() {
    std::vector<std::byte> const bytes = kv::test::wavBytes();
    // Built from a pointer and a length, because WAV data contains zero bytes that would end a
    // plain C string.
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

/// Slots for every kind of file a rig may name: recordings or cab models, grooves,
/// sampler instruments and captures.
struct Bundled : kv::test::graph::InertModule<kv::test::graph::NoParams> {
    static constexpr std::string_view cabKinds[] = {"ir", "cab"};
    static constexpr std::string_view grooveKinds[] = {"drums"};
    static constexpr std::string_view instrumentKinds[] = {"instrument"};
    static constexpr std::string_view captureKinds[] = {"nam"};
    // Only the last slot has a default path. No test writes that file, and the export test expects
    // it neither packed nor listed as missing, although node "x" names nothing for the slot.
    static constexpr kv::AssetSlot slots[4] = {
        {.id = "a", .name = "A", .kinds = cabKinds},
        {.id = "d", .name = "D", .kinds = grooveKinds},
        {.id = "i", .name = "I", .kinds = instrumentKinds},
        {.id = "n", .name = "N", .kinds = captureKinds, .defaultPath = "nam/Default.nam"}};
    static inline kv::ModuleInfo const info{
        .id = "test.bundled", .name = "Bundled", .category = "utility", .slots = slots};
};

kv::ModuleRegistry bundleRegistry() {
    kv::ModuleRegistry modules = kv::test::graph::registry();
    EXPECT_TRUE(modules.add(kv::factoryFor<Bundled>()).empty());
    return modules;
}

// The assets map slot ids to paths relative to a content folder. Ids are not checked here, which
// lets a test name a slot the module does not have.
json bundledNode(std::string id, json assets) {
    return {{"id", std::move(id)},
            {"module", "test.bundled"},
            {"params", json::object()},
            {"assets", std::move(assets)}};
}

/// A session of one track per rig given, each rig a chain of its nodes.
json bundleSession(std::vector<json> const& rigs) {
    json session = kv::session::makeDefault();
    session["tracks"] = json::array();
    for (std::size_t t = 0; t < rigs.size(); ++t) {
        std::string const id = "t" + std::to_string(t);
        json track = kv::session::makeTrack(id, id);
        json connections = json::array();
        // Holds the end of the chain so far. Nodes x and y give input to x, x to y and y to
        // output; a rig without nodes becomes one connection from input to output.
        std::string from = "input";
        for (json const& node : rigs[t]) {
            connections.push_back({{"from", from}, {"to", node["id"]}});
            from = node["id"];
        }
        connections.push_back({{"from", from}, {"to", "output"}});
        track["rig"] = {{"nodes", rigs[t]}, {"connections", std::move(connections)}};
        session["tracks"].push_back(std::move(track));
    }
    return session;
}

/// A user library, a pack folder "content-old" and the factory folder "content" beside it.
struct BundleFolders {
    // Declared first, as the paths below are built from it. Only the paths are set here; the
    // folders come into being when a test writes into them, which the import failure test relies
    // on.
    kv::test::TempFolder root;
    std::filesystem::path user = root / "Library";
    std::filesystem::path factory = root / "content";
    // The name starts with that of the factory folder, so comparing the paths as plain text would
    // take this pack's files for factory files and leave them out of a bundle.
    std::filesystem::path pack = root / "content-old";

    kv::EngineOptions options() const {
        kv::EngineOptions options;
        options.validate = false;  // the test module's instrument input needs no sampler
        options.locations.userLibrary = user;
        options.locations.packFolders = {pack};
        options.locations.factoryFolder = factory / "";  // a trailing slash changes nothing
        return options;
    }
};

// Loads the session and leaves it at that, which is enough for exporting and importing. An empty
// result from load() means success.
std::unique_ptr<kv::Engine> bundleEngine(BundleFolders const& folders, json session) {
    auto engine = std::make_unique<kv::Engine>(bundleRegistry(), folders.options());
    EXPECT_FALSE(engine->load(std::move(session)));
    return engine;
}

kv::preset::Meta bundleMeta(std::string name) {
    kv::preset::Meta meta;
    meta.name = std::move(name);
    return meta;
}

// One entry of ExportedBundle::left, so the lists can be compared as whole JSON values.
json leftOut(std::string path, std::string why) {
    return {{"path", std::move(path)}, {"why", std::move(why)}};
}

// Follows each way a file named in a session can go. Files from the user library and the pack are
// packed, once even if two nodes name them. Unsuitable, empty and missing ones are listed with a
// reason. The factory file, the empty path, the id without a slot and the node of an unknown
// module show up in neither list.
TEST(EngineBundles, ExportPacksWhatABundleCanOpenAndListsTheRest) {
    BundleFolders folders;
    // The contents are not real audio or captures, so export must not depend on parsing them.
    kv::test::writeFile(folders.user / "irs/Room.wav", "room");
    kv::test::writeFile(folders.user / "irs/Empty.wav", "");
    kv::test::writeFile(folders.user / "irs/Room.txt", "text");
    kv::test::writeFile(folders.user / "drums/Beat.kvdrums", "{}");
    kv::test::writeFile(folders.user / "instruments/Keys.kvinst", "{}");
    kv::test::writeFile(folders.user / "nam/Lead.nam", "{}");
    kv::test::writeFile(folders.factory / "irs/Factory.wav", "factory");
    kv::test::writeFile(folders.pack / "irs/Old.wav", "old");
    json const session = bundleSession({
        {bundledNode("x",
                     {{"a", "irs/Room.wav"}, {"d", "drums/Beat.kvdrums"}, {"i", "instruments/Keys.kvinst"}}),
         bundledNode("y", {{"a", "irs/Room.wav"}, {"n", ""}, {"other", "irs/Unslotted.wav"}}),
         {{"id", "z"}, {"module", "test.unknown"}, {"assets", {{"a", "irs/Unknown.wav"}}}}},
        {bundledNode("w", {{"a", "irs/Factory.wav"}, {"n", "nam/Missing.nam"}}),
         bundledNode("v", {{"a", "irs/Old.wav"}}), bundledNode("u", {{"a", "irs/Room.txt"}}),
         bundledNode("s", {{"a", "irs/Empty.wav"}})},
    });
    // Puts a capture into the track's input instrument, which lies outside the rig, to show that
    // files named there are packed too.
    json withInstrument = session;
    withInstrument["tracks"][1]["input"]["instrument"] =
        bundledNode("input.instrument", {{"n", "nam/Lead.nam"}});
    auto const engine = bundleEngine(folders, withInstrument);

    // The last argument is a track index. A session takes in the files of both tracks whatever it
    // is, as Old.wav and Lead.nam from track 1 show.
    kv::Engine::ExportedBundle const made =
        engine->exportBundle(kv::preset::Kind::session, bundleMeta("Gig"), 0);
    ASSERT_EQ(made.error, "");
    // Sorted by path, not in the order in which the nodes name them; the list of files left out is
    // sorted the same way.
    EXPECT_EQ(made.assets, (std::vector<std::string>{"irs/Old.wav", "irs/Room.wav", "nam/Lead.nam"}));
    EXPECT_EQ(made.left, json::array({
                             leftOut("drums/Beat.kvdrums", "a bundle can't hold this kind of file"),
                             leftOut("instruments/Keys.kvinst", "a bundle can't hold this kind of file"),
                             leftOut("irs/Empty.wav", "it is empty"),
                             leftOut("irs/Room.txt", kv::importProblem("ir", "Room.txt")),
                             leftOut("nam/Missing.nam", "it was not found"),
                         }));
    kv::bundle::Opened const opened = kv::bundle::read(made.bytes);
    ASSERT_EQ(opened.error, "") << "every bundle made opens";
    // Stops the test if the count is wrong, because the lines below index into the list. The files
    // come in the same order as made.assets.
    ASSERT_EQ(opened.files.size(), 3u);
    EXPECT_EQ(opened.files[1].path, "irs/Room.wav");
    EXPECT_EQ(opened.files[1].kind, "ir");
    EXPECT_EQ(opened.files[2].kind, "nam");
    EXPECT_EQ(opened.preset["meta"]["name"], "Gig");

    // A rig bundle holds only its track's files.
    kv::Engine::ExportedBundle const rig = engine->exportBundle(kv::preset::Kind::rig, bundleMeta("R"), 0);
    ASSERT_EQ(rig.error, "");
    EXPECT_EQ(rig.assets, std::vector<std::string>{"irs/Room.wav"});
    // The groove and the instrument of node "x". The empty, unsuitable and missing files belong to
    // track 1 and are not looked at.
    EXPECT_EQ(rig.left.size(), 2u);
    EXPECT_EQ(kv::bundle::read(rig.bytes).preset["kind"], "rig");
}

// Tries the size limit from both sides, for a single file and for the bundle as a whole, and a
// file whose stated size can't be read in full.
TEST(EngineBundles, ExportSizeLimitAndUnreadableFiles) {
    BundleFolders folders;
    std::filesystem::create_directories(folders.user / "irs");
    // The first leaves 65536 bytes for the preset, the second takes up the whole limit by itself,
    // and the third is one byte too large to be packed at all.
    for (auto const& [name, size] :
         {std::pair{"Fits.wav", kv::bundle::maxBytes - 65536}, std::pair{"Full.wav", kv::bundle::maxBytes},
          std::pair{"Over.wav", kv::bundle::maxBytes + 1}}) {
        std::ofstream(folders.user / "irs" / name).put('x');
        // Stretches the one-byte file to its full size, which saves writing out the contents. The
        // stream above is a temporary, so it has already closed the file.
        std::filesystem::resize_file(folders.user / "irs" / name, size);
    }
    struct Case {
        char const* path;
        std::vector<std::string> assets;
        json left;
        // Empty when a bundle should be made. Over.wav is left out and the bundle still succeeds,
        // while Full.wav is accepted as a file and then makes the whole export fail.
        std::string error = {};
    };
    // A file of the whole limit leaves no room for the preset beside it: the bundle is
    // refused rather than made and then never opened.
    std::vector<Case> cases{
        {"irs/Fits.wav", {"irs/Fits.wav"}, json::array()},
        {"irs/Full.wav", {"irs/Full.wav"}, json::array(),
         "the preset's files come to more than 64 MB, too much for one bundle"},
        {"irs/Over.wav", {}, json::array({leftOut("irs/Over.wav", "it is too large for a bundle")})},
    };
    // A system file that says it is longer than what reading it gives.
    std::filesystem::path const shortRead = "/sys/devices/system/cpu/online";
    std::error_code error;
    // file_size() gives the largest possible number when it fails, which would pass the
    // comparison, so the error is checked as well.
    if (std::filesystem::file_size(shortRead, error) > 64 && !error) {
        std::filesystem::create_symlink(shortRead, folders.user / "irs/Short.wav");
        cases.push_back(
            {"irs/Short.wav", {}, json::array({leftOut("irs/Short.wav", "it could not be read")})});
    }
    for (Case const& test : cases) {
        SCOPED_TRACE(test.path);
        auto const engine =
            bundleEngine(folders, bundleSession({json::array({bundledNode("x", {{"a", test.path}})})}));
        kv::Engine::ExportedBundle const made = engine->exportBundle(kv::preset::Kind::rig, {}, 0);
        EXPECT_EQ(made.error, test.error);
        // Bytes and an error exclude each other: a failed export must not hand out a partial
        // bundle.
        EXPECT_EQ(made.bytes.empty(), !test.error.empty());
        if (!made.bytes.empty()) {
            EXPECT_EQ(kv::bundle::read(made.bytes).error, "");
        }
        EXPECT_EQ(made.assets, test.assets);
        EXPECT_EQ(made.left, test.left);
    }
    // Comes after the loop, so the three size cases have run even where the fourth can't be set
    // up.
    if (cases.size() < 4) GTEST_SKIP() << "no system file to stand for an unreadable asset";
}

// Makes two bundles in one tree and imports them into another, one after the other in the same
// engine, so each step builds on the files and the session the step before left behind.
TEST(EngineBundles, ImportInstallsSavesAndLoads) {
    BundleFolders from;
    // Import reads the recording, so this one has to be a real WAV, unlike the short texts in the
    // export test.
    kv::test::writeFile(from.user / "irs/Room.wav", roomWavText());
    json const rig = json::array({bundledNode("x", {{"a", "irs/Room.wav"}})});
    auto const source = bundleEngine(from, bundleSession({rig}));
    std::vector<std::byte> const rigBundle =
        source->exportBundle(kv::preset::Kind::rig, bundleMeta("Lead Rig"), 0).bytes;
    std::vector<std::byte> const sessionBundle =
        source->exportBundle(kv::preset::Kind::session, bundleMeta("Whole"), 0).bytes;

    BundleFolders to;
    // Two empty tracks, so that the rig can go into the second one and the session import below
    // can be seen to replace both.
    auto const engine = bundleEngine(to, bundleSession({json::array(), json::array()}));
    kv::Engine::ImportedBundle imported = engine->importBundle(rigBundle, 1);
    ASSERT_EQ(imported.error, "");
    EXPECT_EQ(imported.path, "presets/Imported/Lead Rig.kvpreset");
    EXPECT_EQ(imported.name, "Lead Rig");
    EXPECT_EQ(imported.assets, std::vector<std::string>{"irs/Room.wav"});
    EXPECT_TRUE(imported.notes.empty());
    EXPECT_EQ(kv::test::readText(to.user / "irs/Room.wav"), roomWavText());
    EXPECT_TRUE(std::filesystem::is_regular_file(to.user / imported.path));
    // The library had no such file yet, so it keeps its path and the rig's reference needs no
    // change.
    EXPECT_EQ(engine->session().root()["tracks"][1]["rig"]["nodes"][0]["assets"]["a"], "irs/Room.wav");
    EXPECT_EQ(engine->session().root()["ui"]["presetPath"], imported.path);

    // Again: a second preset, the same file reused.
    imported = engine->importBundle(rigBundle, 0);
    ASSERT_EQ(imported.error, "");
    // A preset name that is taken gets a number, while the recording, whose bytes are the same, is
    // not stored a second time.
    EXPECT_EQ(imported.path, "presets/Imported/Lead Rig (2).kvpreset");
    EXPECT_EQ(imported.assets, std::vector<std::string>{"irs/Room.wav"});

    // A session bundle ignores the track.
    imported = engine->importBundle(sessionBundle, 7);
    ASSERT_EQ(imported.error, "");
    // Two tracks became one, so the session was replaced and not merged. Index 7 would not exist
    // in either.
    EXPECT_EQ(engine->session().root()["tracks"].size(), 1u);
    EXPECT_EQ(engine->session().root()["ui"]["presetName"], "Whole");
}

TEST(EngineBundles, ImportNotesWhatReadingUpdated) {
    // A bare rig from before preset files: reading wraps it and says so.
    json const bare{{"nodes", json::array()}, {"connections", json::array()}};
    // Written without files, so that the preset alone decides the outcome.
    std::vector<std::byte> const bytes = kv::bundle::write(bare, {}).bytes;
    BundleFolders to;
    auto const engine = bundleEngine(to, bundleSession({json::array()}));
    kv::Engine::ImportedBundle const imported = engine->importBundle(bytes, 0);
    ASSERT_EQ(imported.error, "");
    // The number and the wording of the notes are left open; it matters only that the update is
    // reported.
    EXPECT_FALSE(imported.notes.empty());
    // 17 is the length of "presets/Imported/". The file name after it is not checked, since the
    // bare rig has no name of its own.
    EXPECT_EQ(imported.path.substr(0, 17), "presets/Imported/");
}

// Each case fails at a different point of the import and must leave the library folder uncreated
// and the session as it was.
TEST(EngineBundles, ImportFailuresWriteNothing) {
    BundleFolders from;
    kv::test::writeFile(from.user / "irs/Room.wav", roomWavText());
    auto const source =
        bundleEngine(from, bundleSession({json::array({bundledNode("x", {{"a", "irs/Room.wav"}})})}));
    std::vector<std::byte> const rigBundle =
        source->exportBundle(kv::preset::Kind::rig, bundleMeta("R"), 0).bytes;
    json newer = source->makePreset(kv::preset::Kind::rig, {}, 0);
    // A format number far above the current one: the archive still opens, and the preset in it is
    // refused.
    newer["format"] = 999;
    std::vector<std::byte> const newerBundle = kv::bundle::write(newer, {}).bytes;

    struct Case {
        char const* what;
        std::vector<std::byte> bytes;
        std::uint64_t track;
        bool library;
        // Only the start of the message, so a case can leave out the details that follow, as the
        // one ending in a colon does.
        std::string error;
    };
    // The last bundle is sound and carries a recording, so the track has to be checked before a
    // file is written. The session has tracks 0 and 1, which makes 2 the first index that does not
    // exist.
    Case const cases[] = {
        {"not a bundle", kv::test::byteVector("nope"), 0, true,
         "this is not a bundle: it is not a zip archive"},
        {"no user library", rigBundle, 0, false, "there is no user library to install the bundle in"},
        {"a preset that can't be opened", newerBundle, 0, true, "the bundle's preset can't be opened: "},
        {"a rig for a missing track", rigBundle, 2, true, "there is no track 2"},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        BundleFolders to;
        kv::EngineOptions options = to.options();
        if (!test.library) options.locations.userLibrary.clear();
        kv::Engine engine(bundleRegistry(), options);
        ASSERT_FALSE(engine.load(bundleSession({json::array(), json::array()})));
        // A copy taken before the import, so a change made and not undone shows up in the
        // comparison at the end.
        json const before = engine.session().root();
        kv::Engine::ImportedBundle const imported = engine.importBundle(test.bytes, test.track);
        // Cuts the message to the expected length; an import that wrongly succeeds gives an empty
        // string here and fails the check.
        EXPECT_EQ(imported.error.substr(0, test.error.size()), test.error) << imported.error;
        EXPECT_TRUE(imported.path.empty() && imported.name.empty() && imported.assets.empty());
        // This works because neither BundleFolders nor the loop creates the folder, so its
        // existence alone would prove a write.
        EXPECT_FALSE(std::filesystem::exists(to.user)) << "nothing written";
        EXPECT_EQ(engine.session().root(), before);
    }
}

}  // namespace

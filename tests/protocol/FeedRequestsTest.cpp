/*
 * Covers the feed requests: argument checks, a missing transport, and the installing of presets
 * and packs. Installs are reached by two roads. The feed.install request needs a transport, an
 * address and a refresh before it, while installDownload takes a finished download and skips the
 * fetching, which makes damaged or mismatched content easy to supply. The endpoint records a path
 * for an installed preset, and the tests compare that record with the files on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BridgeStage.h"
#include "kv/feed/FolderTransport.h"
#include "kv/feed/Sha256.h"
#include "kv/zip/WriteStored.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;
namespace fs = std::filesystem;

std::string const feedAddress = "https://feeds.example/index.json";
std::string const warmPreset = kv::test::bridge::rigPreset("Warm Lead").dump();

// Builds a pack as zip bytes in memory, with a manifest and one module named after the pack, so
// "acme" yields "acme.boost". The native variant adds a manifest entry and a matching file that
// holds plain text, so it could not be loaded as a library.
std::string packArchive(std::string const& id, bool native = false) {
    // The JSON object is left open here so that the native entry can still be added before the
    // closing brace.
    std::string header = R"({"id": ")" + id + R"(", "name": "Boosts", "version": "1.0", "author": "A", "license": "L")";
    if (native) header += R"(, "native": {"linux": "lib/boost.so"})";
    header += "}";
    std::vector<kv::zip::StoredFile> files{
        {"pack.json", kv::test::byteVector(header)},
        {"modules/boost.json",
         kv::test::byteVector(R"({"id": ")" + id + R"(.boost", "name": "B", "base": "core.utility.gain"})")}};
    if (native) files.push_back({"lib/boost.so", kv::test::byteVector("not a library")});
    std::vector<std::byte> const bytes = *kv::zip::writeStored(files);
    // The length is passed along because zip data contains zero bytes, at which a plain C string
    // would end.
    return std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

// Makes a download as if it had been fetched, with an empty error standing for success. The name
// is the same for presets and packs, which is why refusals of packs also speak of 'Warm Lead'.
kv::feed::Download downloaded(std::string const& id, std::string const& kind, std::string const& bytes) {
    kv::feed::Download download;
    download.item.id = id;
    download.item.kind = kind;
    download.item.name = "Warm Lead";
    download.item.version = "1.2";
    download.bytes = kv::test::byteVector(bytes);
    return download;
}

/// A stage with a packs folder beside the user library, and a feed folder served by the
/// folder transport in place of a server.
struct FeedStage : BridgeStage {
    // The base class is constructed before this member, so its `folder` can already be used here.
    fs::path feedFiles = folder / "feedfiles";

    // The options are changed while the base class is being built, before this struct's own
    // members exist. The packs path is therefore worked out from the options and not from the
    // stage.
    FeedStage()
        : BridgeStage(true, [](kv::EngineOptions& options) {
              options.nativeModules = false;
              options.packsFolder = options.locations.userLibrary.parent_path() / "packs";
          }) {}
    // Must stay in step with the packsFolder set in the constructor, or the file checks would look
    // in the wrong place.
    fs::path packs() const { return user.parent_path() / "packs"; }

    /// Lists one item with these bytes in the served index.
    void list(std::string const& id, std::string const& kind, std::string const& bytes) {
        kv::test::writeFile(feedFiles / "files" / id, bytes);
        // The hash and size are computed from the same bytes that were just written, so the entry
        // matches its file. The address is relative to the index.
        json const item = {{"id", id},         {"kind", kind},
                           {"name", "Warm Lead"}, {"version", "1.2"},
                           {"license", "CC0"},  {"url", "files/" + id},
                           {"sha256", kv::feed::sha256Hex(kv::test::bytesOf(bytes))},
                           {"size", bytes.size()}};
        // The index is written with this one item alone, so a second call drops the item listed
        // before.
        kv::test::writeFile(feedFiles / "index.json",
                            json{{"format", 1}, {"name", "Tones"}, {"items", json::array({item})}}.dump());
    }
};

TEST(FeedRequests, ArgumentsAreChecked) {
    FeedStage stage;
    // Null params and a value of the wrong type get the same answer as a missing argument. A
    // string with the wrong scheme gets a message of its own that quotes it.
    struct Case {
        char const* name;
        json params;
        std::string error;
    } const cases[] = {
        {"feed.setUrl", {{"url", 5}}, "'feed.setUrl' needs a 'url'"},
        {"feed.setUrl", nullptr, "'feed.setUrl' needs a 'url'"},
        {"feed.setUrl", {{"url", "http://feeds.example/"}},
         "'http://feeds.example/' does not start with https://: feeds are fetched over HTTPS only"},
        {"feed.install", nullptr, "'feed.install' needs an 'id'"},
        {"feed.install", {{"id", 5}}, "'feed.install' needs an 'id'"},
    };
    for (Case const& c : cases) EXPECT_EQ(stage.error(c.name, c.params), c.error) << c.name << " " << c.params;
}

TEST(FeedRequests, WithoutATransportNothingIsFetched) {
    FeedStage stage;
    // Setting the address needs no transport, so it succeeds and is kept. The refused refresh and
    // install that follow must leave this state as it is, which the last comparison shows.
    json const state = stage.value("feed.setUrl", {{"url", feedAddress}});
    EXPECT_EQ(state["url"], feedAddress);
    EXPECT_EQ(stage.value("feed.get"), state);
    EXPECT_EQ(stage.error("feed.refresh"), "this build cannot fetch a feed");
    EXPECT_EQ(stage.error("feed.install", {{"id", "warm"}}), "no feed has been read yet: refresh it first");
    EXPECT_EQ(stage.value("feed.get"), state);
}

TEST(FeedRequests, APresetInstalledTwiceKeepsItsPathAndComesBackWhenDeleted) {
    FeedStage stage;
    stage.endpoint->transport = kv::feed::folderTransport(stage.feedFiles);
    stage.list("warm", "preset", warmPreset);
    stage.value("feed.setUrl", {{"url", feedAddress}});
    json const state = stage.value("feed.refresh");
    ASSERT_EQ(state["feed"]["items"].size(), 1u) << state;

    json const first = stage.value("feed.install", {{"id", "warm"}});
    std::string const path = first["path"];
    EXPECT_EQ(first, (json{{"id", "warm"}, {"kind", "preset"}, {"version", "1.2"}, {"path", path},
                           {"modules", json::array()}}));
    EXPECT_TRUE(path.starts_with("presets/Community/")) << path;
    // The second install writes to the recorded path again instead of choosing a fresh name beside
    // the first file.
    EXPECT_EQ(stage.value("feed.install", {{"id", "warm"}})["path"], path);
    EXPECT_EQ(stage.endpoint->feed.installedPath("warm"), path);
    EXPECT_EQ(stage.value("feed.get")["feed"]["items"][0]["installed"], "1.2");

    // Now the record points at a file that is gone. The path may differ this time; what counts is
    // that the file exists again.
    fs::remove(stage.user / path);
    std::string const again = stage.value("feed.install", {{"id", "warm"}})["path"];
    EXPECT_TRUE(fs::is_regular_file(stage.user / again)) << again;
}

TEST(FeedRequests, ARecordedPathOutsideTheCommunityFolderIsNeverReplaced) {
    FeedStage stage;
    std::string const mine = kv::test::readText(stage.user / "presets/A.kvpreset");
    kv::feed::Download download = downloaded("warm", "preset", warmPreset);
    // Plants a record that points at one of the user's own presets. Following it would overwrite
    // that preset, so the install must pick a path in the Community folder and leave the text of
    // A.kvpreset unchanged.
    stage.endpoint->feed.recordInstalled(download.item, "presets/A.kvpreset");
    std::string const path = stage.endpoint->installDownload(download)["value"]["path"];
    EXPECT_TRUE(path.starts_with("presets/Community/")) << path;
    EXPECT_EQ(kv::test::readText(stage.user / "presets/A.kvpreset"), mine);
}

TEST(FeedRequests, RefusedDownloadsInstallAndRecordNothing) {
    FeedStage stage;
    // The bytes are a valid preset, so the error text alone must cause the refusal.
    kv::feed::Download failed = downloaded("warm", "preset", warmPreset);
    failed.error = "the server answered 404";
    struct Case {
        kv::feed::Download download;
        std::string error;
    } const cases[] = {
        {failed, "the server answered 404"},
        {downloaded("warm", "preset", "not json"), "'Warm Lead' is not a preset file"},
        {downloaded("warm", "preset", R"({"format": 1, "meta": {"name": "x"}})"), "'Warm Lead' is not a preset file"},
        {downloaded("acme", "pack", "not a zip"), "'Warm Lead' is not a pack file: "},
        {downloaded("acme", "pack", packArchive("other")),
         "'Warm Lead' holds the pack 'other', not the 'acme' the feed lists: it was not installed"},
        {downloaded("acme", "pack", packArchive("acme", true)),
         "'Warm Lead' holds native code, and a feed installs data only: it was not installed"},
    };
    for (Case const& c : cases) {
        json const reply = stage.endpoint->installDownload(c.download);
        ASSERT_EQ(reply["ok"], false) << reply;
        // Compared by its beginning, because the message about an unreadable pack goes on with a
        // detail after the colon.
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << reply;
        EXPECT_FALSE(reply.contains("code"));
        EXPECT_EQ(stage.endpoint->feed.installedPath(c.download.item.id), "");
    }
    // Checked after all the rows: a refusal must not even leave an empty folder behind.
    EXPECT_FALSE(fs::exists(stage.user / "presets/Community"));
    EXPECT_FALSE(fs::exists(stage.packs() / "acme"));
    EXPECT_TRUE(stage.engine->loadedPacks().empty());
}

TEST(FeedRequests, APackIsInstalledWithoutAPath) {
    FeedStage stage;
    json const reply = stage.endpoint->installDownload(downloaded("acme", "pack", packArchive("acme")));
    // The version comes from the feed's item, 1.2, and not from the manifest in the archive, which
    // says 1.0. A pack reports an empty path and lists its modules, the reverse of a preset.
    EXPECT_EQ(reply, (json{{"ok", true},
                           {"value",
                            {{"id", "acme"},
                             {"kind", "pack"},
                             {"version", "1.2"},
                             {"path", ""},
                             {"modules", json::array({"acme.boost"})}}}}));
    EXPECT_TRUE(fs::exists(stage.packs() / "acme" / "pack.json"));
}

}  // namespace

/*
 * Installs and lists packs through the 'pack.install' and 'pack.list' requests, with archives
 * built in memory and sent as base64. packData() makes an archive, PacksFolderStage gives the
 * engine a folder to install into, and the tests compare the replies with what is in that folder.
 * They cover the order of the argument checks, the consent native code needs, replacing a pack by
 * a newer one, and how broken packs are reported.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "BridgeStage.h"
#include "kv/base/Base64.h"
#include "kv/pack/Manifest.h"
#include "kv/zip/WriteStored.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;
namespace fs = std::filesystem;

/// A pack archive of `id` with one gain module per id in `modules`.
std::string packData(std::string const& id, std::vector<std::string> const& modules,
                     std::string const& version = "1.0", bool native = false,
                     std::string const& base = "core.utility.gain") {
    // The values are pasted into the JSON unescaped, so ids and versions must hold no quotes or
    // backslashes.
    std::string header = R"({"id": ")" + id + R"(", "name": "Boosts", "version": ")" + version +
                         R"(", "author": "Ann", "license": "CC0", "description": "Two boosts")";
    if (native) header += R"(, "native": {"linux": "lib/boost.so"})";
    header += "}";
    std::vector<kv::zip::StoredFile> files{{"pack.json", kv::test::byteVector(header)}};
    for (std::string const& module : modules)
        files.push_back({"modules/" + module + ".json",
                         kv::test::byteVector(R"({"id": ")" + module +
                                              R"(", "name": "Boost", "base": ")" + base + R"("})")});
    // The manifest names this path. The contents are plain text and no real library, so a test
    // that installs it needs a stage with native modules off.
    if (native) files.push_back({"lib/boost.so", kv::test::byteVector("not a library")});
    return kv::encodeBase64(*kv::zip::writeStored(files));
}

/// A stage with a packs folder beside the user library, whose native modules are never loaded.
struct PacksFolderStage : BridgeStage {
    PacksFolderStage()
        : BridgeStage(true, [](kv::EngineOptions& options) {
              options.nativeModules = false;
              // Must give the same folder as packsFolder() below. It is worked out from the
              // options because this runs while the base class is still being built.
              options.packsFolder = options.locations.userLibrary.parent_path() / "packs";
          }) {}
    fs::path packsFolder() const { return user.parent_path() / "packs"; }
};

TEST(PackRequests, NothingInstalledListsNothing) {
    PacksFolderStage stage;
    EXPECT_EQ(stage.value("pack.list"), (json{{"packs", json::array()}, {"problems", json::array()}}));
}

TEST(PackRequests, ArgumentsAndFileNamesAreChecked) {
    PacksFolderStage stage;
    std::string const needs = "'pack.install' needs 'name' and 'data'";
    // The rows pin the order: name and data first, then the ending, then base64, then the archive.
    // The ending matches in any case, so 'My Pack.KVPACK' gets as far as the base64 check, while a
    // name that is nothing but an ending is refused.
    struct Case {
        json params;
        std::string error;
    } const cases[] = {
        {nullptr, needs},
        {{{"name", "a.kvpack"}}, needs},
        {{{"name", "a.kvpack"}, {"data", 5}}, needs},
        {{{"name", "pack.zip.txt"}, {"data", ""}}, "'pack.zip.txt' is not a pack file (.kvpack or .zip)"},
        {{{"name", ".kvpack"}, {"data", ""}}, "'.kvpack' is not a pack file (.kvpack or .zip)"},
        {{{"name", "pack"}, {"data", ""}}, "'pack' is not a pack file (.kvpack or .zip)"},
        {{{"name", "My Pack.KVPACK"}, {"data", "abc"}}, "'data' is not base64"},
        {{{"name", "pack.Zip"}, {"data", "abc"}}, "'data' is not base64"},
        {{{"name", "pack.zip"}, {"data", "aGVsbG8="}}, "the file is not a pack: it is not a zip archive"},
    };
    for (Case const& c : cases) EXPECT_EQ(stage.call("pack.install", c.params), (json{{"ok", false}, {"error", c.error}}));
    EXPECT_FALSE(fs::exists(stage.packsFolder() / "acme"));
}

TEST(PackRequests, NativeCodeNeedsTheBooleanTrue) {
    PacksFolderStage stage;
    std::string const data = packData("acme", {"acme.boost"}, "1.0", true);
    json const refused = {{"ok", false}, {"error", kv::pack::nativeWarning("acme")}, {"code", "native-code"}};
    // Only the boolean true is consent; 1 and "true" are not converted. The null entry stands for
    // leaving the key out.
    for (json const& allow : {json(), json("true"), json(1), json(false), json::array({true})}) {
        json params = {{"name", "acme.kvpack"}, {"data", data}};
        if (!allow.is_null()) params["allowNative"] = allow;
        EXPECT_EQ(stage.call("pack.install", params), refused) << allow;
        EXPECT_FALSE(fs::exists(stage.packsFolder() / "acme"));
        EXPECT_EQ(stage.value("pack.list")["packs"], json::array());
    }
    json const installed =
        stage.value("pack.install", {{"name", "acme.kvpack"}, {"data", data}, {"allowNative", true}});
    // The module list is compared with itself, which leaves it open: the test pins the other
    // fields and the consent, not what a pack with an unloaded library offers.
    EXPECT_EQ(installed, (json{{"id", "acme"}, {"name", "Boosts"}, {"version", "1.0"}, {"native", true},
                               {"modules", installed["modules"]}}));
    EXPECT_TRUE(fs::exists(stage.packsFolder() / "acme" / "pack.json"));
}

TEST(PackRequests, InstalledPacksAreListedWithTheirModulesAndProblems) {
    PacksFolderStage stage;
    json const first = stage.value("pack.install", {{"name", "b.zip"}, {"data", packData("acme", {"acme.a", "acme.b"})}});
    EXPECT_EQ(first, (json{{"id", "acme"}, {"name", "Boosts"}, {"version", "1.0"}, {"native", false},
                           {"modules", {"acme.a", "acme.b"}}}));
    // The same id under another file name replaces the installed pack: acme.b is gone, acme.c is
    // new, and the list below holds one pack.
    json const newer =
        stage.value("pack.install", {{"name", "b.kvpack"}, {"data", packData("acme", {"acme.a", "acme.c"}, "2.0")}});
    EXPECT_EQ(newer["version"], "2.0");
    EXPECT_EQ(newer["modules"], json::array({"acme.a", "acme.c"}));

    // Written straight into the folder, past 'pack.install', so the engine is told to read the
    // folder again. Without a valid manifest the pack gets no entry in 'packs' and is reported in
    // the outer 'problems'.
    kv::test::writeFile(stage.packsFolder() / "junk" / "pack.json", "{");
    stage.engine->reloadPacks();
    json const listed = stage.value("pack.list");
    ASSERT_EQ(listed["packs"].size(), 1u);
    EXPECT_EQ(listed["packs"][0], (json{{"id", "acme"},
                                        {"name", "Boosts"},
                                        {"version", "2.0"},
                                        {"author", "Ann"},
                                        {"license", "CC0"},
                                        {"description", "Two boosts"},
                                        {"native", false},
                                        {"modules", {"acme.a", "acme.c"}},
                                        {"problems", json::array()}}));
    EXPECT_EQ(listed["problems"], json::array({"the pack in 'junk' was not loaded: pack.json is not valid JSON"}));
}

TEST(PackRequests, APackWhoseModulesFailIsListedWithItsProblems) {
    PacksFolderStage stage;
    std::string const data = packData("acme", {"acme.x"}, "1.0", false, "core.nothing");
    // The base module does not exist, yet the install succeeds. The pack is kept with no modules,
    // and the failure is listed under the pack's own 'problems'.
    EXPECT_EQ(stage.value("pack.install", {{"name", "n.kvpack"}, {"data", data}})["modules"], json::array());
    json const listed = stage.value("pack.list")["packs"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["modules"], json::array());
    EXPECT_EQ(listed[0]["problems"].size(), 1u) << listed;
}

}  // namespace

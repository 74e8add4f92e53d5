/*
 * Covers the requests around preset files: saving, opening, moving and removing module presets,
 * preloading, and exporting and importing. The tests send requests to a stage and compare the
 * replies with the files in its user library. Exported contents come back as base64 in the reply
 * and are also written to a file when 'save' is true. The naming of such files is tested through
 * the requests and on writeExport() directly. Refused requests must leave the session as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BridgeStage.h"
#include "kv/base/Base64.h"
#include "kv/modulepreset/ModulePreset.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;
namespace fs = std::filesystem;

// Shared by the rows of several requests, which refuse a negative, fractional or text track in the
// same words.
std::string const trackText = "'track' must be a whole number";

/// A rig of one node "n" of `module` between the input and the output.
json oneNodeRig(std::string const& module, json assets = json::object()) {
    json rig = kv::test::bridge::wireRig();
    rig["nodes"].push_back(json{{"id", "n"}, {"module", module}, {"assets", std::move(assets)}});
    rig["connections"] = json::array({json{{"from", "input"}, {"to", "n"}}, json{{"from", "n"}, {"to", "output"}}});
    return rig;
}

/// A stage whose first track plays one gain node "n".
struct GainStage : BridgeStage {
    // Loaded with the same request a page would send, so the node is part of the session before a
    // test begins. Tests can then name "n" without giving a 'track'.
    GainStage() {
        value("preset.load", {{"preset", kv::test::bridge::rigPreset("Gain", oneNodeRig("core.utility.gain"))}});
        settle();
    }
};

std::string decoded(json const& data) {
    std::optional<std::vector<std::byte>> const bytes = kv::decodeBase64(data.get<std::string>());
    // Bad data yields a text that no test expects, so a comparison fails readably instead of
    // reading through an empty optional.
    return bytes ? std::string(reinterpret_cast<char const*>(bytes->data()), bytes->size()) : "(not base64)";
}

TEST(PresetExtras, ArgumentsAreCheckedBeforeAnythingIsDone) {
    std::string const saveNeeds = "'modulePreset.save' needs a 'node' and a 'name', or a 'file'";
    // Taken from the reader itself, so the row checks that the reader's message is passed on
    // without repeating its wording.
    std::string const badFile = "not a module preset: " + kv::modulepreset::read(json{{"name", 5}}).error;
    // Rows with two faults pin the order of the checks. A missing name is reported before a bad
    // track, a given 'file' is read even when node and name are there too, and six paths with a
    // number among them fail on the type before the limit of 4.
    struct Case {
        char const* name;
        json params;
        std::string error;
    } const cases[] = {
        {"modulePreset.save", nullptr, saveNeeds},
        {"modulePreset.save", json::array(), saveNeeds},
        {"modulePreset.save", {{"node", "n"}, {"track", "x"}}, saveNeeds},
        {"modulePreset.save", {{"node", "n"}, {"name", "N"}, {"track", -1}}, trackText},
        {"modulePreset.save", {{"file", {{"name", 5}}}, {"node", "n"}, {"name", "N"}}, badFile},
        {"modulePreset.open", {{"path", "p"}}, "'modulePreset.open' needs a 'path' and a 'node'"},
        {"modulePreset.open", {{"path", "p"}, {"node", "n"}, {"track", 1.5}}, trackText},
        {"modulePreset.remove", json::object(), "'modulePreset.remove' needs a 'path'"},
        {"modulePreset.move", {{"name", "x"}}, "'modulePreset.move' needs a 'path'"},
        {"modulePreset.move", {{"path", "p"}, {"name", 5}}, "'modulePreset.move' needs a new 'name' or 'folder'"},
        {"preset.preload", json::object(), "'preset.preload' needs a list of 'paths'"},
        {"preset.preload", {{"paths", "a"}}, "'preset.preload' needs a list of 'paths'"},
        {"preset.preload", {{"paths", {"a", 1}}}, "each path is a string"},
        {"preset.preload", {{"paths", {"a", "b", "c", "d", "e", 1}}}, "each path is a string"},
        {"preset.preload", {{"paths", {"a", "b", "c", "d", "e"}}}, "at most 4 presets are preloaded at once"},
        {"preset.export", json::object(), "'preset.export' needs a 'kind'"},
        {"preset.export", {{"kind", "bank"}}, "a file to export is a 'rig', a 'session' or a 'module'"},
        {"preset.export", {{"kind", "module"}, {"node", "n"}},
         "a module preset to export needs a 'path', or a 'node' and a 'name'"},
        {"preset.export", {{"kind", "module"}, {"node", "n"}, {"name", "x"}, {"track", "0"}}, trackText},
        {"preset.export", {{"kind", "rig"}, {"track", 5}}, "there is no track 5"},
        {"bundle.export", json::object(), "'preset.make' needs a 'kind'"},
        {"bundle.import", {{"name", "a.kvbundle"}}, "'bundle.import' needs 'name' and 'data'"},
        {"bundle.import", {{"name", "a.kvbundle"}, {"data", "abc"}}, "'data' is not base64"},
        {"bundle.import", {{"name", "a.kvbundle"}, {"data", ""}, {"track", "1"}}, trackText},
    };
    BridgeStage stage;
    std::uint64_t const revision = stage.revision();
    for (Case const& c : cases) EXPECT_EQ(stage.error(c.name, c.params), c.error) << c.name << " " << c.params;
    // One stage serves the whole table, so a row that changed the session on its way to failing
    // would show here. The folder check below does the same for a module preset saved by mistake.
    EXPECT_EQ(stage.revision(), revision);
    EXPECT_FALSE(fs::exists(stage.user / "presets/modules"));

    std::string const notAZip = stage.error("bundle.import", {{"name", "a.kvbundle"}, {"data", "aGVsbG8="}});
    EXPECT_TRUE(notAZip.starts_with("'a.kvbundle' was not opened: ")) << notAZip;
    EXPECT_GT(notAZip.size(), std::string("'a.kvbundle' was not opened: ").size());
    EXPECT_TRUE(stage.error("modulePreset.list", {{"refresh", "yes"}}).starts_with("the engine failed: "));
}

TEST(PresetExtras, ModulePresetsAreSavedOpenedMovedAndRemoved) {
    GainStage stage;
    std::string const edge = "presets/modules/core.utility.gain/Edge.kvmodule";
    EXPECT_EQ(stage.value("modulePreset.save", {{"node", "n"}, {"name", "Edge"}, {"description", "bright"}}),
              (json{{"path", edge}}));
    json const listed = stage.value("modulePreset.list", {{"refresh", true}})["presets"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["path"], edge);
    EXPECT_EQ(listed[0]["source"], "user");
    EXPECT_EQ(listed[0]["preset"]["description"], "bright");

    // A file is always saved as a new one: "replace" is not used with it.
    std::string const before = kv::test::readText(stage.user / edge);
    json const file = listed[0]["preset"];
    // The file's preset is also called Edge, so the new file gets " (2)", and the text of the file
    // named in "replace" must stay as it was.
    EXPECT_EQ(stage.value("modulePreset.save", {{"file", file}, {"replace", edge}}),
              (json{{"path", "presets/modules/core.utility.gain/Edge (2).kvmodule"}}));
    EXPECT_EQ(kv::test::readText(stage.user / edge), before);

    EXPECT_TRUE(stage.value("modulePreset.open", {{"path", edge}, {"node", "n"}})["notes"].is_array());
    EXPECT_EQ(stage.error("modulePreset.open", {{"path", edge}, {"node", "gone"}, {"track", 0}}).empty(), false);
    std::string const lead = "presets/modules/core.utility.gain/Lead.kvmodule";
    // A new name without a folder keeps the preset in its folder and renames the file, so the old
    // path must be gone.
    EXPECT_EQ(stage.value("modulePreset.move", {{"path", edge}, {"name", "Lead"}}), (json{{"path", lead}}));
    EXPECT_FALSE(fs::exists(stage.user / edge));

    json const exported = stage.value("preset.export", {{"kind", "module"}, {"path", lead}});
    EXPECT_EQ(exported["name"], "Lead.kvmodule");
    EXPECT_EQ(exported["file"], "");
    std::string const contents = decoded(exported["data"]);
    EXPECT_EQ(exported["size"], contents.size());
    // The new name must be in the contents too, not only in the file name.
    EXPECT_EQ(json::parse(contents)["name"], "Lead");

    // With a node instead of a path, the export is taken from the loaded rig and needs no saved
    // preset. The colon and the slash in the name each become '-' in the file name.
    json const captured = stage.value("preset.export", {{"kind", "module"}, {"node", "n"}, {"name", "Now: a/b"}});
    EXPECT_EQ(captured["name"], "Now- a-b.kvmodule");
    EXPECT_EQ(json::parse(decoded(captured["data"]))["module"], "core.utility.gain");

    EXPECT_EQ(stage.value("modulePreset.remove", {{"path", lead}}), json::object());
    EXPECT_FALSE(fs::exists(stage.user / lead));
    EXPECT_EQ(stage.value("preset.preload", {{"paths", json::array()}}), json::object());
}

TEST(PresetExtras, ExportsAreSavedUnderFreeNamesOnlyWhenAsked) {
    BridgeStage stage;
    // The name holds a slash, which in a path would lead into a subfolder. Slash and colon are
    // replaced, so the file is 'Live-Set-1'.
    json const argument = {{"kind", "session"}, {"meta", {{"name", "Live/Set:1"}}}, {"save", true}};
    fs::path const exports = stage.user / "Exports";
    json const first = stage.value("preset.export", argument);
    EXPECT_EQ(first["name"], "Live-Set-1.kvpreset");
    EXPECT_EQ(first["file"], (exports / "Live-Set-1.kvpreset").string());
    std::string const contents = decoded(first["data"]);
    EXPECT_EQ(kv::test::readText(exports / "Live-Set-1.kvpreset"), contents);
    EXPECT_EQ(json::parse(contents)["kind"], "session");
    // Parsing the text and writing it again with an indent of 2 must give the same bytes, which
    // pins the layout of an exported file.
    EXPECT_EQ(json::parse(contents).dump(2), contents);

    EXPECT_EQ(stage.value("preset.export", argument)["file"], (exports / "Live-Set-1 (2).kvpreset").string());
    json unsaved = argument;
    // The text "yes" does not count as true, and it is no error either: the export is answered,
    // but no file is written. Leaving the key out does the same.
    unsaved["save"] = "yes";
    EXPECT_EQ(stage.value("preset.export", unsaved)["file"], "");
    unsaved.erase("save");
    EXPECT_EQ(stage.value("preset.export", unsaved)["file"], "");
    EXPECT_EQ(std::distance(fs::directory_iterator(exports), fs::directory_iterator()), 2);
}

TEST(PresetExtras, ExportWithEveryNameTakenFailsAndReplacesNothing) {
    BridgeStage stage;
    struct Case {
        char const* request;
        char const* folder;
        char const* ending;
        char const* text;
    } const cases[] = {
        {"preset.export", "Exports", ".kvpreset", "the file could not be written to "},
        {"bundle.export", "Bundles", ".kvbundle", "the bundle could not be written to "},
    };
    for (Case const& c : cases) {
        fs::path const folder = stage.user / c.folder;
        // The plain name and the numbers 2 to 99 make 99 files. With all of them taken, both
        // requests must fail rather than overwrite one or go on to "Full (100)".
        std::vector<fs::path> taken{folder / (std::string("Full") + c.ending)};
        for (int number = 2; number <= 99; ++number)
            taken.push_back(folder / ("Full (" + std::to_string(number) + ")" + c.ending));
        for (fs::path const& file : taken) kv::test::writeFile(file, "kept");
        json const argument = {{"kind", "session"}, {"meta", {{"name", "Full"}}}, {"save", true}};
        EXPECT_EQ(stage.call(c.request, argument), (json{{"ok", false}, {"error", c.text + folder.string()}}));
        for (fs::path const& file : taken) EXPECT_EQ(kv::test::readText(file), "kept") << file;
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 99);
    }
}

TEST(PresetExtras, WriteExportSkipsLinksAndFolders) {
    kv::test::TempFolder folder;
    fs::create_directories(folder / "A.kvpreset");
    // The link points to nothing, so fs::exists() would call this name free, and writing to it
    // could create 'nowhere' through the link. The folder and the link must both count as taken,
    // which leaves " (3)".
    fs::create_symlink(folder / "nowhere", folder / "A (2).kvpreset");
    EXPECT_EQ(kv::BridgeEndpoint::writeExport(folder.path(), "A", ".kvpreset", "text"),
              (folder / "A (3).kvpreset").string());
    EXPECT_EQ(kv::test::readText(folder / "A (3).kvpreset"), "text");
    EXPECT_FALSE(fs::exists(folder / "nowhere"));
    // A folder that is not there yet is no failure, and neither is an empty text.
    EXPECT_EQ(kv::BridgeEndpoint::writeExport(folder / "new", "B", ".kvbundle", ""),
              (folder / "new" / "B.kvbundle").string());
}

TEST(PresetExtras, BundleListsAMissingResponseAndImportsBack) {
    BridgeStage stage;
    stage.value("preset.load", {{"preset", kv::test::bridge::rigPreset(
                                               "Room", oneNodeRig("core.cab.cabinet", {{"a", "irs/Gone.wav"}}))}});
    json const bundle = stage.value("bundle.export", {{"kind", "rig"}, {"meta", {{"name", "Room"}}}, {"save", true}});
    EXPECT_EQ(bundle["name"], "Room.kvbundle");
    EXPECT_EQ(bundle["assets"], json::array());
    // A missing file does not fail the export. The bundle is made without it, and 'left' says what
    // was not packed and why.
    EXPECT_EQ(bundle["left"], json::array({json{{"path", "irs/Gone.wav"}, {"why", "it was not found"}}}));
    EXPECT_EQ(bundle["file"], (stage.user / "Bundles" / "Room.kvbundle").string());
    EXPECT_EQ(bundle["size"], fs::file_size(stage.user / "Bundles" / "Room.kvbundle"));

    // The reply's own data goes back in unchanged, so this checks that the import reads what the
    // export writes. No assets arrive because none were packed.
    json const imported = stage.value("bundle.import", {{"name", "Room.kvbundle"}, {"data", bundle["data"]}});
    EXPECT_EQ(imported["name"], "Room");
    EXPECT_TRUE(imported["path"].get<std::string>().starts_with("presets/Imported/")) << imported;
    EXPECT_EQ(imported["assets"], json::array());
    EXPECT_TRUE(imported["notes"].is_array());
}

}  // namespace

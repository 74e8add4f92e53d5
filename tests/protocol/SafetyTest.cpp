/*
 * Feeds preset and setlist requests with paths and folders that lead out of the library and checks
 * that nothing outside it changes. Snapshots of the outside folder and of the stage's top level
 * are taken first, then opening, saving and removing run over the lists, and the snapshots are
 * compared at the end. The removals come last, so that the opens and saves before them still find
 * their targets in place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BridgeStage.h"

namespace {

using kv::json;
using kv::test::bridge::BridgeStage;

/// Every entry below a folder (links not followed) with the bytes of each file.
std::map<std::string, std::string> contentsOf(std::filesystem::path const& root) {
    // A missing root gives an empty map instead of an exception from the iterator, so a folder
    // that vanished differs from one that had entries.
    std::map<std::string, std::string> result;
    if (!std::filesystem::exists(root)) return result;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string const relative = std::filesystem::relative(entry.path(), root).string();
        // Folders and links are recorded with empty text. Reading a link would pull in the bytes
        // of its target.
        result[relative] =
            entry.is_regular_file() && !entry.is_symlink() ? kv::test::readText(entry.path()) : "";
    }
    return result;
}

TEST(Safety, PagePathsStayInsideTheLibrary) {
    BridgeStage stage;
    std::filesystem::path const secretPreset = stage.outside / "Secret.kvpreset";
    std::filesystem::path const secretSetlist = stage.outside / "Secret.kvsetlist";
    // Covers parent steps, absolute paths, a link inside the library and backslashes as
    // separators. Putting "/" before the relative path gives the same absolute path again on
    // POSIX, but one without a drive on Windows.
    std::vector<std::string> const presetPaths = {
        "..",
        "../outside/Secret.kvpreset",
        "presets/../../outside/Secret.kvpreset",
        "presets/../../../outside/Secret.kvpreset",
        secretPreset.string(),
        "/" + secretPreset.relative_path().string(),
        "presets/Out.kvpreset",
        "presets\\..\\..\\outside\\Secret.kvpreset",
    };
    std::vector<std::string> const setlistPaths = {
        "..",
        "../outside/Secret.kvsetlist",
        "setlists/../../outside/Secret.kvsetlist",
        secretSetlist.string(),
        "setlists/Out.kvsetlist",
    };
    // The last entry looks harmless at its start: "a/.." cancels out, and the remaining "../.."
    // climbs two levels.
    std::vector<std::string> const folders = {
        "..", "../..", "../../outside", secretPreset.parent_path().string(), "/tmp", "a/../../.."};

    std::map<std::string, std::string> const outsideBefore = contentsOf(stage.outside);
    // Only the names directly in the stage's folder are kept, so a new or vanished entry at that
    // level shows up and changes further down do not.
    std::map<std::string, std::string> const rootBefore = [&] {
        std::map<std::string, std::string> top;
        for (auto const& entry : std::filesystem::directory_iterator(stage.folder.path()))
            top[entry.path().filename().string()] = "";
        return top;
    }();
    json const sessionBefore = stage.session();

    for (std::string const& path : presetPaths) {
        EXPECT_FALSE(stage.error("preset.open", json{{"path", path}}).empty()) << path;
        std::string const saved = stage.error("preset.save", json{{"kind", "rig"}, {"replace", path}});
        // Saving over the link inside the library replaces the link, never its target.
        if (path == "presets/Out.kvpreset" && saved.empty()) {
            EXPECT_FALSE(std::filesystem::is_symlink(stage.user / path));
        } else {
            // A refused save over the link ends up here too, so for the link both outcomes pass;
            // the other paths must be refused.
            EXPECT_FALSE(saved.empty()) << path;
        }
    }
    for (std::string const& folder : folders) {
        std::string const error = stage.error(
            "preset.save", json{{"kind", "rig"}, {"meta", {{"name", "Escape"}}}, {"folder", folder}});
        EXPECT_EQ(error, "'" + folder + "' can't be a folder for presets") << folder;
    }
    for (std::string const& path : setlistPaths) {
        EXPECT_FALSE(stage.error("setlist.open", json{{"path", path}}).empty()) << path;
        json const saved = json{{"setlist", {{"format", 1}, {"name", "Escape"}, {"steps", json::array()}}},
                                {"replace", path}};
        // The whole reply is needed here because the save may rightly succeed.
        json const reply = stage.call("setlist.save", saved);
        // Replacing a path that is no user setlist files a new one inside the library.
        if (reply["ok"] == true) {
            std::string const written = reply["value"]["path"];
            EXPECT_EQ(written.rfind("setlists/", 0), 0u) << path;
            EXPECT_TRUE(std::filesystem::is_regular_file(stage.user / written)) << path;
            EXPECT_FALSE(std::filesystem::is_symlink(stage.user / written)) << path;
            // Removing the new file lets the next path start without it.
            std::filesystem::remove(stage.user / written);
        }
    }
    // The session did not take the outside preset; only removals remain.
    EXPECT_EQ(stage.session()["tracks"], sessionBefore["tracks"]);
    // These replies are ignored on purpose. Removing the link itself may succeed; what counts is
    // the state outside, checked next.
    for (std::string const& path : presetPaths) (void)stage.call("preset.remove", json{{"path", path}});
    for (std::string const& path : setlistPaths) (void)stage.call("setlist.remove", json{{"path", path}});

    EXPECT_EQ(contentsOf(stage.outside), outsideBefore);
    std::map<std::string, std::string> rootAfter;
    for (auto const& entry : std::filesystem::directory_iterator(stage.folder.path()))
        rootAfter[entry.path().filename().string()] = "";
    EXPECT_EQ(rootAfter, rootBefore);
    // Two equal snapshots could both lack this file, so its presence is checked on its own.
    EXPECT_TRUE(std::filesystem::is_regular_file(secretPreset));
    EXPECT_TRUE(std::filesystem::is_regular_file(secretSetlist));
    // "Escape" is the name given in the saves above. A file here would mean that a folder had been
    // followed out of the library.
    EXPECT_FALSE(std::filesystem::exists(stage.folder / "Escape.kvpreset"));
}

}  // namespace

/*
 * Checks the rules that turn an asset path into places to look: which paths are accepted, how a
 * pack prefix is split off, which candidate files result and in what order, and how the searched
 * folders are worded for messages. Most of these tests compare plain path values and touch no
 * files; only the one for AssetLocations::under creates directories. The rest covers the user data
 * root, first through a lookup function handed in by the test and then through the real process
 * environment, which ScopedEnv changes and restores.
 */
#include "kv/assets/AssetLocations.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <map>

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(SafeAssetPath, FollowsTheRules) {
    struct Case {
        std::string text;
        bool safe;
    };
    // A path is refused for an empty part, a part that is just one or two dots, a leading slash, a
    // backslash, a colon or a NUL. "..a.wav" passes because its dots are only the start of a name,
    // and hidden names pass here although listing skips them. The s suffix keeps the NUL inside
    // the string; a plain literal would end at "irs/a".
    Case const cases[] = {
        {"", false},
        {"/irs/a.wav", false},
        {"irs//a.wav", false},
        {"irs/", false},
        {"./a.wav", false},
        {"irs/../a.wav", false},
        {"..", false},
        {"irs\\a.wav", false},
        {"C:a.wav", false},
        {"irs/a\0.wav"s, false},
        {"irs/a.wav", true},
        {"irs/..a.wav", true},
        {"irs/.hidden.wav", true},
        {"irs/My Cab (2).wav", true},
        {"@p1/irs/a.wav", true},
        {"@/a.wav", true},
        {"irs/caf\xC3\xA9.wav", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kv::isSafeAssetPath(c.text), c.safe);
    }
}

TEST(PackPath, SplitsOnlyQualifiedPaths) {
    auto const qualified = kv::packPathOf("@p1/irs/a.wav");
    ASSERT_TRUE(qualified);
    EXPECT_EQ(qualified->packId, "p1");
    EXPECT_EQ(qualified->inner, "irs/a.wav");
    // Refused are an empty pack id, an empty inner path, a missing slash and an at-sign that is
    // not the first character.
    for (std::string_view text : {"", "irs/a.wav", "@/a.wav", "@p1/", "@p1", "x@p1/a.wav"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(kv::packPathOf(text));
    }
}

namespace {

kv::AssetLocations fourFolders() {
    kv::AssetLocations locations;
    locations.userLibrary = "/data/Library";
    // The empty entry stands for no folder and has to be skipped. Joined with a path it would give
    // the relative "irs/a.wav", which depends on the working directory.
    locations.packFolders = {"/data/Packs/a", "", "/data/Packs/b"};
    locations.factoryFolder = "/factory";
    return locations;
}

}  // namespace

TEST(AssetLocations, SearchesUserLibraryThenPacksThenFactory) {
    kv::AssetLocations locations = fourFolders();
    EXPECT_EQ(locations.candidates("irs/a.wav"),
              (std::vector<fs::path>{"/data/Library/irs/a.wav", "/data/Packs/a/irs/a.wav", "/data/Packs/b/irs/a.wav",
                                     "/factory/irs/a.wav"}));
    locations.userLibrary.clear();
    // Two packs and the factory remain; neither the cleared library nor the empty pack entry
    // yields a candidate.
    EXPECT_EQ(locations.candidates("irs/a.wav").size(), 3u);
    EXPECT_TRUE(locations.candidates("../a.wav").empty());
    // An at-sign alone is no pack: a folder of that name in every asset folder.
    EXPECT_EQ(locations.candidates("@/a.wav").front(), fs::path("/data/Packs/a/@/a.wav"));
}

TEST(AssetLocations, PackQualifiedPathsLookOnlyInThatPack) {
    kv::AssetLocations locations = fourFolders();
    // No id is registered yet, so nothing is searched, although packFolders already holds two
    // packs.
    EXPECT_TRUE(locations.candidates("@p1/irs/a.wav").empty());
    EXPECT_EQ(locations.describe("@p1/irs/a.wav"), "the pack 'p1', which is not installed");
    locations.packFolderById["p1"] = "/data/Packs/b";
    // One candidate and no fallback: the library, the other pack and the factory are not consulted
    // for a qualified path.
    EXPECT_EQ(locations.candidates("@p1/irs/a.wav"), std::vector<fs::path>{"/data/Packs/b/irs/a.wav"});
    EXPECT_EQ(locations.describe("@p1/irs/a.wav"), "the pack 'p1'");
    EXPECT_TRUE(locations.candidates("@P1/irs/a.wav").empty());  // ids are case-sensitive
}

TEST(AssetLocations, DescribesTheSearchedFolders) {
    struct Case {
        bool user;
        std::vector<fs::path> packs;
        bool factory;
        std::string text;
    };
    // Empty pack entries are not counted, so {"", ""} reads like no packs and {"/a", ""} like one.
    // The last item is joined with "or", earlier ones with commas, and the pack count picks
    // singular or plural.
    Case const cases[] = {
        {false, {}, false, "no asset folders"},
        {false, {"/p"}, false, "1 pack folder"},
        {false, {"", ""}, false, "no asset folders"},
        {true, {}, true, "the user library or the factory content"},
        {true, {"/a", "/b", "/c"}, true, "the user library, 3 pack folders or the factory content"},
        {true, {"/a", ""}, false, "the user library or 1 pack folder"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        kv::AssetLocations locations;
        if (c.user) locations.userLibrary = "/u";
        locations.packFolders = c.packs;
        if (c.factory) locations.factoryFolder = "/f";
        EXPECT_EQ(locations.describe("irs/a.wav"), c.text);
    }
}

TEST(AssetLocations, UnderListsPackDirectoriesSorted) {
    kv::test::TempFolder root;
    fs::create_directories(root / "Packs/b");
    fs::create_directories(root / "Packs/a");
    fs::create_directories(root / "Packs/.hidden");
    kv::test::writeFile(root / "Packs/c", "not a folder");
    // A link to a directory counts as a pack, and so does the hidden folder; the plain file c does
    // not.
    fs::create_directory_symlink(root / "Packs/a", root / "Packs/link");

    auto const locations = kv::AssetLocations::under(root.path(), "/factory");
    EXPECT_EQ(locations.userLibrary, root / "Library");
    EXPECT_EQ(locations.factoryFolder, fs::path("/factory"));
    // Ids are not derived from the folder names, so "@a/..." finds nothing until packFolderById is
    // filled.
    EXPECT_TRUE(locations.packFolderById.empty());
    EXPECT_EQ(locations.packFolders,
              (std::vector<fs::path>{root / "Packs/.hidden", root / "Packs/a", root / "Packs/b", root / "Packs/link"}));

    kv::test::TempFolder empty;
    // With no Packs folder under the root the result is an empty list, not an error.
    EXPECT_TRUE(kv::AssetLocations::under(empty.path(), {}).packFolders.empty());
}

TEST(UserDataRoot, FollowsEachPlatformsRule) {
    using Env = std::map<std::string, std::string, std::less<>>;
    // Returns a lookup that owns its table, so these cases do not depend on the process
    // environment. The std::less<> in Env lets find take the string_view without building a
    // string.
    auto lookup = [](Env env) {
        return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
            auto const found = env.find(name);
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
    };
    struct Case {
        kv::Platform platform;
        Env env;
        std::optional<fs::path> root;
    };
    // On Windows a HOME alone gives no root, and on Linux XDG_DATA_HOME wins over HOME.
    // Platform(7) matches none of the platforms above and gives no root even with all three
    // variables set.
    Case const cases[] = {
        {kv::Platform::macOS, {{"HOME", "/Users/me"}}, fs::path("/Users/me/Library/Application Support/Korvel")},
        {kv::Platform::macOS, {}, std::nullopt},
        {kv::Platform::windows, {{"APPDATA", "C:/Users/me/AppData/Roaming"}, {"HOME", "/h"}},
         fs::path("C:/Users/me/AppData/Roaming/Korvel")},
        {kv::Platform::windows, {{"HOME", "/h"}}, std::nullopt},
        {kv::Platform::linux, {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, fs::path("/x/korvel")},
        {kv::Platform::linux, {{"HOME", "/h"}}, fs::path("/h/.local/share/korvel")},
        {kv::Platform::linux, {}, std::nullopt},
        {kv::Platform(7), {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}, {"APPDATA", "/a"}}, std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(int(c.platform));
        EXPECT_EQ(kv::userDataRoot(c.platform, lookup(c.env)), c.root);
    }
}

namespace {

/// Sets a variable for the scope's life and restores it (or its absence) afterwards.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value) : name(name) {
        // The old value is copied before setenv runs, since that call may invalidate the pointer
        // getenv returned.
        if (char const* old = std::getenv(name)) saved = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    // Not a copy: the name must outlive this object, as a string literal does.
    char const* name;
    // Empty optional means the variable was not set, which differs from set to an empty string, so
    // the destructor then removes it.
    std::optional<std::string> saved;
};

}  // namespace

TEST(UserDataRoot, ReadsTheProcessEnvironmentAndIgnoresEmptyValues) {
    // Only this process's environment changes; the real home folder is never touched.
    ScopedEnv const home("HOME", "/home/tester");
    {
        // An empty value counts as unset and the root falls back to HOME. The inner scope ends
        // this override before the next one starts.
        ScopedEnv const data("XDG_DATA_HOME", "");
        EXPECT_EQ(kv::userDataRoot(), fs::path("/home/tester/.local/share/korvel"));
    }
    ScopedEnv const data("XDG_DATA_HOME", "/data");
    EXPECT_EQ(kv::userDataRoot(), fs::path("/data/korvel"));
}

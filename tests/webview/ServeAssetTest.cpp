/*
 * Checks which file an address of the page leads to, and with which type, against real folders on
 * disk. The fixture lays out a user library, a pack and a factory folder with a secret beside
 * them, and the tests ask for addresses through one helper that turns the answer into text. The
 * tables pair each address with the expected body, where no value means refused. The last test
 * needs no folders: it checks the type chosen from a name alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "TempFolder.h"
#include "kv/assets/AssetLocations.h"
#include "kv/webview/ServeAsset.h"

namespace fs = std::filesystem;
using kv::test::TempFolder;
using kv::test::writeFile;
using namespace kv::webview;

namespace {

/// A user library, one pack and a factory folder, with a file outside all three.
class ContentFolders : public testing::Test {
protected:
    // The same name, faces/amp.svg, lies in the library and the factory folder with different
    // text, so the body served tells which folder won. The other names lie in one folder each.
    void SetUp() override {
        locations.userLibrary = folder / "Library";
        locations.packFolders = {folder / "Packs/Tweed"};
        locations.factoryFolder = folder / "Factory";
        // The pack is listed twice: in the list of pack folders, and under its id for addresses
        // that name it, as "@tweed" does.
        locations.packFolderById["tweed"] = folder / "Packs/Tweed";
        writeFile(folder / "Library/faces/amp.svg", "user face");
        writeFile(folder / "Factory/faces/amp.svg", "factory face");
        writeFile(folder / "Factory/faces/cab.webp", "factory cab");
        writeFile(folder / "Packs/Tweed/gear/knob.glb", "pack knob");
        writeFile(folder / "Factory/textures/dark wood.PNG", "wood");
        writeFile(folder / "Factory/textures/noise", "noise");
        writeFile(folder / "Factory/fonts/a.woff", "font");
        writeFile(folder / "Secrets/key.txt", "secret");
    }

    // Gives the body as text, or nothing when the address is refused. On a refusal the type is
    // left as the caller had it.
    std::optional<std::string> served(std::string_view path, std::string* mimeType = nullptr) const {
        auto const resource = serveAsset(path, locations);
        if (!resource) return std::nullopt;
        if (mimeType != nullptr) *mimeType = resource->mimeType;
        return std::string(resource->data.begin(), resource->data.end());
    }

    // The test framework builds a new fixture for each test, so links made in one test are not
    // there in the next.
    TempFolder folder;
    kv::AssetLocations locations;
};

}  // namespace

TEST_F(ContentFolders, ContentAddressesAreServedFromTheAssetFolders) {
    struct Case {
        std::string path;
        std::optional<std::string> body;
        std::string mimeType;
    };
    // The refused rows each break one rule. "dark%2" ends inside an escape and "%zz" is not
    // hexadecimal. "%2E%2E" decodes to "..", so the check for climbing out must see the decoded
    // path, and "%00" would put a zero byte in the name. An empty segment, an unknown pack id, a
    // folder, another prefix and a missing leading slash are refused too. Among the served rows,
    // "?v=2#top" is cut off before the lookup and "%40" counts as "@".
    Case const cases[] = {
        {"/content/faces/amp.svg", "user face", "image/svg+xml"},  // the user library first
        {"/content/faces/cab.webp?v=2#top", "factory cab", "image/webp"},
        {"/content/gear/knob.glb", "pack knob", "model/gltf-binary"},
        {"/content/@tweed/gear/knob.glb", "pack knob", "model/gltf-binary"},
        {"/content/%40tweed/gear/knob.glb", "pack knob", "model/gltf-binary"},
        {"/content/textures/dark%20wood.PNG", "wood", "image/png"},
        {"/content/textures/noise", "noise", "application/octet-stream"},
        {"/content/fonts/a.woff", "font", "application/octet-stream"},
        {"/content/textures/dark%2", std::nullopt, ""},
        {"/content/textures/dark%zzwood.PNG", std::nullopt, ""},
        {"/content/../Secrets/key.txt", std::nullopt, ""},
        {"/content/faces/../../Secrets/key.txt", std::nullopt, ""},
        {"/content/%2E%2E/Secrets/key.txt", std::nullopt, ""},
        {"/content/faces/amp.svg%00.png", std::nullopt, ""},
        {"/content//faces/amp.svg", std::nullopt, ""},
        {"/content/@other/gear/knob.glb", std::nullopt, ""},
        {"/content/faces", std::nullopt, ""},  // a folder
        {"/content/", std::nullopt, ""},
        {"/content", std::nullopt, ""},
        {"/assets/faces/amp.svg", std::nullopt, ""},
        {"content/faces/amp.svg", std::nullopt, ""},
    };
    for (Case const& c : cases) {
        std::string mimeType;
        EXPECT_EQ(served(c.path, &mimeType), c.body) << c.path;
        // A refused address leaves the type empty, so there is nothing to compare.
        if (c.body) {
            EXPECT_EQ(mimeType, c.mimeType) << c.path;
        }
    }
}

TEST_F(ContentFolders, ALinkOutOfItsFolderIsNotFollowed) {
    fs::create_symlink(folder / "Secrets/key.txt", folder / "Library/faces/stolen.svg");
    fs::create_directories(folder / "Packs/Tweed");
    fs::create_directory_symlink(folder / "Secrets", folder / "Library/linked");
    // The target exists and can be read, so a refusal here comes from where the link leads and not
    // from a missing file.
    EXPECT_EQ(served("/content/faces/stolen.svg"), std::nullopt);
    // Here the link is a folder in the middle of the path while key.txt itself is a plain file, so
    // checking the last part alone would not be enough.
    EXPECT_EQ(served("/content/linked/key.txt"), std::nullopt);
    // The user library's escaping link does not hide the factory's file either.
    fs::create_symlink(folder / "Secrets/key.txt", folder / "Library/faces/cab.webp");
    // The refused link counts as no match, and the search goes on to the factory folder.
    EXPECT_EQ(served("/content/faces/cab.webp"), "factory cab");
    // A link that stays inside its folder is fine.
    fs::create_symlink(folder / "Library/faces/amp.svg", folder / "Library/faces/alias.svg");
    EXPECT_EQ(served("/content/faces/alias.svg"), "user face");
}

TEST(AssetMimeType, ByLowerCasedExtension) {
    struct Case {
        std::string path;
        std::string mimeType;
    };
    // Only what follows the last dot of the file name counts, in lower case: "a.tar.Json" gives
    // "json". The dot in "dir.png/file" belongs to a folder, and "a." has an empty extension, so
    // both get the general type, as does an extension that is not known, such as "woff".
    Case const cases[] = {
        {"a.webp", "image/webp"},
        {"a.PNG", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},
        {"a.svg", "image/svg+xml"},
        {"a.json", "application/json"},
        {"a.glb", "model/gltf-binary"},
        {"a.ktx2", "image/ktx2"},
        {"a.woff2", "font/woff2"},
        {"a.woff", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"dir.png/file", "application/octet-stream"},
        {"a.", "application/octet-stream"},
        {"a.tar.Json", "application/json"},
    };
    for (Case const& c : cases) EXPECT_EQ(assetMimeType(c.path), c.mimeType) << c.path;
}

#include <gtest/gtest.h>

#include "BundleTestFiles.h"
#include "WavBytes.h"
#include "kv/bundle/Install.h"
#include "kv/bundle/Write.h"

namespace {

using kv::json;
using kv::test::bundle::assetFile;

/// The text of a small impulse response; other `first` values give other bytes.
std::string roomWav(int first = 1) {
    std::vector<std::byte> const bytes = kv::test::wavBytes(4, first);
    return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
}

/// A rig bundle naming "irs/Room.wav" (which it carries) and a pack's capture (which it
/// does not) in one node.
kv::bundle::Opened openedRoomBundle(std::string const& room = roomWav()) {
    json preset = kv::test::bundle::rigPresetNaming("irs/Room.wav");
    preset["rig"]["nodes"][0]["assets"]["capture"] = "@pack/caps/Lead.nam";
    std::vector<kv::bundle::File> const files{assetFile("irs/Room.wav", "ir", room)};
    kv::bundle::Opened opened = kv::bundle::read(kv::bundle::write(preset, files).bytes);
    EXPECT_EQ(opened.error, "");
    return opened;
}

TEST(BundleInstall, SavesTheFilesAndRewritesThePreset) {
    kv::test::TempFolder library;
    kv::bundle::Installed const installed = kv::bundle::install(openedRoomBundle(), library.path());
    ASSERT_EQ(installed.error, "");
    EXPECT_EQ(installed.paths, std::vector<std::string>{"irs/Room.wav"});
    EXPECT_EQ(kv::test::readText(library / "irs/Room.wav"), roomWav());
    json const& assets = installed.preset["rig"]["nodes"][0]["assets"];
    EXPECT_EQ(assets["ir"], "irs/Room.wav");
    EXPECT_EQ(assets["capture"], "@pack/caps/Lead.nam") << "a reference the bundle does not carry stays";
}

TEST(BundleInstall, ReusesAnIdenticalFileAndNamesAnotherOne) {
    kv::test::TempFolder library;
    kv::test::writeFile(library / "irs/Room.wav", roomWav());
    kv::bundle::Installed same = kv::bundle::install(openedRoomBundle(), library.path());
    ASSERT_EQ(same.error, "");
    EXPECT_EQ(same.paths, std::vector<std::string>{"irs/Room.wav"});
    EXPECT_FALSE(std::filesystem::exists(library / "irs/Room (2).wav"));

    kv::bundle::Installed other = kv::bundle::install(openedRoomBundle(roomWav(2)), library.path());
    ASSERT_EQ(other.error, "");
    EXPECT_EQ(other.paths, std::vector<std::string>{"irs/Room (2).wav"});
    EXPECT_EQ(other.preset["rig"]["nodes"][0]["assets"]["ir"], "irs/Room (2).wav");
    EXPECT_EQ(other.preset["assets"][0]["path"], "irs/Room (2).wav");
    EXPECT_EQ(kv::test::readText(library / "irs/Room (2).wav"), roomWav(2));
    EXPECT_EQ(kv::test::readText(library / "irs/Room.wav"), roomWav());
}

TEST(BundleInstall, Failures) {
    kv::test::TempFolder library;
    kv::bundle::Opened failedRead;
    failedRead.error = "the bundle's description is not JSON";
    // A file where the kind's folder belongs makes the import fail.
    kv::test::writeFile(library / "blocked/irs", "not a folder");
    struct Case {
        char const* what;
        kv::bundle::Opened const& opened;
        std::filesystem::path root;
        std::string error;
    };
    kv::bundle::Opened const good = openedRoomBundle();
    Case const cases[] = {
        {"no library", good, {}, "there is no user library to install the bundle's files in"},
        {"a failed read", failedRead, library.path(), "the bundle's description is not JSON"},
        {"a failed import", good, library / "blocked",
         "'irs/Room.wav' could not be saved: could not make the folder for ir files: "},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        kv::bundle::Installed const installed = kv::bundle::install(test.opened, test.root);
        EXPECT_EQ(installed.error.substr(0, test.error.size()), test.error) << installed.error;
        EXPECT_TRUE(installed.preset.is_null());
        EXPECT_TRUE(installed.paths.empty());
    }
}

}  // namespace

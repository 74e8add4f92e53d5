#include <gtest/gtest.h>

#include <cstdlib>

#include "TempFolder.h"
#include "kv/platform/Desktop.h"

namespace {

namespace fs = std::filesystem;

TEST(Desktop, RevealOfAMissingPathIsFalse) {
    kv::test::TempFolder temp;
    EXPECT_FALSE(kv::platform::reveal(temp / "no such file"));
}

TEST(Desktop, OpenUrlTakesOnlyHttps) {
    for (char const* address :
         {"http://example.com/", "file:///etc/passwd", "HTTPS://example.com/", "", "https:"}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(kv::platform::openUrl(address));
    }
}

TEST(Desktop, MoveToTrashMovesIntoTheUsersTrash) {
    // The test home lies on the temporary folder's file system, so GIO uses the home
    // trash under the test's XDG_DATA_HOME.
    fs::path const data = std::getenv("XDG_DATA_HOME");
    fs::path const file = fs::path(std::getenv("HOME")) / "take.wav";
    kv::test::writeFile(file, std::string_view("audio"));
    ASSERT_TRUE(kv::platform::moveToTrash(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(kv::test::readText(data / "Trash/files/take.wav"), "audio");
    EXPECT_FALSE(kv::platform::moveToTrash(file));
}

}  // namespace

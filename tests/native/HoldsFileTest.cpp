#include "kv/pack/HoldsFile.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// A pack folder beside an outside folder, with files and links of every sort.
class HoldsFile : public testing::Test {
protected:
    void SetUp() override {
        pack = root / "pack";
        fs::create_directories(pack / "lib");
        fs::create_directories(root / "outside");
        write(pack / "lib" / "a.so");
        write(pack / "..hidden.so");
        write(root / "outside" / "evil.so");
        fs::create_symlink(root / "outside" / "evil.so", pack / "lib" / "escape.so");
        fs::create_symlink("a.so", pack / "lib" / "alias.so");
        fs::create_directory_symlink(root / "outside", pack / "linked-dir");
        fs::create_directory_symlink(pack, root / "pack-link");
    }
    static void write(fs::path const& path) { std::ofstream(path) << "x"; }

    kv::test::TempFolder temp;
    fs::path const root = temp.path();
    fs::path pack;
};
}  // namespace

TEST_F(HoldsFile, AcceptsOnlyRegularFilesThatEndUpInsideThePack) {
    struct Case {
        char const* path;
        bool held;
    } const cases[] = {
        {"lib/a.so", true},
        {"..hidden.so", true},           // a name starting with dots is not a climb
        {"lib/alias.so", true},          // a link that stays inside
        {"lib/escape.so", false},        // a link that leads out
        {"linked-dir/evil.so", false},   // a linked folder that leads out
        {"lib/missing.so", false},
        {"lib", false},                  // a folder, not a file
        {"/lib/a.so", false},
        {"../outside/evil.so", false},
        {"lib/../lib/a.so", false},
        {"@pack/lib/a.so", false},
        {"", false},
        {"lib\\a.so", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kv::pack::holdsFile(pack, c.path), c.held);
    }
}

TEST_F(HoldsFile, ResolvesTheFolderToo) {
    // The pack reached through a link to its folder still holds its files.
    EXPECT_TRUE(kv::pack::holdsFile(root / "pack-link", "lib/a.so"));
    EXPECT_FALSE(kv::pack::holdsFile(root / "no-such-pack", "lib/a.so"));
}

TEST_F(HoldsFile, GivesTheResolvedFileToOpen) {
    auto const resolved = kv::pack::heldFile(root / "pack-link", "lib/alias.so");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, fs::canonical(pack / "lib" / "a.so"));
    EXPECT_FALSE(kv::pack::heldFile(pack, "lib/escape.so").has_value());
}

/*
 * Checks that the catcher's settings cope with odd or broken JSON and survive a trip through their
 * file. Values are read over given defaults, and the seconds are held within 30 to 300. The file
 * tests write, read back and compare the raw text, and check that a new version takes the place of
 * the old file.
 */
#include <gtest/gtest.h>

#include "TempFolder.h"
#include "kv/base/Json.h"
#include "kv/record/CatcherSettings.h"

namespace {

using kv::json;
using kv::record::CatcherSettings;

TEST(CatcherSettings, ReadsWhatItCanOverTheDefaults) {
    struct Case {
        char const* text;
        CatcherSettings read;
    };
    CatcherSettings const defaults{.on = true, .seconds = 60.0};
    // Numbers outside the range move to its nearer end: 20 gives 30 and 400 gives 300. A value of
    // the wrong type keeps the default, so "on": 0 does not count as false, and an array in place
    // of an object keeps both defaults.
    for (Case const test : {
             Case{R"({"on": false, "seconds": 90})", {false, 90.0}},
             Case{R"({"seconds": 20})", {true, 30.0}},
             Case{R"({"seconds": 400})", {true, 300.0}},
             Case{R"({"seconds": 45.5, "other": 1})", {true, 45.5}},
             Case{R"({"seconds": -1e300})", {true, 30.0}},
             Case{R"({"seconds": "60", "on": "no"})", {true, 60.0}},
             Case{R"({"seconds": null, "on": 0})", {true, 60.0}},
             Case{R"([{"on": false}])", {true, 60.0}},
             Case{"{broken", {true, 60.0}},
         }) {
        SCOPED_TRACE(test.text);
        // With these arguments parse returns a discarded value instead of throwing, so "{broken"
        // reaches fromJson too.
        EXPECT_EQ(CatcherSettings::fromJson(json::parse(test.text, nullptr, false), defaults), test.read);
    }
}

TEST(CatcherSettings, TheFileIsRewrittenAndReadBack) {
    kv::test::TempFolder root;
    // Nothing in this test makes the "data" folder, so the write has to see to it.
    auto const file = root / "data" / "RiffCatcher.json";
    CatcherSettings const defaults;
    EXPECT_EQ(kv::record::readCatcherSettings(file, defaults), defaults) << "a missing file leaves the defaults";
    CatcherSettings const written{.on = false, .seconds = 120.0};
    ASSERT_TRUE(kv::record::writeCatcherSettings(file, written));
    EXPECT_EQ(kv::record::readCatcherSettings(file, defaults), written);
    EXPECT_EQ(kv::test::readText(file), "{\n  \"on\": false,\n  \"seconds\": 120.0\n}\n");
    EXPECT_FALSE(kv::record::writeCatcherSettings(root.path(), written)) << "a folder is no file";
}

// The old file is replaced, never written into: a second name for it (a hard link) keeps
// the old settings, as the file itself would if the disk filled during the write.
TEST(CatcherSettings, TheOldFileIsReplacedNotWrittenInto) {
    kv::test::TempFolder root;
    auto const file = root / "RiffCatcher.json";
    ASSERT_TRUE(kv::record::writeCatcherSettings(file, CatcherSettings{.on = true, .seconds = 30.0}));
    std::string const old = kv::test::readText(file);
    std::filesystem::create_hard_link(file, root / "old.json");
    // Differs from the first version in both fields, so the old text cannot pass for the new one.
    ASSERT_TRUE(kv::record::writeCatcherSettings(file, CatcherSettings{.on = false, .seconds = 90.0}));
    EXPECT_EQ(kv::test::readText(root / "old.json"), old);
    EXPECT_EQ(kv::record::readCatcherSettings(file, {}), (CatcherSettings{.on = false, .seconds = 90.0}));
}

}  // namespace

/*
 * Checks the autosave folder through the files it leaves behind: an empty marker named "running"
 * that stands between `begin` and `end`, and the session file written by `save` and removed by
 * `discard`. `previous` reports both independently, so a session can be found after a clean quit
 * and a marker can be found without a session. Each test works in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "TempFolder.h"
#include "kv/autosave/Autosave.h"

namespace {

using kv::json;

// Seconds since the Unix epoch, the unit in which `savedAt` is compared.
constexpr std::int64_t savedSecond = 1700000000;

/// Gives the file a modification time of `savedSecond` and a half.
void stampSaved(std::filesystem::path const& file) {
    // The extra half second shows that `savedAt` drops the fraction: 1700000000.5 must read as
    // 1700000000.
    auto const at =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(savedSecond * 1000 + 500));
    // File times use a clock of their own, so the system time has to be converted first.
    std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(at));
}

TEST(Autosave, AFirstStartFindsNothingAndBeginMakesTheMarker) {
    kv::test::TempFolder root;
    kv::Autosave const autosave(root / "Autosave");
    kv::Autosave::Previous const found = autosave.previous();
    EXPECT_FALSE(found.session);
    // Zero stands for no saved time.
    EXPECT_EQ(found.savedAt, 0);
    EXPECT_FALSE(found.unfinished);
    EXPECT_FALSE(std::filesystem::exists(root / "Autosave")) << "nothing is touched before begin";

    autosave.begin();
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "Autosave/running"));
    EXPECT_EQ(std::filesystem::file_size(root / "Autosave/running"), 0u);
    EXPECT_TRUE(autosave.previous().unfinished);
    autosave.end();
    EXPECT_FALSE(std::filesystem::exists(root / "Autosave/running"));
    EXPECT_FALSE(autosave.previous().unfinished);
}

TEST(Autosave, SavedSessionReadsBackWithItsTime) {
    kv::test::TempFolder root;
    kv::Autosave const autosave(root.path());
    json const session{
        {"format", 1}, {"kind", "session"}, {"meta", {{"name", "Gig"}}}, {"session", {{"tracks", {1, 2}}}}};
    ASSERT_TRUE(autosave.save(session));
    EXPECT_EQ(kv::test::readText(root / "session.kvpreset"), session.dump()) << "compact, on one line";
    stampSaved(root / "session.kvpreset");
    kv::Autosave::Previous found = autosave.previous();
    EXPECT_EQ(found.session, session);
    EXPECT_EQ(found.savedAt, savedSecond);
    EXPECT_FALSE(found.unfinished) << "a session without the marker: a clean quit";

    autosave.discard();
    found = autosave.previous();
    EXPECT_FALSE(found.session);
    EXPECT_EQ(found.savedAt, 0);
}

TEST(Autosave, WhatThePreviousRunLeft) {
    // The wrapping {"a":" and "} take 6 + 2 = 8 bytes, so the file comes to exactly the limit.
    std::string const atLimit = "{\"a\":\"" + std::string(kv::Autosave::maxSessionBytes - 8, 'x') + "\"}";
    ASSERT_EQ(atLimit.size(), kv::Autosave::maxSessionBytes);
    struct Case {
        char const* what;
        bool marker;
        std::optional<std::string> file;
        bool session;
        std::int64_t savedAt;
    };
    // A file over the limit is reported as if absent, with time 0. A file within the limit that
    // does not parse, or holds something other than an object, gives no session but still reports
    // its time.
    Case const cases[] = {
        {"a marker without a session", true, std::nullopt, false, 0},
        {"16 MiB", true, atLimit, true, savedSecond},
        {"one byte more", true, atLimit + " ", false, 0},
        {"invalid JSON", true, "{\"a\":", false, savedSecond},
        {"an array", false, "[1, 2]", false, savedSecond},
        {"an object with a comment", true, "{} // x", false, savedSecond},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        kv::test::TempFolder root;
        if (test.marker) kv::test::writeFile(root / "running", "");
        if (test.file) {
            kv::test::writeFile(root / "session.kvpreset", *test.file);
            // Stamped after writing, because writing sets the modification time anew.
            stampSaved(root / "session.kvpreset");
        }
        kv::Autosave::Previous const found = kv::Autosave(root.path()).previous();
        EXPECT_EQ(found.unfinished, test.marker);
        EXPECT_EQ(found.session.has_value(), test.session);
        EXPECT_EQ(found.savedAt, test.savedAt);
    }
}

TEST(Autosave, EndAndDiscardOnMissingFilesDoNothing) {
    kv::test::TempFolder root;
    kv::Autosave const inFolder(root.path());
    kv::Autosave const nowhere(root / "missing");
    inFolder.end();
    inFolder.discard();
    nowhere.end();
    nowhere.discard();
    // Also shows that the calls on the missing folder did not create it.
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(Autosave, AFailedSaveReportsIt) {
    kv::test::TempFolder root;
    // A folder standing where the session file goes stops the rename; a file standing
    // where the folder goes stops everything.
    std::filesystem::create_directories(root / "blocked/session.kvpreset/inside");
    kv::test::writeFile(root / "file", "x");
    EXPECT_FALSE(kv::Autosave(root / "blocked").save(json::object()));
    EXPECT_FALSE(kv::Autosave(root / "file").save(json::object()));
    // The failed save must leave what stood in its way untouched.
    EXPECT_TRUE(std::filesystem::is_directory(root / "blocked/session.kvpreset/inside"));
}

}  // namespace

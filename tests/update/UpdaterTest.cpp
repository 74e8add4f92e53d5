// The updater's files, state, settings and checks, with a transport that answers from a
// table.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "UpdateTestSupport.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/host/SharedLogger.h"
#include "kv/update/Updater.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using kv::test::readText;
using kv::test::writeFile;

// The address the fixture gives the updater by default; the tests that need an updater with no
// address pass an empty one.
constexpr char checkAppcastUrl[] = "https://updates.example/korvel/appcast.json";
constexpr char checkFileUrl[] = "https://updates.example/korvel/Korvel-1.2.0.zip";
// The tests hand this in as the current time. It counts in seconds: a day is 86400 in the due
// cases below.
constexpr std::int64_t checkNow = 1800000000;

// GoogleTest builds a new fixture for each test, so every test starts with its own temporary
// folder, signing key and transport table. Nothing here creates the Updates folder; it appears
// only once an updater or a test writes into it.
class UpdaterCheck : public testing::Test {
protected:
    // An installed 1.0.0 on linux, with the public half of the key that offer() signs its
    // downloads with. Passing an empty url gives an updater with nowhere to look.
    kv::update::Updater::Options options(std::string url = checkAppcastUrl) const {
        return {updates, "1.0.0", std::move(url), "linux", key.publicKey(), root};
    }
    // Text that does not parse gives a null JSON value, so a comparison with the expected contents
    // fails instead of reading an empty optional.
    json file(char const* name) const {
        auto const value = kv::parseJson(readText(updates / name));
        return value ? *value : json();
    }
    // Puts a feed with a single release behind the appcast address. The version and channel go
    // into the release and into its download entry alike, so the two agree. The file's content is
    // the nine characters "zip bytes", which is where the size of 9 in a found offer comes from.
    void offer(std::string const& version, std::string const& channel = "stable") {
        json release = {{"version", version},
                        {"channel", channel},
                        {"downloads",
                         {{"linux", kv::test::downloadEntry(checkFileUrl, "zip bytes", &key, version,
                                                            kv::update::channelFromName(channel))}}}};
        transport.answer(checkAppcastUrl, json{{"format", 1}, {"releases", json::array({release})}}.dump());
    }

    // Members are initialised in the order they are declared, and the two paths below are made
    // from this folder, so it has to stay first.
    kv::test::TempFolder folder;
    fs::path const updates = folder / "Updates";
    fs::path const root = folder / "korvel";
    kv::test::SigningKey key;
    kv::test::TableTransport transport;
};

TEST_F(UpdaterCheck, AFreshInstallShowsNothing) {
    kv::update::Updater updater(options());
    // The whole state is compared, so a field added to it fails this test until it is listed here.
    json const expected = {{"version", "1.0.0"},   {"platform", "linux"},  {"url", checkAppcastUrl},
                           {"channel", "stable"},  {"autoCheck", false},   {"asked", false},
                           {"busy", nullptr},      {"checkedAt", nullptr}, {"error", nullptr},
                           {"available", nullptr}, {"staged", nullptr},    {"installOnQuit", false},
                           {"whatsNew", nullptr}};
    EXPECT_EQ(updater.state(), expected);
    EXPECT_FALSE(updater.due(checkNow));
    EXPECT_FALSE(updater.needsDownload());
    // Building an updater and asking for its state must leave the disk alone; the folder is made
    // by the first set() that saves something.
    EXPECT_FALSE(fs::exists(updates));
    // With no try on record, turning automatic checks on makes a check due at once. It also marks
    // the question as asked, and both values land in the settings file.
    EXPECT_EQ(updater.set({{"autoCheck", true}}), "");
    EXPECT_TRUE(updater.due(checkNow));
    EXPECT_EQ(file("settings.json"), (json{{"autoCheck", true}, {"asked", true}}));
    updater.setBusy("checking");
    EXPECT_EQ(updater.state()["busy"], "checking");
}

TEST_F(UpdaterCheck, SetChangesAllOrNothing) {
    kv::update::Updater updater(options());
    struct Case {
        json argument;
        std::string error;
    };
    // The channel name is matched exactly, so "Beta" is refused. The last row pairs a good channel
    // with a bad 'autoCheck': the good half must not be kept either, which the missing settings
    // file and the unchanged count below confirm.
    std::vector<Case> const cases = {
        {json("beta"), "'update.set' needs a 'channel' or 'autoCheck'"},
        {json::object(), "'update.set' needs a 'channel' or 'autoCheck'"},
        {json{{"channel", "Beta"}}, "the channel is 'stable' or 'beta'"},
        {json{{"channel", 1}}, "the channel is 'stable' or 'beta'"},
        {json{{"channel", "beta"}, {"autoCheck", "true"}}, "'autoCheck' is true or false"},
    };
    std::uint64_t const before = updater.changeCount();
    for (Case const& c : cases) EXPECT_EQ(updater.set(c.argument), c.error) << c.argument.dump();
    EXPECT_FALSE(fs::exists(updates / "settings.json"));
    EXPECT_EQ(updater.changeCount(), before);

    // An empty folder path means there is nowhere to keep files, and both set() and check() answer
    // with a message before doing anything else.
    kv::update::Updater homeless({{}, "1.0.0", checkAppcastUrl, "linux", key.publicKey(), root});
    EXPECT_EQ(homeless.set({{"channel", "beta"}}), "there is no folder to keep update settings in");
    EXPECT_EQ(homeless.check(transport.function(), checkNow), "there is no folder to keep updates in");
}

TEST_F(UpdaterCheck, SwitchingToStableDropsABetaOffer) {
    kv::update::Updater updater(options());
    ASSERT_EQ(updater.set({{"channel", "beta"}}), "");
    offer("1.2.0-rc.1", "beta");
    ASSERT_EQ(updater.check(transport.function(), checkNow), "");
    EXPECT_EQ(updater.state()["available"]["version"], "1.2.0-rc.1");
    // Setting the channel it already has must not throw the offer away.
    EXPECT_EQ(updater.set({{"channel", "beta"}}), "");
    EXPECT_FALSE(updater.state()["available"].is_null());
    // No new check runs here: the switch itself has to drop the offer, because a prerelease from
    // the beta channel is not for stable users.
    EXPECT_EQ(updater.set({{"channel", "stable"}}), "");
    EXPECT_TRUE(updater.state()["available"].is_null());
    EXPECT_EQ(updater.state()["channel"], "stable");
}

TEST_F(UpdaterCheck, IsDueADayAfterTheLastTry) {
    kv::update::Updater updater(options());
    ASSERT_EQ(updater.set({{"autoCheck", true}}), "");
    struct Case {
        json triedAt;
        bool due;
    };
    // The limit is exactly 86400 seconds: one second short of it is not due. A try in the future
    // is not due either. A time that is no number counts as no try, and INT64_MIN is there because
    // subtracting it from the current time would overflow a signed 64-bit integer.
    std::vector<Case> const cases = {
        {checkNow - 86399, false}, {checkNow - 86400, true}, {checkNow, false},
        {checkNow + 5, false},     {"yesterday", true},      {INT64_MIN, true},
    };
    for (Case const& c : cases) {
        // The file changes under a living updater and the answer changes with it, so due() has to
        // read the status anew rather than keep a copy.
        writeFile(updates / "status.json", json{{"triedAt", c.triedAt}}.dump());
        EXPECT_EQ(updater.due(checkNow), c.due) << c.triedAt.dump();
    }
    // Automatic checks are already on in the settings this updater shares with the first, so only
    // the empty address can make it not due.
    kv::update::Updater noAddress(options(""));
    EXPECT_FALSE(noAddress.due(checkNow));
    EXPECT_EQ(noAddress.check(transport.function(), checkNow),
              "this build has no address to look for updates at");
    // An empty function stands for a build without a transport; it must be reported and not
    // called.
    EXPECT_EQ(updater.check({}, checkNow), "this build cannot fetch updates");
}

TEST_F(UpdaterCheck, RecordsWhatACheckFound) {
    kv::update::Updater updater(options());
    offer("1.2.0");
    std::uint64_t const before = updater.changeCount();
    ASSERT_EQ(updater.check(transport.function(), checkNow), "");
    EXPECT_GT(updater.changeCount(), before);
    // One request only: a check reads the feed and leaves the zip for a later download.
    ASSERT_EQ(transport.asked->size(), 1u);
    EXPECT_EQ(transport.asked->front().url, checkAppcastUrl);
    // The feed is capped at 1 MiB (1024 * 1024 bytes), and redirects are off so that the answer
    // comes from the configured address itself.
    EXPECT_EQ(transport.asked->front().maxBytes, 1048576u);
    EXPECT_FALSE(transport.asked->front().followRedirects);
    json const state = updater.state();
    EXPECT_EQ(state["checkedAt"], checkNow);
    // The feed gives no date, notes or page; they come out as empty texts, not as null.
    EXPECT_EQ(state["available"], (json{{"version", "1.2.0"},
                                        {"channel", "stable"},
                                        {"date", ""},
                                        {"notes", ""},
                                        {"page", ""},
                                        {"size", 9}}));
    EXPECT_EQ(file("status.json")["triedAt"], checkNow);
    EXPECT_TRUE(updater.needsDownload());

    // A failing transport keeps the last success and says why.
    transport.refuse(checkAppcastUrl, "the server answered 500");
    EXPECT_EQ(updater.check(transport.function(), checkNow + 10),
              "could not look for updates: the server answered 500");
    // The time of the try moves on even when the check fails, and due() goes by that time, so a
    // broken server is not asked again until a day later.
    json const status = file("status.json");
    EXPECT_EQ(status["triedAt"], checkNow + 10);
    EXPECT_EQ(status["checkedAt"], checkNow);
    EXPECT_EQ(status["error"], "could not look for updates: the server answered 500");
    EXPECT_EQ(updater.state()["available"]["version"], "1.2.0");

    // An unknown format is an error and not an empty result, so the 1.2.0 offer survives although
    // this feed lists no releases.
    transport.answer(checkAppcastUrl, "{\"format\": 3, \"releases\": []}");
    EXPECT_EQ(
        updater.check(transport.function(), checkNow + 20),
        "the update feed is format 3; this version of Korvel reads format 1 (download the newest version by "
        "hand)");
    EXPECT_EQ(updater.state()["available"]["version"], "1.2.0");

    // Nothing newer: the offer and any download of it go; the error is cleared.
    writeFile(updates / "staged.json", json{{"version", "1.2.0"}}.dump());
    writeFile(updates / "staged/Korvel-1.2.0.zip", std::string_view("zip bytes"));
    // Older than the running 1.0.0, so the check succeeds without finding an update.
    offer("0.9.0");
    EXPECT_EQ(updater.check(transport.function(), checkNow + 30), "");
    EXPECT_TRUE(updater.state()["available"].is_null());
    EXPECT_TRUE(updater.state()["error"].is_null());
    EXPECT_FALSE(fs::exists(updates / "staged.json"));
    EXPECT_FALSE(fs::exists(updates / "staged"));
    EXPECT_FALSE(updater.needsDownload());
}

TEST_F(UpdaterCheck, LogsUpdateFilesThatCouldNotBeWritten) {
    // A plain file where a parent folder is needed blocks the write whoever runs the test; removed
    // write permission would not stop root.
    writeFile(folder / "blocked", std::string_view("a file where the Updates folder should be"));
    kv::update::Updater updater(
        {folder / "blocked/Updates", "1.0.0", checkAppcastUrl, "linux", key.publicKey(), root});
    auto const log = kv::sharedLogger::get();
    // The failed write does not fail the call: set() still returns no error, and the log is the
    // only place the failure shows.
    ASSERT_EQ(updater.set({{"autoCheck", true}}), "");
    // The logger is shared and only its newest line is read, so nothing may log between set() and
    // here.
    std::string const last = log->recent(1).front();
    EXPECT_NE(
        last.find("warning[update] could not write " + (folder / "blocked/Updates/settings.json").string()),
        std::string::npos)
        << last;
}

}  // namespace

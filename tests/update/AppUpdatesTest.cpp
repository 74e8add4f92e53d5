// The app's update part against the loopback HTTPS server, whose certificate authority
// only these tests trust: checks and downloads on the worker, the update requests, and
// installing at launch and on quit (the install command is recorded, not run).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "TempFolder.h"
#include "TestCertificates.h"
#include "UpdateTestSupport.h"
#include "kv/app/AppUpdates.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"

namespace {

namespace fs = std::filesystem;
using kv::json;
using kv::app::AppUpdates;
using kv::test::CannedAnswer;
using kv::test::LoopbackServer;

// Drives the update part from outside, through its named requests and its launch and quit calls,
// while a local server plays the publisher's side. The fixture builds an install folder, a signing
// key and certificates, and options() hands these to a part together with callbacks that note
// commands and revealed files. A typical test serves an appcast and a file, starts a check, joins
// the worker and then reads the state or the noted commands. Parts made from the same fixture
// share one Updates folder, so a later part picks up what an earlier one staged.
std::string const partBody(300, 'p');

/// What the part asked to start.
struct Started {
    // Guards both lists, so that the callbacks can fill them from whatever thread the part calls
    // on while the test reads.
    std::mutex mutex;
    std::vector<std::vector<std::string>> commands;  // the program, then the arguments
    std::vector<fs::path> revealed;
};

// Polls for about ten seconds (400 rounds of 25 ms) plus the time the condition itself takes. The
// call after the loop catches a change made during the last sleep.
bool waitUntil(std::function<bool()> const& condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return condition();
}

// The members at the end are built in the order they are declared: root and authority need folder,
// and server needs certificates, so that order must stay. A part is a local of its test and is
// therefore destroyed before the server and the folder it works with.
class AppUpdatesPart : public testing::Test {
protected:
    AppUpdatesPart() { kv::test::makeInstallFolder(root, "1.0.0"); }

    AppUpdates::Options options(std::string appcastUrl) {
        AppUpdates::Options made;
        made.folder = folder / "Updates";
        made.appcastUrl = std::move(appcastUrl);
        made.publicKey = key.publicKey();
        made.installRoot = root;
        made.caFile = authority;
        // The callback holds its own share of the record, which stays valid however long the part
        // keeps the callback. Returning true reports a successful start.
        made.start = [started = started](std::string const& program,
                                         std::vector<std::string> const& arguments) {
            std::lock_guard lock(started->mutex);
            started->commands.push_back({program});
            started->commands.back().insert(started->commands.back().end(), arguments.begin(),
                                            arguments.end());
            return true;
        };
        made.reveal = [started = started](fs::path const& file) {
            std::lock_guard lock(started->mutex);
            started->revealed.push_back(file);
            return true;
        };
        // A fixed number that the quit test can recognise among the arguments of the install
        // command.
        made.processId = 4242;
        return made;
    }
    /// Serves an appcast offering `version` with a download of `body` (in slow pieces
    /// when asked).
    void serve(std::string const& version, std::string const& body, bool slowFile = false,
               bool slowAppcast = false) {
        std::string const path = "/files/Korvel-" + version + ".zip";
        // The entry is made from this body with the key whose public half options() passes on, so
        // file and entry fit each other until a test rewrites the file.
        CannedAnswer appcast = CannedAnswer::text(
            kv::test::appcastOf(version, kv::test::downloadEntry(server.url(path), body, &key, version)));
        // Sixteen bytes a second: an appcast of 320 bytes would take about 20 seconds.
        if (slowAppcast) {
            appcast.pieceBytes = 16;
            appcast.pause = std::chrono::milliseconds(1000);
        }
        server.answer("/appcast.json", appcast);
        CannedAnswer file = CannedAnswer::text(body);
        // The 300 bytes of partBody go out as three pieces with pauses of a second, which keeps
        // the download phase open long enough to be seen.
        if (slowFile) {
            file.pieceBytes = 100;
            file.pause = std::chrono::milliseconds(1000);
        }
        server.answer(path, file);
    }
    json stateOf(AppUpdates& part) { return part.handle("update.get", nullptr)["value"]; }
    /// Checks, downloads and asks for the install of `version`.
    void stageAndRequest(AppUpdates& part, std::string const& version) {
        serve(version, partBody);
        ASSERT_TRUE(part.startCheck());
        // The worker must be done before the state is read. One join covers both the check and the
        // download that follows it.
        part.join();
        ASSERT_EQ(stateOf(part)["staged"]["version"], version) << stateOf(part).dump();
        // This leaves a request behind; the command starts later, from installAtLaunch() or
        // installOnQuit().
        ASSERT_EQ(part.handle("update.install", nullptr)["ok"], true);
    }
    std::vector<std::vector<std::string>> commands() {
        // The copy is made under the lock, so the caller can go through it without holding the
        // mutex.
        std::lock_guard lock(started->mutex);
        return started->commands;
    }

    kv::test::TempFolder folder;
    fs::path const root = folder / "korvel";
    kv::test::SigningKey key;
    kv::test::TestCertificates certificates;
    LoopbackServer server{certificates.server()};
    fs::path const authority = certificates.writeAuthority(folder / "authority.pem");
    std::shared_ptr<Started> started = std::make_shared<Started>();
};

TEST_F(AppUpdatesPart, ChecksThenDownloadsOnOneWorker) {
    AppUpdates part(options(server.url("/appcast.json")));
    serve("1.2.0", partBody, true);
    json const reply = part.handle("update.check", nullptr);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["value"]["busy"], "checking");
    ASSERT_TRUE(waitUntil([&] { return stateOf(part)["busy"] == "downloading"; }));

    // A second request while the download runs starts nothing and shows the work.
    json const again = part.handle("update.check", nullptr);
    EXPECT_EQ(again["ok"], true);
    EXPECT_EQ(again["value"]["busy"], "downloading");
    // The result tells whether a new worker was started, which is refused while the first one is
    // busy.
    EXPECT_FALSE(part.startCheck());
    part.join();

    json const state = stateOf(part);
    EXPECT_TRUE(state["busy"].is_null());
    EXPECT_EQ(state["available"]["version"], "1.2.0");
    EXPECT_EQ(state["staged"]["version"], "1.2.0");
    EXPECT_EQ(state["staged"]["kind"], "replace");
    EXPECT_EQ(server.requests().size(), 2u);  // the appcast and the file, once each
}

TEST_F(AppUpdatesPart, FetchesOnlyHttps) {
    LoopbackServer plain;
    plain.answer("/appcast.json", CannedAnswer::text("{}"));
    AppUpdates part(options(plain.url("/appcast.json")));
    // The check still starts, because the address is judged on the way: the refusal comes back as
    // the state's error, and the server sees no request at all.
    ASSERT_TRUE(part.startCheck());
    part.join();
    EXPECT_EQ(stateOf(part)["error"], "could not look for updates: only https addresses are fetched");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(AppUpdatesPart, AnswersTheUpdateRequests) {
    AppUpdates noAddress(options(""));
    // Without an address the refusal is in the reply itself, unlike the plain http case, where it
    // shows up in the state after the check.
    EXPECT_EQ(noAddress.handle("update.check", nullptr),
              (json{{"ok", false}, {"error", "this build has no address to look for updates at"}}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(noAddress.handle("update.install", nullptr),
              (json{{"ok", false}, {"error", "there is no update downloaded to install"}}));
    EXPECT_EQ(noAddress.handle("update.set", {{"channel", "nightly"}}),
              (json{{"ok", false}, {"error", "the channel is 'stable' or 'beta'"}}));
    // Both settings go in one request, and the reply shows the state after the change. After it,
    // 'asked' is true as well.
    json const set = noAddress.handle("update.set", {{"channel", "beta"}, {"autoCheck", true}});
    EXPECT_EQ(set["ok"], true);
    EXPECT_EQ(set["value"]["channel"], "beta");
    EXPECT_EQ(set["value"]["asked"], true);
    EXPECT_EQ(noAddress.handle("update.dismiss", nullptr)["ok"], true);
    EXPECT_EQ(noAddress.handle("update.later", nullptr),
              (json{{"ok", false}, {"error", "unknown request 'update.later'"}}));
    // Each advertised name must reach a handler. Other errors are accepted, and a reply without an
    // error gives the empty string, so just the unknown-request answer fails.
    for (std::string_view const name : AppUpdates::requestNames)
        EXPECT_NE(noAddress.handle(name, json::object()).value("error", ""),
                  "unknown request '" + std::string(name) + "'");
}

TEST(AppUpdatesDefaults, ABuildWithoutSettingsNeverLooksForUpdates) {
    AppUpdates::Options const defaults = AppUpdates::defaults();
    // XDG_CONFIG_HOME must be set before this runs, since getenv() gives null otherwise and a path
    // cannot be built from null.
    EXPECT_EQ(defaults.folder, fs::path(std::getenv("XDG_CONFIG_HOME")) / "Korvel/Updates");
    EXPECT_EQ(defaults.appcastUrl, "");
    EXPECT_EQ(defaults.publicKey, "");
    EXPECT_TRUE(defaults.caFile.empty());
    AppUpdates part;
    EXPECT_EQ(part.handle("update.check", nullptr)["error"],
              "this build has no address to look for updates at");
    EXPECT_FALSE(part.installAtLaunch());
    EXPECT_FALSE(part.installOnQuit());
}

TEST_F(AppUpdatesPart, ShowsAManualUpdateInsteadOfInstallingIt) {
    fs::remove(root / kv::update::installMarker);  // a system install: updates by hand
    AppUpdates part(options(server.url("/appcast.json")));
    serve("1.2.0", partBody);
    ASSERT_TRUE(part.startCheck());
    part.join();
    json const reply = part.handle("update.install", nullptr);
    EXPECT_EQ(reply["ok"], true);
    // The request succeeds, yet nothing is planned for quitting: the downloaded file is shown to
    // the user instead.
    EXPECT_EQ(reply["value"]["installOnQuit"], false);
    std::lock_guard lock(started->mutex);
    ASSERT_EQ(started->revealed.size(), 1u);
    EXPECT_EQ(started->revealed.front(), folder / "Updates/staged/Korvel-1.2.0.zip");
}

TEST_F(AppUpdatesPart, QuittingStopsASlowTransferAndStillInstalls) {
    AppUpdates part(options(server.url("/appcast.json")));
    stageAndRequest(part, "1.2.0");
    // Replaces the quick answer at the same address, so the next check hangs in the appcast
    // transfer while the update staged before stays requested.
    serve("1.2.0", partBody, false, true);  // an appcast that takes many seconds to arrive
    ASSERT_TRUE(part.startCheck());
    // Staging made two requests, the appcast and the file. The third proves that the slow transfer
    // has begun before the quit is timed.
    ASSERT_TRUE(server.waitForRequests(3, std::chrono::seconds(10)));

    auto const quitStart = std::chrono::steady_clock::now();
    EXPECT_TRUE(part.installOnQuit());
    // Far below the transfer's own length; the transport looks at the flag every 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - quitStart, std::chrono::seconds(5));

    auto const started = commands();
    ASSERT_EQ(started.size(), 1u);
    std::vector<std::string> const& command = started.front();
    // The program and eight arguments. Entries 1 and 2 are not compared here.
    ASSERT_EQ(command.size(), 9u);
    EXPECT_EQ(command[0], "/bin/sh");
    EXPECT_EQ(command[3], "korvel-update");
    EXPECT_EQ(command[4], "4242");
    EXPECT_EQ(command[5], (folder / "Updates/staged/Korvel-1.2.0.zip").string());
    EXPECT_EQ(command[6], root.string());
    // This argument is 0 for an install on quit and 1 for one at launch, as the launch test shows.
    EXPECT_EQ(command[7], "0");
    // The hash the script checks its own copy of the archive against.
    EXPECT_EQ(command[8], kv::feed::sha256Hex(kv::test::bytesOf(
                              kv::test::readText(folder / "Updates/staged/Korvel-1.2.0.zip"))));
    EXPECT_FALSE(part.handle("update.get", nullptr)["value"]["installOnQuit"]);
}

TEST_F(AppUpdatesPart, InstallsARequestedUpdateAtLaunch) {
    {
        // The inner scope ends the first part before the next one opens the same folder, as
        // between two runs of the app. The request therefore has to survive on disk.
        AppUpdates first(options(server.url("/appcast.json")));
        stageAndRequest(first, "1.2.0");
    }
    AppUpdates next(options(server.url("/appcast.json")));
    EXPECT_TRUE(next.installAtLaunch());
    auto const started = commands();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started.front().at(7), "1");
    // The attempt is recorded: a second launch of the same version reports it.
    AppUpdates third(options(server.url("/appcast.json")));
    // dump() turns a null error into the text "null", so a missing error fails the comparison
    // instead of throwing.
    EXPECT_NE(json(stateOf(third)["error"]).dump().find("did not install"), std::string::npos);
    EXPECT_FALSE(third.installAtLaunch());
}

TEST_F(AppUpdatesPart, StartsNoScriptForAChangedFileOrAnUnsafeFolder) {
    AppUpdates part(options(server.url("/appcast.json")));
    stageAndRequest(part, "1.2.0");
    fs::path const file = folder / "Updates/staged/Korvel-1.2.0.zip";
    // 299 letters and an X make 300 bytes again, so the size still fits and the content alone
    // gives the change away.
    kv::test::writeFile(file, std::string(299, 'p') + "X");
    EXPECT_FALSE(part.installAtLaunch());
    // The original bytes go back first, so that the file matches its entry again when the install
    // marker is taken away.
    kv::test::writeFile(file, partBody);
    fs::remove(root / kv::update::installMarker);
    EXPECT_FALSE(part.installOnQuit());
    EXPECT_TRUE(commands().empty());
}

}  // namespace

/*
 * Drives a session's feed requests from end to end: an address is set, the index is fetched over
 * TLS from a server of the test, and a listed item is installed into the user library or the
 * engine's packs. Replies reach the tests through a collector that fills while the main loop is
 * run, since the fetching is done on worker threads. The refusals, the overlap of two refreshes
 * and the end of a session in the middle of a transfer are covered as well. The last test puts a
 * blocking function in place of the transport, to fix the exact moment at which the session ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "LoopbackServer.h"
#include "TempFolder.h"
#include "TestCertificates.h"
#include "UiSessionHarness.h"
#include "kv/base/Json.h"
#include "kv/feed/Sha256.h"
#include "kv/host/PluginCore.h"
#include "kv/host/UiSession.h"

namespace {

using kv::json;
using kv::host::PluginCore;
using kv::host::PluginKind;
using kv::host::UiSession;
using kv::host::UiSessionOptions;
using kv::test::CannedAnswer;
using kv::test::Replies;
namespace fs = std::filesystem;

std::string presetText(std::string const& name) {
    return json{{"format", 1},
                {"kind", "rig"},
                {"meta", {{"name", name}}},
                {"rig",
                 {{"nodes", json::array()},
                  {"connections", json::array({json{{"from", "input"}, {"to", "output"}}})}}}}
        .dump();
}

/// A connected session whose transport trusts the authority of a TLS feed server of the
/// test's own. The session's user library lives in the test's temporary home, which the
/// tests of this executable share, so each test uses item ids of its own.
class FeedSession : public testing::Test {
protected:
    // The certificates must exist before the server is built from them, and the authority file
    // must be written before the session gets its path. The checks made in here are EXPECT ones
    // because an ASSERT returns from its function, which a constructor cannot do that way.
    FeedSession() : server(certificates.server()), core(PluginKind::effect, "Standalone", "") {
        UiSessionOptions options;
        options.hostName = "standalone";
        options.testing.caFile = certificates.writeAuthority(folder.path() / "authority.pem");
        session = std::make_unique<UiSession>(core, std::move(options));
        EXPECT_EQ(ask("engine.connect", {{"protocolVersion", 36}})["ok"], true);
    }

    /// Sends one request and waits for its reply.
    json ask(std::string const& name, json const& argument = json::object()) {
        // The collector writes into this local object, so the method stays here until the reply
        // has come. A request answered inside the call to request needs no turn of the main loop,
        // as the condition is looked at before the loop is run.
        Replies replies;
        session->request(name, argument, replies.collect());
        EXPECT_TRUE(kv::test::spinMainUntil([&] { return !replies.values.empty(); })) << name;
        EXPECT_EQ(replies.values.size(), 1u);
        // After a time-out the caller gets a null value, so that looking up "ok" in it gives null
        // and the caller's check fails too.
        return replies.values.empty() ? json() : replies.values.front();
    }

    /// Serves an index listing one preset item, and chooses it as the feed.
    void listPreset(std::string const& id, std::string const& body, CannedAnswer file) {
        listItem(id, "preset", body, std::move(file));
    }
    // The hash and the size are taken from the body and not from the answer, so a test can pass an
    // answer that delivers the same bytes slowly and the listing still holds. The item's url is
    // relative to the index: with the id "session-warm", "files/session-warm" beside
    // /feed/index.json leads to /feed/files/session-warm, which is where the file is served.
    void listItem(std::string const& id, std::string const& kind, std::string const& body, CannedAnswer file) {
        json const item = {{"id", id},          {"kind", kind},
                           {"name", "Warm Lead"}, {"version", "1.0"},
                           {"license", "CC0"},   {"url", "files/" + id},
                           {"sha256", kv::feed::sha256Hex(kv::test::bytesOf(body))},
                           {"size", body.size()}};
        // Both answers are in place before the address is set, because the refresh below fetches
        // the index at once.
        server.answer("/feed/index.json",
                      CannedAnswer::text(json{{"format", 1}, {"name", "Tones"}, {"items", json::array({item})}}.dump()));
        server.answer("/feed/files/" + id, std::move(file));
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_EQ(ask("feed.setUrl", {{"url", server.url("/feed/index.json")}})["ok"], true);
        json const refreshed = ask("feed.refresh");
        ASSERT_EQ(refreshed["ok"], true) << refreshed;
        ASSERT_EQ(refreshed["value"]["feed"]["items"].size(), 1u) << refreshed;
    }

    // The folder that the "path" in an install's reply is relative to.
    fs::path userLibrary() { return core.engine.assets().locations().userLibrary; }

    // The order of these members matters: the server is built from the certificates, and the
    // session, made last, is destroyed first, while the core and the server it works with still
    // exist.
    kv::test::TempFolder folder;
    kv::test::TestCertificates certificates;
    kv::test::LoopbackServer server;
    PluginCore core;
    std::unique_ptr<UiSession> session;
};

// The reply is expected straight after the request, without running the main loop, so the refusal
// has to come from inside the call. Null, an id that is a number and an array all count as having
// no id.
TEST_F(FeedSession, InstallWithoutAnIdIsRefusedAtOnceByTheEndpoint) {
    for (json const& argument : {json(), json{{"id", 5}}, json::array({"warm"})}) {
        Replies replies;
        session->request("feed.install", argument, replies.collect());
        ASSERT_EQ(replies.values.size(), 1u) << argument;
        EXPECT_EQ(replies.values[0], (json{{"ok", false}, {"error", "'feed.install' needs an 'id'"}}));
    }
    // No thread was started for a request that could not be carried out.
    EXPECT_EQ(session->workerCount(), 0u);
}

TEST_F(FeedSession, RefreshWithoutAnAddressAnswersTheClientsText) {
    ASSERT_EQ(ask("feed.setUrl", {{"url", ""}})["ok"], true);
    EXPECT_EQ(ask("feed.refresh"), (json{{"ok", false}, {"error", "no feed is chosen: set its address first"}}));
    // Unlike the missing id above, this refusal comes from a worker. It is still counted after its
    // reply, as a finished worker is not removed by answering.
    EXPECT_EQ(session->workerCount(), 1u);
}

TEST_F(FeedSession, RefreshesAnswerTheStateAndAnInstallSavesThePreset) {
    std::string const body = presetText("Warm Lead");
    listPreset("session-warm", body, CannedAnswer::text(body));
    // Two refreshes at once both answer.
    Replies replies;
    // The main loop does not run between these two requests, so the second is made before the
    // first can hand back its result.
    session->request("feed.refresh", json::object(), replies.collect());
    session->request("feed.refresh", json::object(), replies.collect());
    ASSERT_TRUE(kv::test::spinMainUntil([&] { return replies.values.size() == 2; }));
    for (json const& reply : replies.values) EXPECT_EQ(reply["value"]["url"], server.url("/feed/index.json"));

    json const installed = ask("feed.install", {{"id", "session-warm"}});
    ASSERT_EQ(installed["ok"], true) << installed;
    std::string const path = installed["value"]["path"];
    EXPECT_TRUE(path.starts_with("presets/Community/")) << path;
    // Both sides are compared as parsed JSON, so the spacing and the order of keys in the saved
    // file do not matter.
    EXPECT_EQ(json::parse(kv::test::readText(userLibrary() / path)), json::parse(body));
    // The installed version shows up in the state without another refresh.
    EXPECT_EQ(ask("feed.get")["value"]["feed"]["items"][0]["installed"], "1.0");
}

TEST_F(FeedSession, AListedPackIsInstalledOnTheEnginesPoolAndAnswered) {
    std::vector<std::byte> const archive = kv::test::packArchive("session-boosts");
    // An archive is binary and may hold zero bytes, so the string is built from a pointer and a
    // length; without the length it would end at the first zero.
    std::string const body(reinterpret_cast<char const*>(archive.data()), archive.size());
    listItem("session-boosts", "pack", body, CannedAnswer::text(body));
    json const installed = ask("feed.install", {{"id", "session-boosts"}});
    ASSERT_EQ(installed["ok"], true) << installed;
    // The module's id is the one packArchive writes, the pack's id followed by ".boost".
    EXPECT_EQ(installed["value"]["modules"], json::array({"session-boosts.boost"})) << installed;
    EXPECT_TRUE(core.engine.assets().locations().packFolderById.contains("session-boosts"));
    EXPECT_EQ(ask("feed.get")["value"]["feed"]["items"][0]["installed"], "1.0");
}

TEST_F(FeedSession, EndingTheSessionDuringADownloadGivesNoReplyAndInstallsNothing) {
    // The spaces after the preset keep it valid JSON and only make it long. At 100 bytes a piece
    // and 500 ms a pause, more than 4000 bytes need over 40 pieces, or some 20 seconds, so a
    // session that ends within 3 seconds cannot have waited for the whole file.
    std::string const body = presetText("Slow Lead") + std::string(4000, ' ');
    CannedAnswer slow = CannedAnswer::text(body);
    slow.pieceBytes = 100;
    slow.pause = std::chrono::milliseconds(500);
    listPreset("session-slow", body, slow);
    // Listing the preset has already made requests, so the wait below is for one more than those.
    // It makes sure the download has reached the server before the session ends.
    std::size_t const before = server.requests().size();
    Replies replies;
    session->request("feed.install", {{"id", "session-slow"}}, replies.collect());
    ASSERT_TRUE(server.waitForRequests(before + 1, std::chrono::seconds(20)));
    auto const start = std::chrono::steady_clock::now();
    session.reset();
    // The transport looks at its cancel flag every 100 ms; the bound leaves room for a
    // loaded machine and the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // A reply that was wrongly queued would be delivered during this time.
    kv::test::spinMainFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(replies.values.empty());
    EXPECT_FALSE(fs::exists(userLibrary() / "presets/Community/Slow Lead.kvpreset"));
}

// A name look-up that hangs ignores the closing flag; ending the session must not wait
// for it (this test would hang if it did), and the worker, let go, must touch nothing of
// the session when it comes back (the sanitizers watch that) nor answer the page.
TEST(FeedSessionEnd, ALookUpThatHangsIsLetGoAndItsLateResultDropped) {
    // The promises are shared with the transport's function, so the worker can finish its last
    // set_value even if the test has already gone on and dropped its own pointers.
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto left = std::make_shared<std::promise<void>>();
    // A plain future can only be moved, while a function stored in the options has to be copyable;
    // a shared future can be copied into it.
    std::shared_future<void> const released = release->get_future().share();
    std::future<void> const hasEntered = entered->get_future();
    std::future<void> const hasLeft = left->get_future();
    UiSessionOptions options;
    options.hostName = "standalone";
    // Stands for the hanging look-up: it tells that it was entered, blocks until the test releases
    // it and tells that it is leaving. A promise can be set only once, so a second call would
    // throw.
    options.testing.transport = [entered, released, left](kv::feed::Request const&) {
        entered->set_value();
        released.wait();
        left->set_value();
        return kv::feed::Response{{}, "the name could not be looked up"};
    };
    PluginCore core(PluginKind::effect, "Standalone", "");
    auto session = std::make_unique<UiSession>(core, std::move(options));
    Replies replies;
    session->request("engine.connect", {{"protocolVersion", 36}}, replies.collect());
    // Connecting and setting the address are answered inside the request, so the main loop need
    // not run before the refresh.
    ASSERT_EQ(replies.values.size(), 1u);
    replies.values.clear();
    session->request("feed.setUrl", {{"url", "https://feed.invalid/index.json"}}, replies.collect());
    ASSERT_EQ(replies.values.size(), 1u);
    ASSERT_EQ(replies.values.front()["ok"], true) << replies.values.front();
    replies.values.clear();
    session->request("feed.refresh", json::object(), replies.collect());
    // Without this wait the session could end before the worker is inside the transport, and the
    // hang would not be tested.
    hasEntered.wait();
    session.reset();
    // The session is gone and the worker has still not left the transport, which shows that the
    // destructor did not join it.
    EXPECT_EQ(hasLeft.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Only now may the look-up return, so its result is certain to come after the end of the
    // session.
    release->set_value();
    hasLeft.wait();
    // The worker's hand-back runs on the main loop and finds no session.
    kv::test::spinMainFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(replies.values.empty());
}

}  // namespace

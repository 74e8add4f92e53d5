/*
 * Sends feedback messages through a session to a TLS server of the test and checks both ends: the
 * JSON the server receives and the reply the page gets for each kind of answer. A message of a
 * wrong kind is refused inside the request, while an accepted one is posted by a worker and
 * answered once the main loop runs. The later tests follow those workers: when they are joined,
 * and how a slow one is stopped by the end of the session. The last test calls the sending
 * function directly, with a transport of its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "TempFolder.h"
#include "TestCertificates.h"
#include "UiSessionHarness.h"
#include "kv/base/Json.h"
#include "kv/host/Feedback.h"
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

// The reply when the transport fails or the server answers with an error status.
std::string const unreachable =
    "Korvel could not reach its server. Check the internet connection and try again.";
// The reply when an answer did arrive but neither says ok nor brings an error text to pass on.
std::string const notTaken = "The server did not take the message. Try again in a while.";

/// A TLS feedback server of the test's own and a session that trusts its authority.
class FeedbackSession : public testing::Test {
protected:
    // No "engine.connect" is sent here: the session answers "feedback.send" without one. The
    // server is given by its origin alone, and the sender adds the path /v1/feedback.
    FeedbackSession() : server(certificates.server()), core(PluginKind::effect, "Standalone", "") {
        UiSessionOptions options;
        options.hostName = "standalone";
        options.testing.feedbackServer = server.origin();
        options.testing.caFile = certificates.writeAuthority(folder.path() / "authority.pem");
        session = std::make_unique<UiSession>(core, std::move(options));
    }

    /// Sends one message and waits for its reply.
    json send(json const& argument) {
        Replies replies;
        session->request("feedback.send", argument, replies.collect());
        // Checked before the loop is first run, so a reply given inside the request returns at
        // once.
        EXPECT_TRUE(kv::test::spinMainUntil([&] { return !replies.values.empty(); }));
        return replies.values.empty() ? json() : replies.values.front();
    }

    // Gives null when nothing was received. A body that is not JSON gives a discarded value
    // instead of an exception, so the caller's comparisons fail and the test goes on.
    json lastMessage() const {
        auto const requests = server.requests();
        return requests.empty() ? json() : json::parse(requests.back().body, nullptr, false);
    }

    kv::test::TempFolder folder;
    kv::test::TestCertificates certificates;
    kv::test::LoopbackServer server;
    PluginCore core;
    std::unique_ptr<UiSession> session;
};

// An error text from the server is passed on as it is. Text that is not JSON and JSON that is not
// an object both count as not taken. The status goes before the body: with 500 even {"ok": true}
// is reported as unreachable.
TEST_F(FeedbackSession, ServerAnswersBecomeReplies) {
    struct Case {
        CannedAnswer answer;
        json reply;
    } const cases[] = {
        {CannedAnswer::text(R"({"ok": true})"), {{"ok", true}, {"value", json::object()}}},
        {CannedAnswer::text(R"({"ok": false, "error": "slow down"})"),
         {{"ok", false}, {"error", "slow down"}}},
        {CannedAnswer::text(R"({"ok": false, "error": ""})"), {{"ok", false}, {"error", notTaken}}},
        {CannedAnswer::text("thanks"), {{"ok", false}, {"error", notTaken}}},
        {CannedAnswer::text("[true]"), {{"ok", false}, {"error", notTaken}}},
        {CannedAnswer::text(R"({"ok": true})", 500), {{"ok", false}, {"error", unreachable}}},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.answer.body);
        // Replaces the answer of the case before, as the path stays the same.
        server.answer("/v1/feedback", test.answer);
        EXPECT_EQ(send({{"kind", "idea"}, {"text", "more amps"}}), test.reply);
    }
}

TEST_F(FeedbackSession, MessageIsPostedAsJson) {
    server.answer("/v1/feedback", CannedAnswer::text(R"({"ok": true})"));
    EXPECT_EQ(send({{"kind", "bug"}, {"text", "it hums"}, {"email", "me@example.org"}})["ok"], true);
    // The number is checked before the first request is looked at, and it also shows that one
    // message makes one request.
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/feedback");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    json const message = lastMessage();
    EXPECT_EQ(message["kind"], "bug");
    EXPECT_EQ(message["text"], "it hums");
    EXPECT_EQ(message["email"], "me@example.org");
    EXPECT_EQ(message["version"], "1.0.0");
    // Only the end is compared: the plug-in format and the name of the running program, which is
    // this test executable.
    EXPECT_TRUE(message["system"].get<std::string>().ends_with(" \u00b7 Standalone in kv_uisession_tests"));
    EXPECT_FALSE(message.contains("report"));

    // An empty email is left out, a text that is not a text is sent empty, and "report"
    // must be the boolean true to attach the report.
    EXPECT_EQ(send({{"kind", "other"}, {"text", 12}, {"email", ""}, {"report", "true"}})["ok"], true);
    json const second = lastMessage();
    EXPECT_EQ(second["text"], "");
    EXPECT_FALSE(second.contains("email"));
    EXPECT_FALSE(second.contains("report"));
}

// Kinds are compared with their case, so "Bug" is refused like a number or a missing kind. The
// reply has to come inside the request, before the main loop runs.
TEST_F(FeedbackSession, WrongKindIsRefusedAtOnce) {
    for (json const& argument : {json(), json{{"kind", "Bug"}}, json{{"kind", 1}}, json{{"text", "hi"}}}) {
        Replies replies;
        session->request("feedback.send", argument, replies.collect());
        ASSERT_EQ(replies.values.size(), 1u) << argument.dump();
        EXPECT_EQ(replies.values[0],
                  (json{{"ok", false}, {"error", "'kind' must be 'bug', 'idea' or 'other'"}}));
    }
    // The kind is checked first: no worker was started and nothing reached the server.
    EXPECT_EQ(session->workerCount(), 0u);
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(FeedbackSession, HostSaysFeedbackCanBeSent) {
    EXPECT_EQ(session->hostInfo().capabilities["feedback"], true);
}

TEST_F(FeedbackSession, FinishedWorkersAreJoinedWhenTheNextStarts) {
    server.answer("/v1/feedback", CannedAnswer::text(R"({"ok": true})"));
    Replies replies;
    // The main loop does not run between these requests, so no worker can hand back its result
    // before all 20 have been sent.
    for (int message = 0; message < 20; ++message)
        session->request("feedback.send", {{"kind", "idea"}, {"text", std::to_string(message)}},
                         replies.collect());
    ASSERT_TRUE(kv::test::spinMainUntil([&] { return replies.values.size() == 20; }));
    // All 20 have answered and are still counted, because a reply does not join its worker.
    EXPECT_EQ(session->workerCount(), 20u);
    session->request("feedback.send", {{"kind", "idea"}}, replies.collect());
    // Starting the 21st worker joined the 20 finished ones, so only the new one is left. This
    // keeps the number of threads from growing with each message sent.
    EXPECT_EQ(session->workerCount(), 1u);
    ASSERT_TRUE(kv::test::spinMainUntil([&] { return replies.values.size() == 21; }));
    for (json const& reply : replies.values) EXPECT_EQ(reply["ok"], true);
}

TEST_F(FeedbackSession, EndingTheSessionStopsASlowTransferWithoutReply) {
    // The spaces come first, so the part that matters arrives last and the body stays valid JSON.
    // Its 4012 bytes make 41 pieces of 100, which with 500 ms pauses take about 20 seconds, far
    // beyond the bound below.
    CannedAnswer slow = CannedAnswer::text(std::string(4000, ' ') + R"({"ok": true})");
    slow.pieceBytes = 100;
    slow.pause = std::chrono::milliseconds(500);
    server.answer("/v1/feedback", slow);
    Replies replies;
    session->request("feedback.send", {{"kind", "bug"}}, replies.collect());
    // The transfer must have begun, or the end of the session would have nothing to stop.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(20)));
    auto const start = std::chrono::steady_clock::now();
    session.reset();
    // The transport looks at its cancel flag every 100 ms; the bound leaves room for a
    // loaded machine and the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Gives a reply that was wrongly queued the time to show itself.
    kv::test::spinMainFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(replies.values.empty());
}

TEST(Feedback, SenderWithoutServerOrTransport) {
    json const message = {{"kind", "bug"}};
    EXPECT_EQ(kv::host::sendFeedbackReport(message, {}, ""), kv::host::noFeedbackServer);
    EXPECT_EQ(kv::host::feedbackServer, "");
    int calls = 0;
    // Fails as a transport does, with an error text in its response. That text is for the program:
    // the user gets the general sentence and never sees the 503.
    kv::feed::Transport const failing = [&](kv::feed::Request const& request) {
        ++calls;
        EXPECT_EQ(request.url, "https://feedback.example/v1/feedback");
        EXPECT_EQ(json::parse(request.body), message);
        return kv::feed::Response{{}, "the server answered 503"};
    };
    EXPECT_EQ(kv::host::sendFeedbackReport(message, failing, "https://feedback.example"), unreachable);
    // One call means that a failed message is not sent again.
    EXPECT_EQ(calls, 1);
}

}  // namespace

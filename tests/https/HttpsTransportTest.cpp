// The HTTPS transport against the loopback test servers: a plain one reached through the
// loopback allowance, and a TLS one whose certificate authority only these tests trust.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "LoopbackServer.h"
#include "TempFolder.h"
#include "TestCertificates.h"
#include "kv/platform/HttpsTransport.h"

namespace {

using kv::feed::Request;
using kv::feed::Response;
using kv::test::CannedAnswer;
using kv::test::LoopbackServer;

// A proxy named in the environment would carry loopback requests elsewhere.
class NoProxyEnvironment : public testing::Environment {
public:
    // GoogleTest runs this once before the first test, so the variables are gone before a fixture
    // builds a transport or starts a thread.
    void SetUp() override {
        for (char const* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
    }
};
// Registered while globals are initialised, which is before the tests run and needs no main() of
// its own. GoogleTest owns the object and deletes it; the pointer exists just to make the call
// happen.
testing::Environment* const noProxy = testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// The body is raw bytes without an ending zero, so the length has to be passed along.
std::string textOf(Response const& response) {
    return {reinterpret_cast<char const*>(response.body.data()), response.body.size()};
}

// The default limit is 1 << 20 = 1048576 bytes. The last field, the body to send, stays empty,
// which makes the request a GET.
Request getOf(std::string url, std::uint64_t maxBytes = 1 << 20, bool followRedirects = false) {
    return Request{std::move(url), maxBytes, followRedirects, {}};
}

// With the defaults there is no extra authority and no cancel flag, so each test names just the
// option it is about.
kv::feed::Transport transportWith(bool allowLoopback, std::filesystem::path caFile = {},
                                  std::shared_ptr<std::atomic<bool>> cancel = {}) {
    kv::platform::HttpsOptions options;
    options.cancel = std::move(cancel);
    options.allowLoopback = allowLoopback;
    options.caFile = std::move(caFile);
    return kv::platform::httpsTransport(options);
}

/// A port on 127.0.0.1 that nothing listens on: bound by the system, then let go.
int closedPort() {
    // The address is zeroed, so the port asked for is 0 and the system picks a free one;
    // getsockname then reads back which. Since the socket never listens, a connection to that port
    // is refused.
    int const probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

class HttpsTransport : public testing::Test {
protected:
    kv::test::TempFolder folder;
    kv::test::TestCertificates certificates;
    LoopbackServer plain;
    LoopbackServer secure{certificates.server()};
    std::filesystem::path authority = certificates.writeAuthority(folder / "authority.pem");
    kv::feed::Transport const loopback = transportWith(true);
    kv::feed::Transport const trusting = transportWith(false, authority);
};

TEST_F(HttpsTransport, FetchesOverTlsWithTheTestAuthority) {
    secure.answer("/index.json", CannedAnswer::text("{\"items\": []}"));
    Response const response = trusting(getOf(secure.url("/index.json")));
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(textOf(response), "{\"items\": []}");
}

TEST_F(HttpsTransport, AFailingStatusIsNamedWithoutBody) {
    secure.answer("/broken", CannedAnswer::text("oops", 500));
    // Nothing was set up for "/missing", so the server's own 404 is tested beside the 500 that was
    // set up with a body.
    for (auto const& [target, expected] : {std::pair{"/missing", "the server answered 404"},
                                           std::pair{"/broken", "the server answered 500"}}) {
        SCOPED_TRACE(target);
        Response const response = trusting(getOf(secure.url(target)));
        EXPECT_EQ(response.error, expected);
        EXPECT_TRUE(response.body.empty());
    }
}

// A body of exactly the limit passes; one byte more fails, whether the length is declared
// or only found while the chunks arrive; a declared length past the limit fails at once.
TEST_F(HttpsTransport, HoldsTheByteLimit) {
    constexpr std::uint64_t limit = 1000;
    struct Case {
        char const* name;
        std::size_t bodyBytes;
        bool chunked;
        std::optional<std::uint64_t> declared;
        bool passes;
    };
    // Rows at 1000 and 1001 bytes pin the limit from both sides, for both ways of sending. The
    // last row sends 10 bytes but declares 2^40, so it can only be refused for its declared
    // length.
    for (Case const& row :
         {Case{"declared at the limit", limit, false, {}, true},
          Case{"declared past the limit", limit + 1, false, {}, false},
          Case{"chunked to the limit", limit, true, {}, true},
          Case{"chunked past the limit", limit + 1, true, {}, false},
          Case{"declares far more than it sends", 10, false, std::uint64_t(1) << 40, false}}) {
        SCOPED_TRACE(row.name);
        CannedAnswer answer = CannedAnswer::text(std::string(row.bodyBytes, 'k'));
        answer.chunked = row.chunked;
        // Pieces of 77 bytes make the limit fall late in the transfer: twelve pieces carry 924
        // bytes, and the thirteenth brings 76 more to reach 1000 or 77 more to reach 1001.
        answer.pieceBytes = 77;
        answer.declaredLength = row.declared;
        // Size and kind make a path of its own for each row, such as "/1000d" or "/1001c", so no
        // row gets another's answer.
        std::string const target = "/" + std::to_string(row.bodyBytes) + (row.chunked ? "c" : "d");
        plain.answer(target, answer);
        Response const response = loopback(getOf(plain.url(target), limit));
        if (row.passes) {
            EXPECT_EQ(response.error, "");
            EXPECT_EQ(response.body.size(), row.bodyBytes);
        } else {
            // Bytes that arrived before the limit was passed are dropped, so a caller never sees
            // part of a body.
            EXPECT_EQ(response.error, "it is larger than 1000 bytes");
            EXPECT_TRUE(response.body.empty());
        }
    }
}

TEST_F(HttpsTransport, FetchesOnlyHttpsOrAllowedLoopbackAddresses) {
    plain.answer("/a", CannedAnswer::text("local"));
    kv::feed::Transport const strict = transportWith(false);
    std::string const port = std::to_string(plain.port());
    struct Case {
        kv::feed::Transport const* transport;
        std::string url;
        char const* error;
    };
    for (Case const& row : {
             Case{&strict, "http://127.0.0.1:" + port + "/a", "only https addresses are fetched"},
             Case{&loopback, "ftp://127.0.0.1:" + port + "/a", "only https addresses are fetched"},
             Case{&loopback, "http://127.0.0.1.example:" + port + "/a", "only https addresses are fetched"},
             Case{&loopback, "http://localhost:" + port + "/a", "only https addresses are fetched"},
             Case{&loopback, "http://127.0.0.1:1@127.0.0.2:" + port + "/a",
                  "only https addresses are fetched"},
             Case{&loopback, "http://127.0.0.1:" + port + "@127.0.0.2:" + port + "/a",
                  "only https addresses are fetched"},
             Case{&strict, "https://127.0.0.1:99999/a", "the address is not one"},
             Case{&loopback, "http://127.0.0.1:" + port + "/a", ""},
         }) {
        SCOPED_TRACE(row.url);
        Response const response = (*row.transport)(getOf(row.url));
        EXPECT_EQ(response.error, row.error);
        // A row whose error text is not empty expects an empty body; the one row without an error
        // expects the served text.
        EXPECT_EQ(textOf(response), *row.error ? "" : "local");
    }
    // Only the allowed loopback fetch reached the server.
    EXPECT_EQ(plain.connectionCount(), 1u);
}

// A chain of `hops` redirects on the TLS server, from /hop0 to /end, alternating absolute
// and relative locations.
void chainRedirects(LoopbackServer& server, int hops) {
    // With five hops, /hop0 sends an absolute address with 301, /hop1 a relative one with 307, and
    // so on until /hop4 leads to /end.
    for (int hop = 0; hop < hops; ++hop) {
        std::string const next = hop + 1 == hops ? "/end" : "/hop" + std::to_string(hop + 1);
        server.answer(
            "/hop" + std::to_string(hop),
            CannedAnswer::redirect(hop % 2 == 0 ? server.url(next) : next, hop % 3 == 0 ? 301 : 307));
    }
    server.answer("/end", CannedAnswer::text("arrived"));
}

TEST_F(HttpsTransport, FollowsAtMostFiveRedirectsToHttps) {
    chainRedirects(secure, 5);
    Response const fiveHops = trusting(getOf(secure.url("/hop0"), 1 << 20, true));
    EXPECT_EQ(fiveHops.error, "");
    EXPECT_EQ(textOf(fiveHops), "arrived");
    // Five redirects and the final answer make six requests, so each hop was really fetched.
    EXPECT_EQ(secure.requests().size(), 6u);

    // The paths are set up again for a longer chain: /hop4 now leads to /hop5, and /hop5 to /end,
    // which is one redirect too many.
    chainRedirects(secure, 6);
    Response const sixHops = trusting(getOf(secure.url("/hop0"), 1 << 20, true));
    EXPECT_EQ(sixHops.error, "it was redirected too often, or away from https");
    EXPECT_TRUE(sixHops.body.empty());
}

// Only the final answer counts against the limit: a redirect's own body, declared past
// it, is neither kept nor judged, and a chunked final body is measured as it arrives.
TEST_F(HttpsTransport, JudgesOnlyTheFinalAnswerOfARedirect) {
    // The redirect's body has 3000 bytes against a limit of 1000, so counting it would fail the
    // fetch.
    CannedAnswer bulky = CannedAnswer::redirect("/small");
    bulky.body = std::string(3000, 'r');
    secure.answer("/bulky", bulky);
    CannedAnswer small = CannedAnswer::text("arrived");
    small.chunked = true;
    secure.answer("/small", small);
    Response const response = trusting(getOf(secure.url("/bulky"), 1000, true));
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(textOf(response), "arrived");
}

TEST_F(HttpsTransport, RefusesRedirectsAwayFromHttpsOrWhenNotFollowing) {
    plain.answer("/plain", CannedAnswer::text("insecure"));
    secure.answer("/downgrade", CannedAnswer::redirect(plain.url("/plain")));
    secure.answer("/moved", CannedAnswer::redirect("/end"));
    secure.answer("/end", CannedAnswer::text("arrived"));
    // The loopback allowance covers the first address only, never a redirect's.
    kv::feed::Transport const both = transportWith(true, authority);
    // The first transport has no loopback allowance and the second has one; both must refuse,
    // which shows that the allowance makes no difference to a redirect's target.
    for (kv::feed::Transport const* transport : {&trusting, &both}) {
        Response const downgraded = (*transport)(getOf(secure.url("/downgrade"), 1 << 20, true));
        EXPECT_EQ(downgraded.error, "it was redirected too often, or away from https");
        EXPECT_TRUE(downgraded.body.empty());
    }
    // The refusal comes before a connection is made, not after the plain answer was read.
    EXPECT_EQ(plain.connectionCount(), 0u);

    Response const unfollowed = trusting(getOf(secure.url("/moved"), 1 << 20, false));
    EXPECT_EQ(unfollowed.error, "the address was redirected");
    EXPECT_TRUE(unfollowed.body.empty());
    // Two fetches of /downgrade and one of /moved. A fourth request would mean that /end was
    // fetched although following was off.
    EXPECT_EQ(secure.requests().size(), 3u);
}

TEST_F(HttpsTransport, RefusesACertificateItDoesNotTrust) {
    // A second set of certificates has an authority of its own, so its server certificate is well
    // formed but signed by someone the transports don't know.
    kv::test::TestCertificates const stranger;
    LoopbackServer impostor{stranger.server()};
    impostor.answer("/index.json", CannedAnswer::text("{}"));
    // Neither the test authority nor the system's authorities vouch for the stranger.
    for (kv::feed::Transport const* transport : {&trusting, &loopback}) {
        Response const response = (*transport)(getOf(impostor.url("/index.json")));
        EXPECT_EQ(response.error, "the connection broke");
        EXPECT_TRUE(response.body.empty());
    }
    // The handshake fails before any HTTP is sent, so the server never learns which address was
    // wanted.
    EXPECT_TRUE(impostor.requests().empty());
    // The refused handshakes still reached the server, one per fetch.
    EXPECT_EQ(impostor.connectionCount(), 2u);
}

TEST_F(HttpsTransport, NamesACertificateMadeOutToAnotherHost) {
    // Signed by the trusted authority but for another host name, so the name check alone can
    // refuse it, and the error says so instead of reporting a broken connection.
    LoopbackServer other{certificates.otherHost()};
    other.answer("/index.json", CannedAnswer::text("{}"));
    Response const response = trusting(getOf(other.url("/index.json")));
    EXPECT_EQ(response.error, "the server's certificate is not for 127.0.0.1");
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(HttpsTransport, TheCancelFlagStopsASlowBody) {
    CannedAnswer slow = CannedAnswer::text(std::string(64 * 1024, 's'));
    // 65536 bytes in pieces of 256 make 256 pieces; with a pause of 0.2 s for each, that is about
    // 51 s.
    slow.pieceBytes = 256;
    slow.pause = std::chrono::milliseconds(200);  // the whole body would take about 50 s
    secure.answer("/slow", slow);
    // Shared by the test and the transport: the test sets it from its own thread while the worker
    // is inside the fetch.
    auto const cancel = std::make_shared<std::atomic<bool>>(false);
    kv::feed::Transport const stoppable = transportWith(false, authority, cancel);

    Response response;
    std::thread worker([&] { response = stoppable(getOf(secure.url("/slow"))); });
    // Waits until the server has the request, so the flag interrupts a running download and not
    // one that hasn't begun.
    ASSERT_TRUE(secure.waitForRequests(1, std::chrono::seconds(20)));
    auto const stoppedAt = std::chrono::steady_clock::now();
    cancel->store(true);
    // After the join the worker is finished with `response`, so it can be read here without a
    // lock.
    worker.join();
    EXPECT_EQ(response.error, "the download was stopped");
    EXPECT_TRUE(response.body.empty());
    // A generous bound that only a call waiting for the whole body would pass.
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(10));
}

TEST_F(HttpsTransport, NamesTheHostThatDoesNotAnswer) {
    std::string const port = std::to_string(closedPort());
    // The https row fails in the same way because the connection is refused before TLS or
    // certificates come into play.
    for (std::string const& url :
         {"http://127.0.0.1:" + port + "/feed.json", "https://127.0.0.1:" + port + "/"}) {
        SCOPED_TRACE(url);
        Response const response = loopback(getOf(url));
        EXPECT_EQ(response.error, "no answer from 127.0.0.1 (offline, or the address is wrong)");
    }
}

TEST_F(HttpsTransport, SendsTheFixedHeadersAndJsonOnlyWithABody) {
    secure.answer("/v1/feedback", CannedAnswer::text("{}"));
    std::string const json = "{\"message\":\"caf\\u00e9\",\"rating\":5}";
    // Giving a body is what turns the request into a POST. The two fetches run one after the
    // other, so requests[0] is this one and requests[1] the GET.
    ASSERT_EQ(trusting(Request{secure.url("/v1/feedback"), 1024, false, json}).error, "");
    ASSERT_EQ(trusting(getOf(secure.url("/v1/feedback"))).error, "");

    auto const requests = secure.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, json);
    EXPECT_EQ(requests[1].method, "GET");
    // nullopt means that the header is absent, which is stricter than finding it empty.
    EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
    EXPECT_EQ(requests[1].body, "");
    for (auto const& request : requests) {
        EXPECT_EQ(request.target, "/v1/feedback");
        EXPECT_EQ(request.header("Accept"), "*/*");
        EXPECT_EQ(request.header("Cache-Control"), "no-cache");
        EXPECT_EQ(request.header("User-Agent"), "Korvel");
        EXPECT_EQ(request.header("Cookie"), std::nullopt);
    }
}

TEST_F(HttpsTransport, CallsFromSeveralThreadsAreIndependent) {
    for (int i = 0; i < 4; ++i)
        secure.answer("/item" + std::to_string(i), CannedAnswer::text("item " + std::to_string(i)));
    // Sized before the threads start: each thread writes its own element and the vector never
    // grows, so no lock is needed. Each thread also takes its own copy of the transport, and of
    // `i`, which the loop goes on changing.
    std::vector<Response> responses(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i, copy = trusting] {
            responses[std::size_t(i)] = copy(getOf(secure.url("/item" + std::to_string(i))));
        });
    for (auto& thread : threads) thread.join();
    // Reading starts after all the joins. An answer that reached the wrong call would show up as
    // another item's number.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(textOf(responses[std::size_t(i)]), "item " + std::to_string(i));
}

}  // namespace

/*
 * Drives LoopbackHttpServer over real loopback sockets from one thread, so a test moves forward
 * only while Client calls serve between its own non-blocking reads and writes. Client gathers the
 * raw bytes, and answersIn splits them into answers whose status, headers and body can be
 * compared. The fixture's handler records in seen the requests that reach it, which tells a
 * request refused early from one that was handled. A test sends first, then receives, and only
 * then looks at received or seen.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "HeadLimit.h"
#include "LoopbackHttpServer.h"

namespace {

using kv::pageserver::HttpAnswer;
using kv::pageserver::LoopbackHttpServer;
using kv::pageserver::RequestHead;

/// A browser's side of one connection, pumped together with the server on this thread.
class Client {
public:
    explicit Client(std::uint16_t port) {
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes a loopback connect from the listening socket's backlog, so this
        // blocking call returns although the server has not been served yet.
        connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(socket); }
    // A copy would close the same descriptor a second time in its destructor.
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    void send(std::string const& text) const {
        // With MSG_NOSIGNAL a connection the server has closed gives an error here, not a SIGPIPE
        // that would end the test program. The call may block and does not serve, so it suits only
        // texts that the socket buffers can hold.
        ASSERT_EQ(::send(socket, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }

    /// Sends a text larger than the socket buffers hold, serving while it goes; stops
    /// early when the server no longer reads.
    void sendServing(LoopbackHttpServer& server, std::string const& text) {
        std::size_t sent = 0;
        for (int round = 0; round < 5000 && sent < text.size(); ++round) {
            // A full buffer must not block here, because the server that would empty it runs on
            // this same thread.
            ssize_t const count =
                ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count > 0)
                sent += std::size_t(count);
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            server.serve(1);
        }
    }

    /// Serves and reads until `received` holds `wanted` or the server closes the
    /// connection; a bounded number of rounds, so a failing test ends.
    bool receive(LoopbackHttpServer& server, std::string const& wanted, int rounds = 500) {
        // The search covers everything received since the connection began, so a text that came
        // earlier ends the call at once, without serving.
        for (int round = 0; round < rounds && received.find(wanted) == std::string::npos && !closed;
             ++round) {
            server.serve(5);
            char chunk[4096];
            ssize_t const got = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
            // Zero from recv means that the server has closed its side. With nothing waiting recv
            // returns -1, which changes neither field and leaves the next round to try again.
            if (got == 0) closed = true;
        }
        return received.find(wanted) != std::string::npos;
    }

    int socket = -1;
    bool connected = false;
    bool closed = false;
    std::string received;
};

/// One answer read from a connection's bytes: its status, headers (names in lower case)
/// and body (by its length; without one, the rest).
struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Cuts answers off the front of its own copy of the text until the rest does not start with a
// status line or has no complete head.
std::vector<Answer> answersIn(std::string text) {
    std::vector<Answer> answers;
    while (text.starts_with("HTTP/1.1 ")) {
        std::size_t const headEnd = text.find("\r\n\r\n");
        if (headEnd == std::string::npos) break;
        Answer answer;
        answer.status = std::stoi(text.substr(9, 3));
        std::size_t line = text.find("\r\n") + 2;
        // The last header's own line end is where headEnd points, so after it `line` is headEnd +
        // 2 and the loop stops; a head without headers starts there and is never entered.
        while (line < headEnd) {
            std::size_t const end = text.find("\r\n", line);
            std::string const field = text.substr(line, end - line);
            std::size_t const colon = field.find(':');
            std::string name = field.substr(0, colon);
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            answer.headers[name] = field.substr(field.find_first_not_of(' ', colon + 1));
            line = end + 2;
        }
        text.erase(0, headEnd + 4);
        // The head is already erased, so without a length the body is all that remains, as for an
        // event stream. substr and erase both stop at the end of the text, so a body still
        // arriving comes back short.
        std::size_t const length = answer.headers.count("content-length")
                                       ? std::stoul(answer.headers["content-length"])
                                       : text.size();
        answer.body = text.substr(0, length);
        text.erase(0, length);
        answers.push_back(std::move(answer));
    }
    return answers;
}

struct Seen {
    std::string method, path, query, body, host, origin, cookie;
};

// `seen` is declared before `server`, so it is built first and destroyed last: the handler, which
// writes to it through `this`, cannot outlive it.
class LoopbackServer : public testing::Test {
protected:
    std::vector<Seen> seen;
    LoopbackHttpServer server{
        0, [this](RequestHead const& head, std::string const& body) {
            seen.push_back({head.method, head.path, head.query, body, head.host, head.origin, head.cookie});
            // The fourth field names the page whose events this connection gets: a request for
            // /events?p1 receives what is sent to "p1".
            if (head.path == "/events") return HttpAnswer{200, "", "", head.query, {}};
            return HttpAnswer{200, "text/plain", head.method + " " + body, {}, {}};
        }};
};

TEST_F(LoopbackServer, AnswersRequestsInTurnOnOneConnection) {
    ASSERT_TRUE(server.ok());
    ASSERT_NE(server.port(), 0);
    Client client(server.port());
    ASSERT_TRUE(client.connected);
    // Both requests go out in one write, with header names in mixed case and blanks around the
    // length. The second announces 10 bytes but carries only the 5 of "hello"; the 5 of " page"
    // follow later.
    client.send(
        "GET /a?b=c HTTP/1.1\r\nhost: 127.0.0.1:8\r\nORIGIN: http://127.0.0.1:8\r\n"
        "Cookie: a=1; kv_page_8=t\r\n\r\n"
        "POST /p HTTP/1.1\r\nHost: 127.0.0.1:8\r\ncontent-LENGTH:  10 \r\n\r\nhello");
    ASSERT_TRUE(client.receive(server, "GET "));
    // The second request's body is not all there: it waits for the rest.
    EXPECT_EQ(seen.size(), 1u);
    client.send(" page");
    ASSERT_TRUE(client.receive(server, "POST hello page")) << client.received;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/a");
    EXPECT_EQ(seen[0].query, "b=c");
    EXPECT_EQ(seen[0].host, "127.0.0.1:8");
    EXPECT_EQ(seen[0].origin, "http://127.0.0.1:8");
    EXPECT_EQ(seen[0].cookie, "a=1; kv_page_8=t");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "hello page");
    std::vector<Answer> const answers = answersIn(client.received);
    ASSERT_EQ(answers.size(), 2u) << client.received;
    for (Answer const& answer : answers) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers.at("content-type"), "text/plain");
        EXPECT_EQ(answer.headers.at("cache-control"), "no-store");
    }
    EXPECT_EQ(answers[0].body, "GET ");
    EXPECT_EQ(answers[1].body, "POST hello page");
    EXPECT_FALSE(client.closed);
}

TEST_F(LoopbackServer, StreamsEventsToTheirPageOnly) {
    Client first(server.port());
    Client second(server.port());
    first.send("GET /events?p1 HTTP/1.1\r\nHost: 127.0.0.1:8\r\n\r\n");
    second.send("GET /events?p2 HTTP/1.1\r\nHost: 127.0.0.1:8\r\n\r\n");
    // Both heads must have come before anything is sent, since only then are both streams known to
    // be open.
    ASSERT_TRUE(first.receive(server, "\r\n\r\n"));
    ASSERT_TRUE(second.receive(server, "\r\n\r\n"));
    server.send("p1", "one");
    server.send("", "all");
    server.send("p3", "nobody");
    ASSERT_TRUE(first.receive(server, "data: all\n\n")) << first.received;
    ASSERT_TRUE(second.receive(server, "data: all\n\n"));
    // std::pair turns literals of different lengths into char const*, so both entries have one
    // type and fit in one list.
    for (auto const& [client, events] :
         {std::pair{&first, "data: one\n\ndata: all\n\n"}, std::pair{&second, "data: all\n\n"}}) {
        std::vector<Answer> const answers = answersIn(client->received);
        ASSERT_EQ(answers.size(), 1u) << client->received;
        EXPECT_EQ(answers[0].status, 200);
        EXPECT_EQ(answers[0].headers.at("content-type"), "text/event-stream");
        EXPECT_EQ(answers[0].headers.at("cache-control"), "no-store");
        EXPECT_EQ(answers[0].headers.count("content-length"), 0u);
        // The exact comparison shows that the first page got both events in order and that the
        // second did not get "one".
        EXPECT_EQ(answers[0].body, events);
    }
    // A stream only sends: what its page writes is not read as a request.
    first.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1:8\r\n\r\n");
    // Nothing is expected to come, so the result is ignored; the rounds only give the server time
    // to misread the bytes, which would add a third entry to `seen`.
    first.receive(server, "HTTP/1.1 200 OK\r\nContent-Type: text/plain", 20);
    EXPECT_EQ(seen.size(), 2u);
}

// Each refused from its head, with a 400 and a closed connection, before any handler
// runs; a head past the library's 64 KiB gets no answer, only the close. Each has the
// Host that HTTP/1.1 asks for, but the row that doubles it.
TEST_F(LoopbackServer, RefusesBadRequestsAndCloses) {
    // Rows that give no answer of their own expect the 400; those with an overlong request line or
    // head name 414 or 431 instead.
    struct Case {
        char const* what;
        std::string text;
        std::string answer = " 400 Bad Request\r\n";
    };
    std::string const host = "Host: 127.0.0.1:8\r\n";
    std::string const uriTooLong = " 414 URI Too Long\r\n";
    std::string const headTooLarge = " 431 Request Header Fields Too Large\r\n";
    std::string const tooLarge = std::to_string(kv::pageserver::maxBodyBytes + 1);
    // In the row one byte too long, "GET /" is 5 bytes and " HTTP/1.1" is 9, so with
    // maxRequestLineBytes - 14 letters the line already fills the limit and its "\r" goes past it.
    std::vector<Case> const cases{
        {"a chunked body", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n"},
        {"two hosts", "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n"},
        {"two origins", "GET / HTTP/1.1\r\n" + host + "Origin: a\r\norigin: b\r\n\r\n"},
        {"two cookie headers", "GET / HTTP/1.1\r\n" + host + "Cookie: a=1\r\nCookie: b=2\r\n\r\n"},
        {"a length with letters", "POST / HTTP/1.1\r\n" + host + "Content-Length: 12a\r\n\r\n"},
        {"a negative length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n"},
        {"an empty length", "POST / HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n"},
        {"two lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"a body too large", "POST / HTTP/1.1\r\n" + host + "Content-Length: " + tooLarge + "\r\n\r\n"},
        {"a head that never ends", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(128 * 1024, 'a'),
         headTooLarge},
        {"not HTTP", "GET / SPDY/3\r\n" + host + "\r\n"},
        {"a request line of 1 MB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
         uriTooLong},
        {"a request line one byte too long",
         "GET /" + std::string(kv::test::maxRequestLineBytes - 14, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
         uriTooLong},
        {"a header of 1 MB", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(1 << 20, 'a') + "\r\n\r\n",
         headTooLarge},
        {"many headers",
         "GET / HTTP/1.1\r\n" + host +
             [] {
                 std::string lines;
                 // No line is long by itself, but together the 5000 come to 53890 bytes.
                 for (int i = 0; i < 5000; ++i) lines += "X-" + std::to_string(i) + ": a\r\n";
                 return lines;
             }() +
             "\r\n",
         headTooLarge},
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        Client client(server.port());
        // The 1 MB texts need serving while they go, and the server may stop reading before their
        // end.
        client.sendServing(server, test.text);
        EXPECT_TRUE(client.receive(server, test.answer)) << client.received.substr(0, 200);
        // No answer is expected to hold "never", so this keeps serving until the connection closes
        // or the rounds run out.
        client.receive(server, "never");
        EXPECT_TRUE(client.closed);
    }
    EXPECT_TRUE(seen.empty());

    // The longest request line and a body holding a blank line pass, and the connection
    // goes on to the next request.
    {
        Client client(server.port());
        // "GET " + path + " HTTP/1.1" + "\r": the longest line there may be.
        std::string const path = "/" + std::string(kv::test::maxRequestLineBytes - 15, 'a');
        // The body's 8 bytes are "x", the blank line's 4 and "GET". The next request follows
        // directly, so a body cut at the blank line or at a wrong length would spoil the third
        // answer.
        client.send("GET " + path + " HTTP/1.1\r\n" + host + "\r\n" + "POST /b HTTP/1.1\r\n" + host +
                    "Content-Length: 8\r\n\r\nx\r\n\r\nGET" + "GET /c HTTP/1.1\r\n" + host + "\r\n");
        client.receive(server, "never", 200);
        EXPECT_FALSE(client.closed);
        std::vector<Answer> const answers = answersIn(client.received);
        ASSERT_EQ(answers.size(), 3u) << client.received.substr(0, 300);
        EXPECT_EQ(answers[1].body, "POST x\r\n\r\nGET");
        EXPECT_EQ(seen.size(), 3u);
        // front() on an empty vector is undefined, and the EXPECT above does not stop the test.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().path, path);
        seen.clear();
    }

    // The largest body is waited for, not refused.
    Client client(server.port());
    // Only 4 of the announced bytes are sent, so neither an answer nor a close may come within the
    // 20 rounds.
    client.send("POST / HTTP/1.1\r\n" + host +
                "Content-Length: " + std::to_string(kv::pageserver::maxBodyBytes) + "\r\n\r\nsome");
    EXPECT_FALSE(client.receive(server, "HTTP/1.", 20)) << client.received;
    EXPECT_FALSE(client.closed);
}

// A refused head is answered at once: the body it announces is never waited for.
TEST(LoopbackServerAdmit, RefusesFromTheHeadAlone) {
    int answered = 0;
    // The last argument judges the head alone: false brings the 403 and keeps the handler from
    // running, which `answered` counts.
    LoopbackHttpServer server{0,
                              [&](RequestHead const&, std::string const&) {
                                  ++answered;
                                  return HttpAnswer{200, "text/plain", "in", {}, {}};
                              },
                              [](RequestHead const& head) { return head.host == "127.0.0.1"; }};
    Client refused(server.port());
    // 30000000 is below maxBodyBytes (33554432), so the refusal comes from the host check and not
    // from the size.
    refused.send("POST / HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 30000000\r\n\r\n");
    EXPECT_TRUE(refused.receive(server, "HTTP/1.1 403 Forbidden\r\n")) << refused.received;
    refused.receive(server, "never");
    EXPECT_TRUE(refused.closed);
    Client admitted(server.port());
    admitted.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_TRUE(admitted.receive(server, "in"));
    EXPECT_EQ(answered, 1);
}

}  // namespace

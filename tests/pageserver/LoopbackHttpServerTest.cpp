#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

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
        connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(socket); }
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    void send(std::string const& text) const {
        ASSERT_EQ(::send(socket, text.data(), text.size(), 0), ssize_t(text.size()));
    }

    /// Serves and reads until `received` holds `wanted` or the server closes the
    /// connection; a bounded number of rounds, so a failing test ends.
    bool receive(LoopbackHttpServer& server, std::string const& wanted, int rounds = 500) {
        for (int round = 0; round < rounds && received.find(wanted) == std::string::npos && !closed; ++round) {
            server.serve(5);
            char chunk[4096];
            ssize_t const got = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
            if (got == 0) closed = true;
        }
        return received.find(wanted) != std::string::npos;
    }

    int socket = -1;
    bool connected = false;
    bool closed = false;
    std::string received;
};

struct Seen {
    std::string method, path, query, body;
};

class LoopbackServer : public testing::Test {
protected:
    std::vector<Seen> seen;
    LoopbackHttpServer server{0, [this](RequestHead const& head, std::string const& body) {
                                  seen.push_back({head.method, head.path, head.query, body});
                                  if (head.path == "/events") return HttpAnswer{200, "", "", head.query, {}};
                                  return HttpAnswer{200, "text/plain", head.method + " " + body, {}, {}};
                              }};
};

TEST_F(LoopbackServer, AnswersRequestsInTurnOnOneConnection) {
    ASSERT_TRUE(server.ok());
    ASSERT_NE(server.port(), 0);
    Client client(server.port());
    ASSERT_TRUE(client.connected);
    client.send("GET /a?b=c HTTP/1.1\r\n\r\nPOST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello");
    ASSERT_TRUE(client.receive(server, "GET "));
    // The second request's body is not all there: it waits for the rest.
    EXPECT_EQ(seen.size(), 1u);
    client.send(" page");
    ASSERT_TRUE(client.receive(server, "POST hello page"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/a");
    EXPECT_EQ(seen[0].query, "b=c");
    EXPECT_EQ(seen[1].body, "hello page");
    EXPECT_EQ(
        client.received,
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nCache-Control: no-store\r\n\r\n"
        "GET HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
        "Cache-Control: no-store\r\n\r\nPOST hello page");
}

TEST_F(LoopbackServer, StreamsEventsToTheirPageOnly) {
    std::string const streamHead =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\n";
    Client first(server.port());
    Client second(server.port());
    first.send("GET /events?p1 HTTP/1.1\r\n\r\n");
    second.send("GET /events?p2 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(first.receive(server, streamHead));
    ASSERT_TRUE(second.receive(server, streamHead));
    server.send("p1", "one");
    server.send("", "all");
    server.send("p3", "nobody");
    ASSERT_TRUE(first.receive(server, "data: all\n\n"));
    ASSERT_TRUE(second.receive(server, "data: all\n\n"));
    EXPECT_EQ(first.received, streamHead + "data: one\n\ndata: all\n\n");
    EXPECT_EQ(second.received, streamHead + "data: all\n\n");
    // A stream only sends: what its page writes is not read as a request.
    first.send("GET /x HTTP/1.1\r\n\r\n");
    first.receive(server, "HTTP/1.1 200 OK\r\nContent-Type: text/plain", 20);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(LoopbackServer, RefusesABadRequestAndCloses) {
    Client client(server.port());
    client.send("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(client.receive(server, "HTTP/1.1 400 Bad Request\r\n"));
    client.receive(server, "never");
    EXPECT_TRUE(client.closed);
    EXPECT_TRUE(seen.empty());
}

}  // namespace

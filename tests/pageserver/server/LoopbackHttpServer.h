#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HttpRequest.h"

typedef struct _SoupServerMessage SoupServerMessage;

namespace kv::test {
class SoupLoopback;
}

namespace kv::pageserver {

/// What the server's handler answers to one request.
struct HttpAnswer {
    int status = 200;
    std::string type = "text/plain";
    std::string body;
    /// Not empty: the connection becomes the server-sent event stream of this page and
    /// stays open; `body` is ignored.
    std::string stream;
    /// Header lines added to the answer, each with its "\r\n".
    std::string headers;
};

/// A plain HTTP/1.1 server (the shared SoupLoopback) on 127.0.0.1 for one test browser,
/// run on the calling thread: keep-alive connections, requests with a length-delimited
/// body, and long-lived server-sent event streams, each named by the page that opened it.
/// Every request is judged from its head (readRequestHead, then `admit`) before its body
/// is read. Everything, construction included, happens on one thread.
class LoopbackHttpServer {
public:
    using Handler = std::function<HttpAnswer(RequestHead const& head, std::string const& body)>;
    /// Judges a request from its head, before its body is read: false answers 403 and
    /// closes the connection.
    using Admit = std::function<bool(RequestHead const& head)>;

    /// Listens on 127.0.0.1:`port` (0: a free port); `ok()` tells whether it does.
    /// Without `admit` every request is answered.
    LoopbackHttpServer(std::uint16_t port, Handler handler, Admit admit = {});
    ~LoopbackHttpServer();
    LoopbackHttpServer(LoopbackHttpServer const&) = delete;
    LoopbackHttpServer& operator=(LoopbackHttpServer const&) = delete;

    bool ok() const;
    std::uint16_t port() const;

    /// Waits up to `timeoutMs` for the sockets, then accepts, reads, answers and writes
    /// what is ready. Returns early when a signal interrupts the wait.
    void serve(int timeoutMs);
    /// One event to the stream of `page`, or to every stream when `page` is empty; a page
    /// without an open stream misses it.
    void send(std::string_view page, std::string_view data);

private:
    struct Stream {
        std::string page;
        SoupServerMessage* message;
    };
    struct Callbacks;

    Handler handler;
    Admit admit;
    std::vector<Stream> streams;
    // Last: its connections end, and their streams' callbacks run, while the rest lives.
    std::unique_ptr<kv::test::SoupLoopback> http;
};

}  // namespace kv::pageserver

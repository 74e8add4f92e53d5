#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "TestCertificates.h"

namespace kv::test {

/// What the server sends for one path. By default a 200 with the body and its
/// Content-Length, in one piece, then the connection closes. An answer that misbehaves
/// (chunked, a false length, pieces) is written byte for byte as described, not by the
/// HTTP library, so that clients meet exactly the broken server a test asks for.
struct CannedAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  ///< sent after the status line, in order
    std::string body;
    bool chunked = false;                         ///< "Transfer-Encoding: chunked" instead of a length
    std::optional<std::uint64_t> declaredLength;  ///< a Content-Length to claim in place of the body's size
    std::size_t pieceBytes = 0;                   ///< body pieces (chunks) of this size; 0: one piece
    std::chrono::milliseconds pause{0};           ///< the wait before each piece after the first

    /// A redirect to `location` (absolute, or relative to the request) with an empty body.
    static CannedAnswer redirect(std::string location, int status = 302);
    /// A text body with the status.
    static CannedAnswer text(std::string body, int status = 200);
};

/// One request as it arrived. Header names keep their case; `header` finds one by name
/// in any case.
struct RecordedRequest {
    std::string method;
    std::string target;  ///< the path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

/// An HTTP/1.1 server (SoupLoopback) on 127.0.0.1 and an ephemeral port, for tests of
/// anything that fetches: it answers each path with its canned answer (unknown paths get
/// a 404 "not found", or the answer given to answerOthers), one request per connection
/// ("Connection: close"), and records every request. Given a ServerIdentity it speaks TLS
/// with that certificate.
///
/// The server runs on a thread and main context of its own; a misbehaving answer is
/// written on a thread of its own, so a slow body does not hold up other requests. A
/// client that goes away mid-body only ends that connection. Destruction (or stop) ends
/// every connection, slow bodies included, and joins the threads. All members may be
/// called from any thread.
class LoopbackServer {
public:
    LoopbackServer();                                         ///< plain HTTP
    explicit LoopbackServer(ServerIdentity const& identity);  ///< HTTPS with this certificate
    ~LoopbackServer();
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    int port() const { return boundPort; }
    /// "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string origin() const;
    /// The origin followed by `target` (which starts with "/").
    std::string url(std::string_view target) const { return origin() + std::string(target); }

    /// Answers requests for `target` (path and query, matched exactly) with `answer` from
    /// now on.
    void answer(std::string target, CannedAnswer answer);
    /// Answers every target that has no answer of its own with `answer` from now on.
    void answerOthers(CannedAnswer answer);

    /// Every complete request so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    /// Connections accepted so far, including those that never sent a whole request (a
    /// failed TLS handshake, a client that gave up).
    std::size_t connectionCount() const;
    /// Waits until at least `count` requests have arrived or `limit` has passed; whether
    /// they arrived. For clients that fetch on threads of their own.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

    /// Closes the port, ends every connection and joins the threads; the destructor does
    /// it too.
    void stop();

private:
    struct Running;
    void start(ServerIdentity const* identity);
    /// Where a request is answered and recorded, on the server's thread.
    CannedAnswer answerFor(RecordedRequest request);
    /// Writes `answer` as raw bytes to a connection taken over from the HTTP library.
    void writeRaw(void* connection, CannedAnswer const& answer);
    bool pauseFor(std::chrono::milliseconds pause);

    std::unique_ptr<Running> running;
    bool secure = false;
    int boundPort = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a request arrived, or the server stops
    bool stopping = false;
    std::map<std::string, CannedAnswer> answers;
    std::optional<CannedAnswer> otherwise;
    std::vector<RecordedRequest> recorded;
    std::vector<std::thread> writers;
};

}  // namespace kv::test

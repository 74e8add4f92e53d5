#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSocketService GSocketService;
typedef struct _GTlsCertificate GTlsCertificate;
typedef struct _SoupServer SoupServer;

namespace kv::test {

/// A libsoup server on 127.0.0.1, with a main context of its own: the one HTTP server
/// under every test server. Its connections are either
/// - counted: accepted on our own socket service, so that each is counted (a failed TLS
///   handshake too), wrapped in TLS when a certificate is given, and handed to the
///   SoupServer, which then answers one request on each (it keeps only the connections
///   of its own listeners open); or
/// - kept: kept open between requests, as a browser expects, each request's head held
///   to the limits of HeadLimit.h (answered 414 or 431 past them); neither counted nor
///   TLS.
///
/// Construction, handler registration (on `server()`) and destruction happen on one
/// thread. The context then runs either on the caller's thread through `serve`, or on a
/// thread of its own after `startThread` until `stop` (or destruction); never both.
/// `connectionCount` may be called from any thread.
class SoupLoopback {
public:
    enum class Connections { counted, kept };

    /// Listens on 127.0.0.1:`port` (0: a free port); `ok()` tells whether it does.
    /// `certificateAndKeyPem` not empty (counted connections only): TLS with that
    /// certificate and private key.
    SoupLoopback(std::uint16_t port, Connections accepting, std::string const& certificateAndKeyPem = {});
    ~SoupLoopback();
    SoupLoopback(SoupLoopback const&) = delete;
    SoupLoopback& operator=(SoupLoopback const&) = delete;

    bool ok() const { return boundPort != 0; }
    std::uint16_t port() const { return boundPort; }
    /// The HTTP server, for handlers and signals; they run on the context's thread.
    SoupServer* server() const { return soup; }
    /// Connections accepted so far; always 0 for kept connections.
    std::size_t connectionCount() const { return connections.load(); }

    /// Caller's thread: waits up to `timeoutMs` for work, then does what is ready.
    /// Returns early when a signal interrupts the wait.
    void serve(int timeoutMs);
    /// Runs the context on a thread of its own from now on.
    void startThread();
    /// Ends the thread (when started) and closes the port and every connection; the
    /// destructor does it too.
    void stop();

private:
    void listenCounted(std::uint16_t port);
    void listenKept(std::uint16_t port);

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GTlsCertificate* certificate = nullptr;
    GSocketService* service = nullptr;
    SoupServer* soup = nullptr;
    std::uint16_t boundPort = 0;
    std::atomic<std::size_t> connections{0};
    std::thread thread;
    bool stopped = false;
};

}  // namespace kv::test

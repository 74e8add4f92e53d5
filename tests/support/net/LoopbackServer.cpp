#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kv::test {
namespace {

constexpr std::size_t headLimitBytes = 64 * 1024;
constexpr std::size_t bodyLimitBytes = 64 * 1024 * 1024;

bool sameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trimmed(std::string_view text) {
    auto const first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto const last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

char const* reasonFor(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

std::string hexOf(std::size_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

}  // namespace

struct LoopbackServer::Tls {
    SSL_CTX* context = nullptr;

    explicit Tls(ServerIdentity const& identity) {
        context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr) throw std::runtime_error("the test server's TLS context failed");
        BIO* const certificateBio =
            BIO_new_mem_buf(identity.certificatePem.data(), int(identity.certificatePem.size()));
        X509* const certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
        BIO_free(certificateBio);
        BIO* const keyBio = BIO_new_mem_buf(identity.keyPem.data(), int(identity.keyPem.size()));
        EVP_PKEY* const key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        BIO_free(keyBio);
        bool const ok = certificate && key && SSL_CTX_use_certificate(context, certificate) == 1 &&
                        SSL_CTX_use_PrivateKey(context, key) == 1;
        X509_free(certificate);
        EVP_PKEY_free(key);
        if (!ok) {
            SSL_CTX_free(context);
            throw std::runtime_error("the test server's certificate or key was refused");
        }
    }
    ~Tls() { SSL_CTX_free(context); }
};

/// One connection's byte stream, plain or TLS.
struct LoopbackServer::Link {
    int socket = -1;
    SSL* ssl = nullptr;

    ~Link() {
        if (ssl) SSL_free(ssl);
    }
    /// Appends what arrives to `into`; false at the end of the stream or on an error.
    bool readSome(std::string& into) {
        char buffer[16384];
        long got =
            ssl ? SSL_read(ssl, buffer, int(sizeof buffer)) : long(recv(socket, buffer, sizeof buffer, 0));
        if (got <= 0) return false;
        into.append(buffer, std::size_t(got));
        return true;
    }
    bool writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            long const sent = ssl ? SSL_write(ssl, bytes.data(), int(bytes.size()))
                                  : long(send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL));
            if (sent <= 0) return false;
            bytes.remove_prefix(std::size_t(sent));
        }
        return true;
    }
};

CannedAnswer CannedAnswer::redirect(std::string location, int status) {
    CannedAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Location", std::move(location));
    return answer;
}

CannedAnswer CannedAnswer::text(std::string body, int status) {
    CannedAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", "text/plain");
    answer.body = std::move(body);
    return answer;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (auto const& [key, value] : headers)
        if (sameNoCase(key, name)) return value;
    return std::nullopt;
}

LoopbackServer::LoopbackServer() {
    start();
}

LoopbackServer::LoopbackServer(ServerIdentity const& identity) : tls(std::make_unique<Tls>(identity)) {
    start();
}

void LoopbackServer::start() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system picks a free port
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) close(listener);
        throw std::runtime_error("the loopback test server could not listen");
    }
    boundPort = ntohs(address.sin_port);
    acceptThread = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    stop();
}

std::string LoopbackServer::origin() const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(boundPort);
}

void LoopbackServer::answer(std::string target, CannedAnswer answer) {
    std::lock_guard const lock(mutex);
    answers[std::move(target)] = std::move(answer);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard const lock(mutex);
    return recorded;
}

std::size_t LoopbackServer::connectionCount() const {
    std::lock_guard const lock(mutex);
    return connections;
}

bool LoopbackServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return recorded.size() >= count; });
}

void LoopbackServer::stop() {
    {
        std::lock_guard const lock(mutex);
        if (stopping) return;
        stopping = true;
        // Wakes the blocked accept and every blocked read or write.
        shutdown(listener, SHUT_RDWR);
        for (int const socket : openSockets) shutdown(socket, SHUT_RDWR);
    }
    changed.notify_all();
    if (acceptThread.joinable()) acceptThread.join();
    // The accept thread has ended: no connection thread is added any more.
    for (auto& thread : connectionThreads) thread.join();
    close(listener);
}

void LoopbackServer::acceptLoop() {
    // Threads made from here inherit the mask: a write to a client that went away fails
    // with EPIPE instead of ending the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        int const socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard const lock(mutex);
        if (stopping) {
            if (socket >= 0) close(socket);
            return;
        }
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++connections;
        openSockets.push_back(socket);
        connectionThreads.emplace_back([this, socket] { serve(socket); });
    }
}

void LoopbackServer::serve(int socket) {
    {
        Link link;
        link.socket = socket;
        bool ready = true;
        if (tls) {
            link.ssl = SSL_new(tls->context);
            ready = link.ssl && SSL_set_fd(link.ssl, socket) == 1 && SSL_accept(link.ssl) == 1;
        }
        std::string received;
        std::size_t headEnd = std::string::npos;
        while (ready && (headEnd = received.find("\r\n\r\n")) == std::string::npos) {
            if (received.size() > headLimitBytes || !link.readSome(received)) ready = false;
        }
        RecordedRequest request;
        if (ready) {
            std::string_view head(received.data(), headEnd);
            auto const lineEnd = head.find("\r\n");
            std::string_view const requestLine = head.substr(0, lineEnd);
            auto const firstSpace = requestLine.find(' ');
            auto const secondSpace = requestLine.find(' ', firstSpace + 1);
            request.method = std::string(requestLine.substr(0, firstSpace));
            if (firstSpace != std::string_view::npos)
                request.target =
                    std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
            head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
            while (!head.empty()) {
                auto const end = head.find("\r\n");
                std::string_view const line = head.substr(0, end);
                head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
                auto const colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                request.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                             std::string(trimmed(line.substr(colon + 1))));
            }
            received.erase(0, headEnd + 4);
            std::size_t const bodyBytes = std::min<std::size_t>(
                std::strtoull(request.header("Content-Length").value_or("0").c_str(), nullptr, 10),
                bodyLimitBytes);
            if (bodyBytes > 0 && sameNoCase(request.header("Expect").value_or(""), "100-continue"))
                ready = link.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
            while (ready && received.size() < bodyBytes) ready = link.readSome(received);
            request.body = received.substr(0, bodyBytes);
        }
        if (ready) {
            {
                std::lock_guard const lock(mutex);
                recorded.push_back(request);
            }
            changed.notify_all();
            respond(link, request);
            if (link.ssl) SSL_shutdown(link.ssl);
        }
    }
    std::lock_guard const lock(mutex);
    std::erase(openSockets, socket);
    close(socket);
}

void LoopbackServer::respond(Link& link, RecordedRequest const& request) {
    CannedAnswer answer;
    {
        std::lock_guard const lock(mutex);
        auto const found = answers.find(request.target);
        answer = found != answers.end() ? found->second : CannedAnswer::text("not found", 404);
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonFor(answer.status) + "\r\n";
    for (auto const& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    if (answer.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head +=
            "Content-Length: " + std::to_string(answer.declaredLength.value_or(answer.body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!link.writeAll(head)) return;
    std::string_view body = answer.body;
    std::size_t const pieceBytes =
        answer.pieceBytes > 0 ? answer.pieceBytes : std::max<std::size_t>(body.size(), 1);
    for (bool first = true; !body.empty(); first = false) {
        if (!first && answer.pause.count() > 0 && !pauseFor(answer.pause)) return;
        std::string_view const piece = body.substr(0, pieceBytes);
        body.remove_prefix(piece.size());
        bool const sent = answer.chunked
                              ? link.writeAll(hexOf(piece.size()) + "\r\n" + std::string(piece) + "\r\n")
                              : link.writeAll(piece);
        if (!sent) return;
    }
    if (answer.chunked) link.writeAll("0\r\n\r\n");
}

bool LoopbackServer::pauseFor(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, pause, [&] { return stopping; });
}

}  // namespace kv::test

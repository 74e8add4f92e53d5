#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace kv::pageserver {
namespace {

char const* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        default:
            return "Error";
    }
}

void setNonBlocking(int socket) {
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL, 0) | O_NONBLOCK);
}

}  // namespace

struct LoopbackHttpServer::Connection {
    int socket = -1;
    std::string input;
    std::string output;
    std::string stream;  ///< the page whose events it carries; empty for plain requests
    bool closeAfterWrite = false;
    /// Found broken while the handler ran; it goes at the end of the round.
    bool gone = false;
};

LoopbackHttpServer::LoopbackHttpServer(std::uint16_t port, Handler handler_, Admit admit_)
    : handler(std::move(handler_)), admit(std::move(admit_)) {
    int const socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return;
    int const yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, 64) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(socket);
        return;
    }
    setNonBlocking(socket);
    listener = socket;
    boundPort = ntohs(address.sin_port);
}

LoopbackHttpServer::~LoopbackHttpServer() {
    for (auto const& connection : connections) ::close(connection->socket);
    if (listener >= 0) ::close(listener);
}

void LoopbackHttpServer::serve(int timeoutMs) {
    std::vector<pollfd> waits;
    waits.push_back({listener, POLLIN, 0});
    for (auto const& connection : connections)
        waits.push_back(
            {connection->socket, static_cast<short>(POLLIN | (connection->output.empty() ? 0 : POLLOUT)), 0});
    if (::poll(waits.data(), waits.size(), timeoutMs) <= 0) return;
    // Connections accepted below are polled from the next round on; the vector may grow,
    // so the first `known` entries are the ones `waits` describes.
    // The handler may send events while a request is read, so nothing is removed until
    // the round is over: broken connections are only marked.
    for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
        short const events = waits[i + 1].revents;
        Connection& connection = *connections[i];
        if (connection.gone) continue;
        if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !read(connection)) connection.gone = true;
        if (!connection.gone && (events & POLLOUT) != 0 && !write(connection)) connection.gone = true;
    }
    std::erase_if(connections, [](std::unique_ptr<Connection> const& connection) {
        if (connection->gone) ::close(connection->socket);
        return connection->gone;
    });
    if ((waits[0].revents & POLLIN) != 0) accept();
}

void LoopbackHttpServer::accept() {
    for (;;) {
        int const socket = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket < 0) return;
        int const yes = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        connections.push_back(std::move(connection));
    }
}

bool LoopbackHttpServer::read(Connection& connection) {
    char chunk[64 * 1024];
    for (;;) {
        ssize_t const got = ::recv(connection.socket, chunk, sizeof chunk, 0);
        if (got > 0) {
            connection.input.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        break;
    }
    // A stream only sends; whatever else its page writes is dropped.
    if (!connection.stream.empty()) {
        connection.input.clear();
        return true;
    }
    answer(connection);
    return write(connection);
}

void LoopbackHttpServer::answer(Connection& connection) {
    while (connection.stream.empty() && !connection.closeAfterWrite) {
        RequestHead const head = readRequestHead(connection.input);
        if (head.status == RequestHead::Status::incomplete) return;
        HttpAnswer reply;
        std::string body;
        if (head.status == RequestHead::Status::bad) {
            reply.status = 400;
            connection.closeAfterWrite = true;
        } else if (admit && !admit(head)) {
            reply.status = 403;
            connection.closeAfterWrite = true;
            connection.input.clear();
        } else {
            if (connection.input.size() < head.headBytes + head.contentLength) return;
            body = connection.input.substr(head.headBytes, head.contentLength);
            connection.input.erase(0, head.headBytes + head.contentLength);
            reply = handler(head, body);
        }
        if (!reply.stream.empty()) {
            // No length: the stream's body ends only when the connection does.
            connection.stream = reply.stream;
            connection.output +=
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\n";
            connection.input.clear();
            return;
        }
        connection.output += "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                             "\r\nContent-Type: " + reply.type +
                             "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                             "\r\nCache-Control: no-store\r\n" + reply.headers +
                             (connection.closeAfterWrite ? "Connection: close\r\n" : "") + "\r\n";
        connection.output += reply.body;
    }
}

bool LoopbackHttpServer::write(Connection& connection) {
    while (!connection.output.empty()) {
        ssize_t const sent =
            ::send(connection.socket, connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            connection.output.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    return !connection.closeAfterWrite;
}

void LoopbackHttpServer::send(std::string_view page, std::string_view data) {
    std::string const event = std::string("data: ").append(data) + "\n\n";
    for (auto const& connection : connections) {
        if (connection->gone || connection->stream.empty() || (!page.empty() && connection->stream != page))
            continue;
        connection->output += event;
        if (!write(*connection)) connection->gone = true;
    }
}

}  // namespace kv::pageserver

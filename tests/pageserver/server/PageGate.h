#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "HttpRequest.h"

/// Who may talk to the page server. Any web page in a browser on the same machine can
/// send requests to 127.0.0.1, and a name that resolves to it (DNS rebinding) lets such a
/// page read the replies; the server drives a real engine and writes into the user's
/// data folder, so every request must come from the page it handed out.
namespace kv::pageserver {

class PageGate {
public:
    /// A gate for the server on 127.0.0.1:`port` with a fresh random token.
    explicit PageGate(std::uint16_t port);

    /// The address to open: the page with the token in its query.
    [[nodiscard]] std::string address() const;

    /// Whether a request may be answered: its "Host" is this server's address, an
    /// "Origin", when sent, is this server's origin, and it carries the token in its
    /// query or in the cookie that the page's own load set. Judged from the head alone,
    /// so a refused request's body is never read.
    [[nodiscard]] bool admits(RequestHead const& head) const;

    /// Whether `head` asks for the page with the token in its query: its answer sets the
    /// cookie (setCookieHeader), so the page's own later requests carry the token.
    [[nodiscard]] bool hasTokenInQuery(RequestHead const& head) const;
    /// The "Set-Cookie" header line, with its line end. The cookie is named for the
    /// port, since browsers share cookies between the ports of one host.
    [[nodiscard]] std::string setCookieHeader() const;

private:
    std::uint16_t port;
    std::string token;
};

}  // namespace kv::pageserver

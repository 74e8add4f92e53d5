/*
 * Ties the server to one random token, made once per gate. The address carries it in the query,
 * the cookie line repeats it for later requests, and admits takes it from either place after
 * checking the host and origin.
 */
#include "PageGate.h"

#include <sys/random.h>

#include <array>
#include <cstddef>
#include <stdexcept>

namespace kv::pageserver {
namespace {

/// 128 random bits as 32 hexadecimal digits.
std::string randomToken() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // May return fewer bytes than asked for, so the loop continues behind those already
        // filled.
        ssize_t const count = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (count <= 0) throw std::runtime_error("no random bytes for the page's token");
        got += static_cast<std::size_t>(count);
    }
    std::string token;
    for (unsigned char const byte : bytes) {
        // High half first: the byte 0x3f gives "3f".
        token += "0123456789abcdef"[byte >> 4];
        token += "0123456789abcdef"[byte & 15];
    }
    return token;
}

}  // namespace

PageGate::PageGate(std::uint16_t port_) : port(port_), token(randomToken()) {}

std::string PageGate::address() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

bool PageGate::hasTokenInQuery(RequestHead const& head) const {
    return queryValue(head.query, "token") == token;
}

std::string PageGate::setCookieHeader() const {
    return "Set-Cookie: kv_page_" + std::to_string(port) + "=" + token +
           "; Path=/; HttpOnly; SameSite=Strict\r\n";
}

bool PageGate::admits(RequestHead const& head) const {
    std::string const authority = "127.0.0.1:" + std::to_string(port);
    if (head.host != authority) return false;
    // An empty origin passes, since browsers leave the header out of plain page loads.
    if (!head.origin.empty() && head.origin != "http://" + authority) return false;
    return hasTokenInQuery(head) || cookieValue(head.cookie, "kv_page_" + std::to_string(port)) == token;
}

}  // namespace kv::pageserver

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// The head of one HTTP/1.1 request as the page server reads it from a loopback socket:
/// enough for a browser's GET and POST, nothing more (no chunked bodies, no
/// continuation lines). Pure text functions; any thread.
namespace kv::pageserver {

/// Request heads larger than this are refused rather than buffered without end.
inline constexpr std::size_t maxHeadBytes = 64 * 1024;
/// Bodies larger than this are refused before a byte of them is kept: a dropped preset,
/// pack or asset file arrives as base64 text inside one request, and nothing the page
/// tests send comes near this.
inline constexpr std::size_t maxBodyBytes = 32 * 1024 * 1024;

struct RequestHead {
    enum class Status { incomplete, bad, complete };
    Status status = Status::incomplete;
    std::string method;
    std::string path;   ///< the target up to its "?"
    std::string query;  ///< after the "?", empty without one
    std::size_t contentLength = 0;
    std::string host;           ///< the "Host" header, empty without one
    std::string origin;         ///< the "Origin" header, empty without one
    std::string cookie;         ///< the "Cookie" header, empty without one
    std::size_t headBytes = 0;  ///< through the blank line that ends the head
};

/// Reads the head at the start of `buffer`: incomplete until the blank line has arrived
/// (bad when it has not within maxHeadBytes), bad for a malformed request line, a
/// "Transfer-Encoding" header, or a "Content-Length" that is not a decimal number or
/// exceeds maxBodyBytes.
RequestHead readRequestHead(std::string_view buffer);

/// The value of `name` in a query text "a=1&b=2" (not percent-decoded); empty when absent.
std::string queryValue(std::string_view query, std::string_view name);

/// The value of the cookie `name` in a "Cookie" header "a=1; b=2"; empty when absent.
std::string cookieValue(std::string_view header, std::string_view name);

}  // namespace kv::pageserver

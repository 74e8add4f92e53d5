#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// The head of one HTTP/1.1 request as the page server judges it, once the HTTP library
/// has read it from a loopback socket: enough for a browser's GET and POST, nothing more
/// (no chunked bodies). Pure text functions; any thread.
namespace kv::pageserver {

/// Bodies larger than this are refused before a byte of them is kept: a dropped preset,
/// pack or asset file arrives as base64 text inside one request, and nothing the page
/// tests send comes near this.
inline constexpr std::size_t maxBodyBytes = 32 * 1024 * 1024;

/// One header line as it arrived, name and value without the colon and the spaces.
struct HeaderField {
    std::string name;
    std::string value;
};

struct RequestHead {
    enum class Status { bad, complete };
    Status status = Status::bad;
    std::string method;
    std::string path;   ///< the target up to its "?"
    std::string query;  ///< after the "?", empty without one
    std::size_t contentLength = 0;
    std::string host;    ///< the "Host" header, empty without one
    std::string origin;  ///< the "Origin" header, empty without one
    std::string cookie;  ///< the "Cookie" header, empty without one
};

/// Judges a request from its method, target and headers (names in any case): bad for an
/// empty method, a path that does not start with "/", a "Transfer-Encoding" header, a
/// "Content-Length" that is not a decimal number or exceeds maxBodyBytes, or a repeated
/// "Host", "Origin", "Cookie" or "Content-Length".
RequestHead readRequestHead(std::string_view method, std::string_view path, std::string_view query,
                            std::vector<HeaderField> const& headers);

/// Header lines "Name: value\r\n" as fields, the value without its leading blanks; a
/// line without a colon is skipped.
std::vector<HeaderField> headerFields(std::string_view lines);

/// The value of `name` in a query text "a=1&b=2" (not percent-decoded); empty when absent.
std::string queryValue(std::string_view query, std::string_view name);

/// The value of the cookie `name` in a "Cookie" header "a=1; b=2"; empty when absent.
std::string cookieValue(std::string_view header, std::string_view name);

}  // namespace kv::pageserver

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// What fetching one address means to the feed client, the updater and the feedback
/// sender; the host layer's HTTPS transport and the folder transport implement it.
namespace kv::feed {

/// One fetch: a GET, or a POST of `body` as "application/json" when `body` is not empty.
struct Request {
    std::string url;
    std::uint64_t maxBytes = 0;  ///< the largest body the transport may deliver
    bool followRedirects = false;
    std::string body;
};

/// Either the complete body with an empty `error`, or an empty body and what went wrong
/// in the transport's words.
struct Response {
    std::vector<std::byte> body;
    std::string error;
};

/// Performs one request synchronously on the calling thread, and may be empty (a build
/// that cannot fetch). A body longer than `maxBytes` is a failure, never a cut-off
/// success; with `followRedirects` false any redirect is a failure.
using Transport = std::function<Response(Request const&)>;

}  // namespace kv::feed

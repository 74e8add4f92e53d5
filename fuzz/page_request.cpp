// The page server's reader of request heads and of their cookies: any bytes give
// incomplete, bad or a complete head whose parts lie inside the input, and never more
// body than the limit allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FuzzInput.h"
#include "HttpRequest.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text = kv::fuzz::textOf(data, size);
    auto const head = kv::pageserver::readRequestHead(text);
    using Status = kv::pageserver::RequestHead::Status;
    if (head.status == Status::complete) {
        if (head.headBytes > text.size() || head.headBytes > kv::pageserver::maxHeadBytes) std::abort();
        if (head.contentLength > kv::pageserver::maxBodyBytes) std::abort();
        if (head.path.empty() || head.path.front() != '/' || head.path.size() >= head.headBytes) std::abort();
        if (text.substr(head.headBytes - 4, 4) != "\r\n\r\n") std::abort();
    } else if (head.status == Status::incomplete && text.find("\r\n\r\n") != std::string_view::npos) {
        std::abort();
    }
    if (head.host.size() + head.origin.size() + head.cookie.size() > head.headBytes) std::abort();
    (void)kv::pageserver::queryValue(head.query, "page");
    (void)kv::pageserver::cookieValue(head.cookie, "kv_page_1");
    return 0;
}

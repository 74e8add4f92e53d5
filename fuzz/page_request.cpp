// The page server's judge of request heads and its readers of queries and cookies: any
// request line and header lines give a bad or a complete head, and a complete one never
// allows more body than the limit nor a path outside the server's root.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "HttpRequest.h"

KV_FUZZ_TARGET(page_request) {
    std::string_view text = kv::fuzz::textOf(data, size);
    // The first line is "METHOD target", each further one "name: value".
    std::size_t const lineEnd = text.find("\r\n");
    std::string_view const requestLine = text.substr(0, lineEnd);
    text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 2);
    std::size_t const space = requestLine.find(' ');
    std::string_view const method = requestLine.substr(0, space);
    std::string_view const target =
        space == std::string_view::npos ? std::string_view() : requestLine.substr(space + 1);
    std::size_t const question = target.find('?');
    std::string_view const path = target.substr(0, question);
    std::string_view const query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    std::vector<kv::pageserver::HeaderField> const headers = kv::pageserver::headerFields(text);

    auto const head = kv::pageserver::readRequestHead(method, path, query, headers);
    if (head.status == kv::pageserver::RequestHead::Status::complete) {
        if (head.contentLength > kv::pageserver::maxBodyBytes) std::abort();
        if (head.path.empty() || head.path.front() != '/' || head.method.empty()) std::abort();
        if (head.path != path || head.query != query) std::abort();
    }
    (void)kv::pageserver::queryValue(head.query, "page");
    (void)kv::pageserver::cookieValue(head.cookie, "kv_page_1");
    return 0;
}

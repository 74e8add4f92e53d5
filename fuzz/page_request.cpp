// The page server's judge of request heads and its readers of queries and cookies: any
// request line and header lines give a bad or a complete head, and a complete one never
// allows more body than the limit nor a path outside the server's root. The same bytes,
// as a connection's stream in pieces the first byte sizes, pass the request head limits:
// what passes is the stream's start unchanged, nothing passes after a refusal, and no
// refusal comes before a head could be past a limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "HeadLimit.h"
#include "HttpRequest.h"

namespace {

/// The stream through the head limits in pieces of `piece` bytes and an output room of
/// `room`; aborts when what passes is not the stream's start, or a refusal comes before
/// as many bytes as the shorter limit have passed.
void frame(std::string_view stream, std::size_t piece, std::size_t room) {
    kv::test::RequestFraming framing;
    std::string passed;
    std::vector<char> out(room);
    std::size_t at = 0;
    int refusals = 0;
    bool ended = false;
    while (!ended) {
        std::string_view const in = stream.substr(at, piece);
        bool const atEnd = at + in.size() == stream.size();
        auto const step = framing.take(in, out, atEnd);
        if (step.taken > in.size() || step.given > step.taken || step.given > room) std::abort();
        if (refusals > 0 && step.given > 0) std::abort();
        passed.append(out.data(), step.given);
        if (step.refusal != 0) {
            ++refusals;
            if (step.refusal != 414 && step.refusal != 431) std::abort();
            // Nothing is refused before a head could be over a limit.
            if (passed.size() < kv::test::maxRequestLineBytes) std::abort();
        }
        at += step.taken;
        ended = step.ended;
        if (step.taken == 0 && !ended) break;  // no room: the stream goes no further here
    }
    if (refusals > 1 || stream.substr(0, passed.size()) != passed) std::abort();
}

}  // namespace

KV_FUZZ_TARGET(page_request) {
    std::string_view text = kv::fuzz::textOf(data, size);
    if (!text.empty()) frame(text.substr(1), 1 + std::size_t(static_cast<unsigned char>(text[0])) * 64, 4096);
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
